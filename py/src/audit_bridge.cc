#include "audit_bridge.h"

#include <span>

#include "bridge_result.h"

namespace ambrel::py {
namespace {

bool appended(Result<pq::SignedAuditEntry, pq::PqError>&& result, std::uint64_t& length, std::string& error) {
  if (!result) {
    error = result.error().to_string();
    return false;
  }
  length = result->index + 1;
  return true;
}

int verified(Result<std::uint64_t, pq::AuditVerifyError>&& result, std::uint64_t& count, std::string& error) {
  if (result) {
    count = *result;
    return 0;
  }
  const pq::AuditVerifyError& failure = result.error();
  switch (failure.stage) {
    case pq::AuditVerifyError::Stage::kParse:
      error = failure.error.to_string();
      return 1;
    case pq::AuditVerifyError::Stage::kModeMismatch:
      error = failure.error.message;  // "audit chain mode mismatch: caller expected ..."
      return 2;
    case pq::AuditVerifyError::Stage::kVerification:
      break;
  }
  error = failure.error.to_string();
  return 3;
}

pq::AuditVerifyOptions options_of(const std::optional<bool>& hybrid, ProgressDelivery deliver, void* state) {
  pq::AuditVerifyOptions options;
  options.hybrid = hybrid;
  if (deliver != nullptr) {
    options.progress = [deliver, state](std::uint64_t checked, std::uint64_t total) { deliver(state, checked, total); };
  }
  return options;
}

}  // namespace

void audit_entry_stamp(AuditEntry& entry) {
  entry.id = Uuid::new_v4();
  entry.timestamp = UtcTime::now();
}

Uuid random_uuid() { return Uuid::new_v4(); }

SignedChainHandle signed_chain_new(const pq::AmbrelKeyPair& pair, bool hybrid) {
  return std::make_shared<pq::SignedAuditChain>(pair, hybrid);
}

bool signed_chain_append(pq::SignedAuditChain& chain, const AuditEntry& entry, std::uint64_t& length,
                         std::string& error) {
  return appended(chain.append(entry), length, error);
}

bool signed_chain_verify(const pq::SignedAuditChain& chain, const pq::PublicKeyBundle& keys, std::string& error) {
  return check(chain.verify(keys), error);
}

int signed_chain_entries_since(const pq::SignedAuditChain& chain, std::uint64_t from, std::string& out,
                               std::string& error) {
  auto result = chain.entries_since_jsonl(from);
  if (!result) {
    error = result.error().to_string();
    return result.error().kind == pq::PqError::Kind::kAuditChainBroken ? 1 : 2;
  }
  out = std::move(result).value();
  return 0;
}

int audit_verify_jsonl(std::string_view data, const pq::PublicKeyBundle& keys, const std::optional<bool>& hybrid,
                       ProgressDelivery deliver, void* state, std::uint64_t& count, std::string& error) {
  return verified(pq::SignedAuditChain::verify_jsonl(data, keys, options_of(hybrid, deliver, state)), count, error);
}

int audit_verify_jsonl_segments(const std::vector<std::string_view>& segments, const pq::PublicKeyBundle& keys,
                                const std::optional<bool>& hybrid, ProgressDelivery deliver, void* state,
                                std::uint64_t& count, std::string& error) {
  return verified(
      pq::SignedAuditChain::verify_jsonl_segments(std::span(segments), keys, options_of(hybrid, deliver, state)),
      count, error);
}

int managed_chain_open(const pq::AmbrelKeyPair& pair, const std::string& sink_path, bool hybrid,
                       const std::optional<std::uint64_t>& max_entries, const std::optional<std::uint64_t>& max_bytes,
                       const std::optional<double>& flush_interval_secs, std::uint64_t min_retained,
                       const std::string& on_sink_failure, std::uint64_t buffer_ceiling, bool resume,
                       double lock_timeout_secs, ManagedChainHandle& out, std::string& error) {
  pq::ManagedAuditConfig config;
  auto policy = pq::sink_failure_policy(on_sink_failure);
  if (!policy) {
    error = policy.error();
    return 1;
  }
  if (flush_interval_secs) {
    auto interval = pq::duration_of_seconds(*flush_interval_secs);
    if (!interval) {
      error = interval.error();
      return 1;
    }
    config.flush_interval = *interval;
  }
  auto lock_wait = pq::duration_of_seconds(lock_timeout_secs);
  if (!lock_wait) {
    error = lock_wait.error();
    return 1;
  }
  config.hybrid = hybrid;
  config.max_entries = max_entries;
  config.max_bytes = max_bytes;
  config.min_retained = min_retained;
  config.on_sink_failure = *policy;
  config.buffer_ceiling = buffer_ceiling;
  config.resume = resume;
  auto sink = pq::JsonlFileSink::open(sink_path, *lock_wait);
  if (!sink) {
    error = sink.error().error.to_string();
    return sink.error().cause == pq::SinkOpenError::Cause::kNotAnAuditLog ? 5 : 4;
  }
  auto opened = pq::ManagedAuditChain::open(pair, std::move(sink).value(), config);
  if (!opened) {
    // Only a resumed chain reads the file's entry; the other failure is a
    // refused worker thread.
    error = opened.error().to_string();
    return resume ? 2 : 3;
  }
  out = std::move(opened).value();
  return 0;
}

bool managed_chain_append(pq::ManagedAuditChain& chain, const AuditEntry& entry, std::uint64_t& length,
                          std::string& error) {
  return appended(chain.append(entry), length, error);
}

bool managed_chain_flush(pq::ManagedAuditChain& chain, bool drain, std::uint64_t& evicted, std::string& error) {
  return take(drain ? chain.drain() : chain.flush(), evicted, error);
}

void set_audit_signed_chain(GateOptions& options, const SignedChainHandle& chain) {
  options.audit_hook = pq::make_audit_hook(chain);
}

void set_audit_managed_chain(GateOptions& options, const ManagedChainHandle& chain) {
  options.audit_hook = pq::make_audit_hook(chain);
}

}  // namespace ambrel::py
