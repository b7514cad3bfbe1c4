#include "audit_bridge.h"

#include <span>

#include "ambrel/core/json.h"

namespace ambrel::py {
namespace {

void settle(Result<pq::AuditVerifyReport, pq::AuditVerifyError>&& result, VerifyOutcome& out) {
  if (result) {
    out.stage = 0;
    out.report = std::move(result).value();
    return;
  }
  const pq::AuditVerifyError& failure = result.error();
  switch (failure.stage) {
    case pq::AuditVerifyError::Stage::kParse: out.stage = 1; break;
    case pq::AuditVerifyError::Stage::kModeMismatch: out.stage = 2; break;
    case pq::AuditVerifyError::Stage::kVerification: out.stage = 3; break;
  }
  // A mode mismatch is its whole message: "audit chain mode mismatch: caller expected ...".
  out.error = out.stage == 2 ? failure.error.message : failure.error.to_string();
  out.reason = failure.error.kind == pq::PqError::Kind::kAuditChainBroken ? failure.error.message : out.error;
  if (failure.place) {
    out.placed = true;
    out.position = failure.place->position;
    out.segment = failure.place->segment;
    out.line = failure.place->line;
  }
}

pq::AuditVerifyOptions options_of(const std::optional<bool>& hybrid, bool require_signed_links,
                                  ProgressDelivery deliver, void* state) {
  pq::AuditVerifyOptions options;
  options.hybrid = hybrid;
  options.require_signed_links = require_signed_links;
  if (deliver != nullptr) {
    options.progress = [deliver, state](std::uint64_t checked, std::uint64_t total) { deliver(state, checked, total); };
  }
  return options;
}

}  // namespace

std::string utc_text(const UtcTime& time) { return time.to_rfc3339(); }

double utc_seconds(const UtcTime& time) {
  return static_cast<double>(time.unix_seconds()) + static_cast<double>(time.subsec_nanos()) / 1e9;
}

std::optional<std::string> audit_entry_snapshot_json(const AuditEntry& entry) {
  if (!entry.context_snapshot) return std::nullopt;
  return json::write(*entry.context_snapshot);
}

int entry_format_number(const pq::SignedAuditEntry& entry) { return static_cast<int>(entry.format); }

SignedChainHandle signed_chain_new(const pq::AmbrelKeyPair& pair, bool hybrid, pq::EntryFormat entry_format) {
  return std::make_shared<pq::SignedAuditChain>(pair, hybrid, pq::ChainStart{}, entry_format);
}

void audit_verify_jsonl(std::string_view data, const pq::PublicKeyBundle& keys, const std::optional<bool>& hybrid,
                        bool require_signed_links, ProgressDelivery deliver, void* state, VerifyOutcome& out) {
  auto count = pq::SignedAuditChain::verify_jsonl(data, keys, options_of(hybrid, require_signed_links, deliver, state));
  if (!count) return settle(Err(std::move(count).error()), out);
  out.report.entries = *count;
}

void audit_verify_segments(const std::vector<std::string_view>& segments, const pq::PublicKeyBundle& keys,
                           const std::optional<bool>& hybrid, bool require_signed_links, ProgressDelivery deliver,
                           void* state, VerifyOutcome& out) {
  settle(pq::SignedAuditChain::verify_segments_report(std::span(segments), keys,
                                                      options_of(hybrid, require_signed_links, deliver, state)),
         out);
}

int managed_chain_open(const pq::AmbrelKeyPair& pair, const std::string& sink_path, bool hybrid,
                       const std::optional<std::uint64_t>& max_entries, const std::optional<std::uint64_t>& max_bytes,
                       const std::optional<double>& flush_interval_secs, std::uint64_t min_retained,
                       const std::string& on_sink_failure, std::uint64_t buffer_ceiling, bool resume,
                       std::uint64_t entry_format, double lock_timeout_secs, ManagedChainHandle& out, std::string& error) {
  pq::ManagedAuditConfig config;
  auto format = pq::entry_format_of(entry_format);
  if (!format) {
    error = std::move(format).error();
    return 1;
  }
  config.entry_format = *format;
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

void set_audit_signed_chain(GateOptions& options, const SignedChainHandle& chain) {
  options.audit_hook = pq::make_audit_hook(chain);
}

void set_audit_managed_chain(GateOptions& options, const ManagedChainHandle& chain) {
  options.audit_hook = pq::make_audit_hook(chain);
}

}  // namespace ambrel::py
