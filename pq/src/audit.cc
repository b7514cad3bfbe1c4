#include "ambrel/pq/audit.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "ambrel/core/json.h"
#include "ambrel/core/uuid.h"
#include "audit_internal.h"
#include "channel_internal.h"
#include "primitives.h"
#include "record_reader.h"

namespace ambrel::pq {
namespace {

constexpr std::string_view kEntryFields[] = {"index", "previous_hash", "signed_payload", "entry_hash"};
enum EntryField : std::uint32_t { kIndex, kPreviousHash, kSignedPayload, kEntryHash };

void append_member(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  json::write_string(out, name);
  out.push_back(':');
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

PqError broken(std::uint64_t index, std::string reason) { return PqError::audit_chain_broken(index, std::move(reason)); }

// ------------------------------------------------------------ verification

using audit_internal::check_entry;
using audit_internal::EntryCheck;

// Where a verification reports its progress: the checks of one run are
// `before` entries into a verification of `total`.
struct ProgressReport {
  const std::function<void(std::uint64_t, std::uint64_t)>* callback = nullptr;
  std::uint64_t before = 0;
  std::uint64_t total = 0;

  void operator()(std::uint64_t checked) const {
    if (callback != nullptr && *callback) (*callback)(before + checked, total);
  }
};

// How many entries the calling thread checks between two reports.
constexpr std::size_t kReportEvery = 64;

// Recomputes the hashes and checks the signatures of entries[0, count) on
// `threads` threads (0: one per core). Each entry's checks depend on that
// entry alone. Progress is reported from the calling thread only.
std::vector<EntryCheck> check_entries(std::span<const SignedAuditEntry> entries, std::size_t count,
                                      const channel_internal::Verifier& verifier, unsigned threads,
                                      const ProgressReport& report) {
  std::vector<EntryCheck> checks(count);
  std::atomic<std::size_t> next{0};
  const auto work = [&](bool reports) {
    std::size_t since_report = 0;
    for (std::size_t i = next++; i < count; i = next++) {
      checks[i] = check_entry(entries[i], verifier);
      if (reports && ++since_report == kReportEvery) {
        since_report = 0;
        report(std::min(next.load(), count));  // claimed rather than finished: close enough to show
      }
    }
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min<std::size_t>(threads, count) - (count == 0 ? 0 : 1);
  {
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work, false);
    work(true);
  }  // the jthreads join here
  report(count);
  return checks;
}

// Verifies a run of entries that must chain from `anchor`, in the
// verifier's mode. The checks of each entry, in order: index, previous
// hash, signatures, entry hash; the first failure in that order is the one
// reported, as if the entries were checked one by one.
Result<void, PqError> verify_run(std::span<const SignedAuditEntry> entries, std::string_view anchor,
                                 const PublicKeyBundle& keys, bool hybrid, unsigned threads,
                                 const ProgressReport& report = {}) {
  if (entries.empty()) return {};
  AMBREL_ASSIGN_OR_RETURN(const std::optional<bool> mode, infer_mode(entries));
  if (*mode != hybrid) {
    return Err(broken(entries.front().index, "verifier/chain mode mismatch: chain is " +
                                                 std::string(mode_name(*mode)) + ", verifier is " +
                                                 std::string(mode_name(hybrid))));
  }
  // Where the links break, if they do: only the entries before need the
  // costly checks.
  std::size_t linked = 0;
  for (std::string_view previous = anchor; linked < entries.size(); ++linked) {
    const SignedAuditEntry& entry = entries[linked];
    if (entry.index != entries.front().index + linked || entry.previous_hash != previous) break;
    previous = entry.entry_hash;
  }
  const std::vector<EntryCheck> checks = check_entries(entries, linked, verifying_keys(keys, hybrid), threads, report);
  for (std::size_t i = 0; i < linked; ++i) {
    if (checks[i].signature_failure) {
      return Err(
          broken(entries[i].index, "signature verification failed: " + checks[i].signature_failure->to_string()));
    }
    if (!checks[i].hash_matches) return Err(broken(entries[i].index, "entry hash mismatch"));
  }
  if (linked == entries.size()) return {};

  // The first entry that does not link.
  const SignedAuditEntry& entry = entries[linked];
  const std::uint64_t expected_index = entries.front().index + linked;
  if (entry.index != expected_index) {
    return Err(broken(expected_index, "expected index " + std::to_string(expected_index) + ", got " +
                                          std::to_string(entry.index)));
  }
  const std::string_view expected_previous = linked == 0 ? anchor : std::string_view(entries[linked - 1].entry_hash);
  return Err(broken(entry.index, "hash chain broken: expected '" + std::string(expected_previous) + "', got '" +
                                     entry.previous_hash + "'"));
}

Result<void, PqError> verify_full_chain(std::span<const SignedAuditEntry> entries, const PublicKeyBundle& keys,
                                        bool hybrid, unsigned threads, const ProgressReport& report = {}) {
  if (!entries.empty() && entries.front().index != 0) {
    return Err(broken(0, "full-chain verification expects the chain to start at index 0, got " +
                             std::to_string(entries.front().index)));
  }
  return verify_run(entries, kChainAnchor, keys, hybrid, threads, report);
}

AuditVerifyError parse_failure(PqError error) { return {AuditVerifyError::Stage::kParse, std::move(error)}; }

AuditVerifyError mode_mismatch(bool expected, bool mode) {
  return {AuditVerifyError::Stage::kModeMismatch,
          PqError::verification("audit chain mode mismatch: caller expected hybrid=" +
                                std::string(expected ? "true" : "false") + " but chain is " +
                                std::string(mode_name(mode)))};
}

// The mode a JSONL verification runs in: the caller's, which the chain's
// must match, else the chain's; absent when neither is known (no entries).
Result<std::optional<bool>, AuditVerifyError> verification_mode(std::optional<bool> expected,
                                                                std::optional<bool> chain) {
  if (expected && chain && *chain != *expected) return Err(mode_mismatch(*expected, *chain));
  return expected ? expected : chain;
}

}  // namespace

namespace audit_internal {

EntryCheck check_entry(const SignedAuditEntry& entry, const channel_internal::Verifier& verifier) {
  EntryCheck check;
  check.hash_matches = entry.compute_hash() == entry.entry_hash;
  if (auto verified = channel_internal::verify(verifier, entry.signed_payload); !verified) {
    check.signature_failure = std::move(verified).error();
  }
  return check;
}

}  // namespace audit_internal

// ------------------------------------------------------------------ entries

std::string audit_entry_json(const AuditEntry& entry) {
  std::string out = "{";
  append_member(out, "id", true);
  json::write_string(out, entry.id.to_string());
  append_member(out, "evaluation_id");
  json::write_string(out, entry.evaluation_id.to_string());
  append_member(out, "timestamp");
  json::write_string(out, entry.timestamp.to_rfc3339());
  append_member(out, "principal_id");
  json::write_string(out, entry.principal_id);
  append_member(out, "action_name");
  json::write_string(out, entry.action_name);
  append_member(out, "resource");
  append_optional_text(out, entry.resource);
  append_member(out, "verdict");
  json::write_string(out, entry.verdict);
  append_member(out, "verdict_detail");
  json::write_string(out, entry.verdict_detail);
  append_member(out, "decided_by");
  append_optional_text(out, entry.decided_by);
  append_member(out, "session_id");
  json::write_string(out, entry.session_id.to_string());
  append_member(out, "ip");
  append_optional_text(out, entry.ip);
  append_member(out, "context_snapshot");
  out += entry.context_snapshot ? json::write(*entry.context_snapshot) : "null";
  out.push_back('}');
  return out;
}

std::string SignedAuditEntry::compute_hash() const {
  const SignedPayload& payload = signed_payload;
  Bytes message;
  message.reserve(8 + previous_hash.size() + payload.data.size() + payload.ml_dsa_signature.size() +
                  (payload.ed25519_signature ? payload.ed25519_signature->size() : 0) + payload.nonce.size() + 40);
  for (int shift = 0; shift < 64; shift += 8) message.push_back(static_cast<std::uint8_t>(index >> shift));
  message.insert(message.end(), previous_hash.begin(), previous_hash.end());
  // data ‖ signatures ‖ nonce ‖ signed_at: the signable bytes but for the
  // signatures in the middle.
  message.insert(message.end(), payload.data.begin(), payload.data.end());
  message.insert(message.end(), payload.ml_dsa_signature.begin(), payload.ml_dsa_signature.end());
  if (payload.ed25519_signature) {
    message.insert(message.end(), payload.ed25519_signature->begin(), payload.ed25519_signature->end());
  }
  message.insert(message.end(), payload.nonce.begin(), payload.nonce.end());
  const std::string signed_at = payload.signed_at_text();
  message.insert(message.end(), signed_at.begin(), signed_at.end());

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const std::uint8_t byte : prim::sha256(message)) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0F]);
  }
  return hex;
}

std::uint64_t SignedAuditEntry::resident_bytes() const {
  const SignedPayload& payload = signed_payload;
  return 96 + previous_hash.size() + entry_hash.size() + payload.data.size() + payload.ml_dsa_signature.size() +
         payload.key_id.size() + payload.nonce.size() +
         (payload.ed25519_signature ? payload.ed25519_signature->size() : 0);
}

std::string SignedAuditEntry::to_json() const {
  std::string out;
  out.reserve(256 + 4 * (signed_payload.data.size() + signed_payload.ml_dsa_signature.size() + 64));
  out += "{\"index\":";
  out += std::to_string(index);
  out += ",\"previous_hash\":";
  json::write_string(out, previous_hash);
  out += ",\"signed_payload\":";
  channel_internal::append_signed_payload(out, signed_payload);
  out += ",\"entry_hash\":";
  json::write_string(out, entry_hash);
  out.push_back('}');
  return out;
}

Result<SignedAuditEntry, std::string> SignedAuditEntry::from_json(std::string_view text) {
  RecordReader reader(text);
  SignedAuditEntry entry;
  AMBREL_ASSIGN_OR_RETURN(
      const std::uint32_t seen,
      reader.read_object("SignedAuditEntry", kEntryFields, [&](std::size_t field) -> Result<void, std::string> {
        switch (field) {
          case kIndex: return into(entry.index, reader.read_count());
          case kPreviousHash: return into(entry.previous_hash, reader.read_string());
          case kSignedPayload: return into(entry.signed_payload, channel_internal::read_signed_payload(reader));
          default: return into(entry.entry_hash, reader.read_string());
        }
      }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, (1u << 4) - 1, kEntryFields));
  AMBREL_RETURN_IF_ERROR(reader.finish());
  return entry;
}

std::string_view mode_name(bool hybrid) { return hybrid ? "hybrid" : "pq-only"; }

std::string to_jsonl(std::span<const SignedAuditEntry> entries) {
  std::string out;
  for (const SignedAuditEntry& entry : entries) {
    out += entry.to_json();
    out.push_back('\n');
  }
  return out;
}

Result<std::vector<SignedAuditEntry>, PqError> parse_jsonl(std::string_view data) {
  std::vector<SignedAuditEntry> entries;
  while (!data.empty()) {
    const std::size_t end = std::min(data.find('\n'), data.size());
    const std::string_view line = data.substr(0, end);
    data.remove_prefix(std::min(end + 1, data.size()));
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto entry = SignedAuditEntry::from_json(line);
    if (!entry) {
      return Err(PqError::serialization("parse failed at entry #" + std::to_string(entries.size()) + ": " +
                                        entry.error()));
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::optional<bool>, PqError> infer_mode(std::span<const SignedAuditEntry> entries) {
  if (entries.empty()) return std::optional<bool>();
  const bool first = entries.front().hybrid();
  for (const SignedAuditEntry& entry : entries) {
    if (entry.hybrid() != first) {
      return Err(broken(entry.index, "chain mode inconsistent: started as " + std::string(mode_name(first)) +
                                         ", entry is " + std::string(mode_name(entry.hybrid())) +
                                         " (possible splice)"));
    }
  }
  return std::optional<bool>(first);
}

// -------------------------------------------------------------------- chain

SignedAuditChain::SignedAuditChain(const AmbrelKeyPair& pair, bool hybrid, ChainStart start)
    : signing_keys_(std::make_shared<const SigningKeys>(pair.ml_dsa_signing_key(),
                                                        hybrid ? &pair.ed25519_signing_key() : nullptr)),
      key_id_(pair.id()),
      hybrid_(hybrid),
      head_hash_(std::move(start.head_hash)),
      length_(start.length),
      base_index_(start.length) {}

Result<SignedAuditEntry, PqError> SignedAuditChain::append(const AuditEntry& entry) {
  const std::string text = audit_entry_json(entry);
  // Signed as the channel signs, before the lock is taken.
  AMBREL_ASSIGN_OR_RETURN(
      SignedPayload payload,
      channel_internal::sign({*signing_keys_, key_id_, hybrid_},
                             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             Uuid::new_v4().to_string(), UtcTime::now()));
  SignedAuditEntry signed_entry{0, {}, std::move(payload), {}};
  {
    // Linking is all that happens under the lock.
    std::lock_guard lock(mu_);
    signed_entry.index = length_;
    signed_entry.previous_hash = head_hash_;
    signed_entry.entry_hash = signed_entry.compute_hash();
    head_hash_ = signed_entry.entry_hash;
    ++length_;
    resident_bytes_ += signed_entry.resident_bytes();
    entries_.push_back(signed_entry);
  }
  return signed_entry;
}

std::uint64_t SignedAuditChain::length() const {
  std::lock_guard lock(mu_);
  return length_;
}

std::string SignedAuditChain::head_hash() const {
  std::lock_guard lock(mu_);
  return head_hash_;
}

std::uint64_t SignedAuditChain::base_index() const {
  std::lock_guard lock(mu_);
  return base_index_;
}

std::uint64_t SignedAuditChain::resident_entries() const {
  std::lock_guard lock(mu_);
  return length_ - base_index_;
}

std::uint64_t SignedAuditChain::resident_bytes() const {
  std::lock_guard lock(mu_);
  return resident_bytes_;
}

std::string SignedAuditChain::anchor_hash() const {
  std::lock_guard lock(mu_);
  return entries_.empty() ? head_hash_ : entries_.front().previous_hash;
}

std::uint64_t SignedAuditChain::prune_before(std::uint64_t before) {
  std::lock_guard lock(mu_);
  const std::uint64_t target = std::min(before, length_);
  std::uint64_t removed = 0;
  while (base_index_ < target) {
    resident_bytes_ -= entries_.front().resident_bytes();
    entries_.pop_front();
    ++base_index_;
    ++removed;
  }
  return removed;
}

Result<std::vector<SignedAuditEntry>, PqError> SignedAuditChain::entries_since(std::uint64_t from) const {
  std::lock_guard lock(mu_);
  if (from < base_index_) {
    return Err(broken(from, "entries_since(" + std::to_string(from) + ") requested an evicted index; base_index is " +
                                std::to_string(base_index_)));
  }
  if (from >= length_) return std::vector<SignedAuditEntry>();
  return std::vector<SignedAuditEntry>(entries_.begin() + static_cast<std::ptrdiff_t>(from - base_index_),
                                       entries_.end());
}

Result<std::string, PqError> SignedAuditChain::entries_since_jsonl(std::uint64_t from) const {
  AMBREL_ASSIGN_OR_RETURN(const std::vector<SignedAuditEntry> entries, entries_since(from));
  return to_jsonl(entries);
}

std::string SignedAuditChain::export_jsonl() const {
  std::vector<SignedAuditEntry> entries;
  {
    std::lock_guard lock(mu_);
    entries.assign(entries_.begin(), entries_.end());
  }
  return to_jsonl(entries);
}

Result<void, PqError> SignedAuditChain::verify(const PublicKeyBundle& keys, unsigned threads) const {
  std::vector<SignedAuditEntry> entries;
  {
    std::lock_guard lock(mu_);
    entries.assign(entries_.begin(), entries_.end());
  }
  return verify_full_chain(entries, keys, hybrid_, threads);
}

Result<std::uint64_t, AuditVerifyError> SignedAuditChain::verify_jsonl(std::string_view data,
                                                                       const PublicKeyBundle& keys,
                                                                       AuditVerifyOptions options) {
  auto entries = parse_jsonl(data);
  if (!entries) return Err(parse_failure(std::move(entries).error()));
  auto mode = infer_mode(*entries);
  if (!mode) return Err(parse_failure(std::move(mode).error()));
  AMBREL_ASSIGN_OR_RETURN(const std::optional<bool> hybrid, verification_mode(options.hybrid, *mode));
  if (!hybrid) return std::uint64_t{0};
  const ProgressReport report{&options.progress, 0, entries->size()};
  if (auto verified = verify_full_chain(*entries, keys, *hybrid, options.threads, report); !verified) {
    return Err(AuditVerifyError{AuditVerifyError::Stage::kVerification, std::move(verified).error()});
  }
  return static_cast<std::uint64_t>(entries->size());
}

Result<std::uint64_t, AuditVerifyError> SignedAuditChain::verify_jsonl_segments(
    std::span<const std::string_view> segments, const PublicKeyBundle& keys, AuditVerifyOptions options) {
  std::vector<std::vector<SignedAuditEntry>> parsed;
  std::optional<bool> first_mode;
  for (const std::string_view segment : segments) {
    auto entries = parse_jsonl(segment);
    if (!entries) return Err(parse_failure(std::move(entries).error()));
    auto mode = infer_mode(*entries);
    if (!mode) return Err(parse_failure(std::move(mode).error()));
    if (!first_mode) first_mode = *mode;
    parsed.push_back(std::move(*entries));
  }
  AMBREL_ASSIGN_OR_RETURN(const std::optional<bool> hybrid, verification_mode(options.hybrid, first_mode));
  if (!hybrid) return std::uint64_t{0};

  // Entries start at 0 and run on without a gap, so the next index expected
  // is also the count verified so far.
  std::uint64_t expected_next = 0;
  std::string anchor(kChainAnchor);
  ProgressReport report{&options.progress, 0, 0};
  for (const std::vector<SignedAuditEntry>& entries : parsed) report.total += entries.size();
  for (const std::vector<SignedAuditEntry>& entries : parsed) {
    if (entries.empty()) continue;
    if (entries.front().index != expected_next) {
      return Err(AuditVerifyError{
          AuditVerifyError::Stage::kVerification,
          broken(expected_next, "segment boundary mismatch: expected next index " + std::to_string(expected_next) +
                                    ", segment starts at " + std::to_string(entries.front().index))});
    }
    report.before = expected_next;
    if (auto verified = verify_run(entries, anchor, keys, *hybrid, options.threads, report); !verified) {
      return Err(AuditVerifyError{AuditVerifyError::Stage::kVerification, std::move(verified).error()});
    }
    anchor = entries.back().entry_hash;
    expected_next = entries.back().index + 1;
  }
  return expected_next;
}

}  // namespace ambrel::pq
