#include "ambrel/pq/audit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <thread>

#include "ambrel/core/json.h"
#include "ambrel/core/json_record.h"
#include "ambrel/core/uuid.h"
#include "audit_internal.h"
#include "primitives.h"
#include "record_reader.h"
#include "signed_payload_internal.h"

namespace ambrel::pq {
namespace {

constexpr std::string_view kEntryFields[] = {"index", "previous_hash", "signed_payload", "entry_hash", "format"};
enum EntryField : std::uint32_t { kIndex, kPreviousHash, kSignedPayload, kEntryHash, kFormat };
constexpr std::uint32_t kEntryRequired = (1u << kFormat) - 1;

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0F]);
  }
  return hex;
}

std::string sha256_hex(std::span<const std::uint8_t> message) { return hex_of(prim::sha256(message)); }

// Bytes are appended as ranges only: g++ 14 takes a push_back after a
// reserve for a free of a non-heap pointer (-Wfree-nonheap-object, a false
// positive).
void append_le64(Bytes& out, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// An 8-byte little-endian length, then the bytes.
void append_field(Bytes& out, std::span<const std::uint8_t> bytes) {
  append_le64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_field(Bytes& out, std::string_view text) {
  append_field(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<Uuid, std::string> read_uuid(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const std::string text, json::read_text(value));
  return Uuid::parse(text);
}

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
                                      const VerifyingKeys& verifier, unsigned threads, const ProgressReport& report) {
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

// The entries of one segment as verification sees them: where the first
// one sits in the chain, and the line of each (empty for entries that were
// never text).
struct Run {
  std::span<const SignedAuditEntry> entries;
  std::span<const std::uint64_t> lines;
  std::size_t segment = 0;
  std::uint64_t position = 0;

  std::optional<EntryPlace> place(std::size_t i) const {
    if (lines.empty()) return std::nullopt;
    return EntryPlace{position + i, segment, lines[i]};
  }
  AuditVerifyError failure(AuditVerifyError::Stage stage, std::size_t i, std::string reason) const {
    return {stage, broken(position + i, std::move(reason)), place(i)};
  }
};

// What the entries so far of one verification showed about their formats.
struct FormatWalk {
  bool require_signed_links = false;
  bool signed_links_seen = false;
  std::uint64_t original_entries = 0;

  // Why an entry of `format` may not come next; absent when it may.
  std::optional<std::string> refusal(EntryFormat format) const {
    if (format != EntryFormat::kOriginal) return std::nullopt;
    if (signed_links_seen) {
      return "a format-1 entry after format-2 entries (a log moves to format 2 once and never back)";
    }
    if (require_signed_links) {
      return "a format-1 entry, whose signatures do not cover its index or previous hash (signed links required)";
    }
    return std::nullopt;
  }
  void count(EntryFormat format) {
    if (format == EntryFormat::kOriginal) {
      ++original_entries;
    } else {
      signed_links_seen = true;
    }
  }
};

// The mode of a run (absent when empty); an entry whose mode differs from
// its predecessor's: "chain mode inconsistent: started as {mode}, entry is
// {mode} (possible splice)" at that entry.
Result<std::optional<bool>, AuditVerifyError> infer_mode(const Run& run) {
  if (run.entries.empty()) return std::optional<bool>();
  const bool first = run.entries.front().hybrid();
  for (std::size_t i = 0; i < run.entries.size(); ++i) {
    const bool mode = run.entries[i].hybrid();
    if (mode != first) {
      return Err(run.failure(AuditVerifyError::Stage::kParse, i,
                             "chain mode inconsistent: started as " + std::string(mode_name(first)) + ", entry is " +
                                 std::string(mode_name(mode)) + " (possible splice)"));
    }
  }
  return std::optional<bool>(first);
}

std::string signature_reason(const SignedAuditEntry& entry, const PqError& failure, const PublicKeyBundle& keys) {
  std::string reason = "signature verification failed: " + failure.message;
  if (entry.signed_payload.key_id != keys.id) {
    reason += " (the entry names key '" + entry.signed_payload.key_id + "', the bundle is key '" + keys.id + "')";
  }
  return reason;
}

// Verifies a run of entries whose first one's index is already known to be
// its position and which must chain from `anchor`, in the verifier's mode.
// The checks of each entry, in order: index, previous hash, format,
// signatures, entry hash; the first failure in that order is the one
// reported, as if the entries were checked one by one. `verifier` holds the
// keys of `keys` parsed, in the verifier's mode: parsed once per
// verification, however many runs it has.
Result<void, AuditVerifyError> verify_run(const Run& run, std::string_view anchor, const PublicKeyBundle& keys,
                                          const VerifyingKeys& verifier, unsigned threads, FormatWalk& formats,
                                          const ProgressReport& report = {}) {
  using Stage = AuditVerifyError::Stage;
  const bool hybrid = verifier.hybrid();
  const std::span<const SignedAuditEntry> entries = run.entries;
  if (entries.empty()) return {};
  if (entries.front().hybrid() != hybrid) {
    return Err(run.failure(Stage::kVerification, 0,
                           "verifier/chain mode mismatch: chain is " + std::string(mode_name(!hybrid)) +
                               ", verifier is " + std::string(mode_name(hybrid))));
  }
  // Where the links break, if they do: only the entries before need the
  // costly checks.
  std::size_t linked = 0;
  std::string link_failure;
  for (std::string_view previous = anchor; linked < entries.size(); ++linked) {
    const SignedAuditEntry& entry = entries[linked];
    const std::uint64_t expected = run.position + linked;
    if (entry.index != expected) {
      link_failure = "expected index " + std::to_string(expected) + ", got " + std::to_string(entry.index);
      break;
    }
    if (entry.previous_hash != previous) {
      link_failure = "hash chain broken: expected '" + std::string(previous) + "', got '" + entry.previous_hash + "'";
      break;
    }
    if (auto refused = formats.refusal(entry.format)) {
      link_failure = std::move(*refused);
      break;
    }
    formats.count(entry.format);
    previous = entry.entry_hash;
  }
  const std::vector<EntryCheck> checks = check_entries(entries, linked, verifier, threads, report);
  for (std::size_t i = 0; i < linked; ++i) {
    if (checks[i].signature_failure) {
      return Err(run.failure(Stage::kVerification, i, signature_reason(entries[i], *checks[i].signature_failure, keys)));
    }
    if (!checks[i].hash_matches) return Err(run.failure(Stage::kVerification, i, "entry hash mismatch"));
  }
  if (linked == entries.size()) return {};
  return Err(run.failure(Stage::kVerification, linked, std::move(link_failure)));
}

AuditVerifyError mode_mismatch(bool expected, bool mode, std::optional<EntryPlace> place) {
  return {AuditVerifyError::Stage::kModeMismatch,
          PqError::verification("audit chain mode mismatch: caller expected hybrid=" +
                                std::string(expected ? "true" : "false") + " but chain is " +
                                std::string(mode_name(mode))),
          place};
}

// Parses segments and verifies them as one chain from its first entry.
// `whole`: one export (its first entry must be index 0, with the
// full-chain message) rather than segments (the boundary message).
Result<AuditVerifyReport, AuditVerifyError> verify_texts(std::span<const std::string_view> texts,
                                                         const PublicKeyBundle& keys,
                                                         const AuditVerifyOptions& options, bool whole) {
  using Stage = AuditVerifyError::Stage;
  std::vector<AuditJsonl> parsed;
  parsed.reserve(texts.size());
  std::vector<Run> runs;
  std::uint64_t position = 0;
  // The mode of the first segment that shows one, and where it shows it.
  std::optional<bool> first_mode;
  std::optional<EntryPlace> first_place;
  for (std::size_t segment = 0; segment < texts.size(); ++segment) {
    EntryPlace failed;
    auto jsonl = parse_jsonl(texts[segment], &failed);
    if (!jsonl) {
      failed.position += position;
      failed.segment = segment;
      return Err(AuditVerifyError{Stage::kParse, std::move(jsonl).error(), failed});
    }
    parsed.push_back(std::move(*jsonl));
    const AuditJsonl& entries = parsed.back();
    runs.push_back(Run{entries.entries, entries.lines, segment, position});
    AMBREL_ASSIGN_OR_RETURN(const std::optional<bool> mode, infer_mode(runs.back()));
    if (!first_mode && mode) {
      first_mode = mode;
      first_place = runs.back().place(0);
    }
    position += entries.entries.size();
  }
  if (options.hybrid && first_mode && *first_mode != *options.hybrid) {
    return Err(mode_mismatch(*options.hybrid, *first_mode, first_place));
  }
  const std::optional<bool> hybrid = options.hybrid ? options.hybrid : first_mode;
  AuditVerifyReport found;
  if (!hybrid) return found;

  const VerifyingKeys verifier = verifying_keys(keys, *hybrid);
  FormatWalk formats{options.require_signed_links};
  ProgressReport report{&options.progress, 0, position};
  std::string anchor(kChainAnchor);
  std::uint64_t expected_next = 0;
  for (const Run& run : runs) {
    if (run.entries.empty()) continue;
    const std::uint64_t first = run.entries.front().index;
    if (first != expected_next) {
      return Err(run.failure(Stage::kVerification, 0,
                             whole ? "full-chain verification expects the chain to start at index 0, got " +
                                         std::to_string(first)
                                   : "segment boundary mismatch: expected next index " +
                                         std::to_string(expected_next) + ", segment starts at " +
                                         std::to_string(first)));
    }
    report.before = run.position;
    AMBREL_RETURN_IF_ERROR(verify_run(run, anchor, keys, verifier, options.threads, formats, report));
    anchor = run.entries.back().entry_hash;
    expected_next = run.position + run.entries.size();
    found.head_place = run.place(run.entries.size() - 1);
  }
  found.entries = expected_next;
  found.head_hash = std::move(anchor);
  found.original_format_entries = formats.original_entries;
  return found;
}

}  // namespace

namespace audit_internal {

EntryCheck check_entry(const SignedAuditEntry& entry, const VerifyingKeys& verifier) {
  EntryCheck check;
  Result<void, PqError> verified;
  if (entry.format == EntryFormat::kOriginal) {
    check.hash_matches = entry.compute_hash() == entry.entry_hash;
    verified = verify_payload(verifier, entry.signed_payload);
  } else {
    // One message for both: the link bytes in the verifier's mode.
    const Bytes message = entry.link_bytes(verifier.hybrid());
    check.hash_matches = sha256_hex(message) == entry.entry_hash;
    verified = verify_payload_over(verifier, entry.signed_payload, message);
  }
  if (!verified) check.signature_failure = std::move(verified).error();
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

Result<AuditEntry, std::string> audit_entry_from_json(std::string_view text) {
  AMBREL_ASSIGN_OR_RETURN(const json::Value value, json::parse(text));
  AMBREL_ASSIGN_OR_RETURN(const json::Members members, json::Members::of(value, "AuditEntry"));
  AuditEntry entry;
  AMBREL_ASSIGN_OR_RETURN(entry.id, members.required<Uuid>("id", read_uuid));
  AMBREL_ASSIGN_OR_RETURN(entry.evaluation_id, members.required<Uuid>("evaluation_id", read_uuid));
  AMBREL_ASSIGN_OR_RETURN(entry.timestamp, members.required<UtcTime>("timestamp", json::read_time));
  AMBREL_ASSIGN_OR_RETURN(entry.principal_id, members.required<std::string>("principal_id", json::read_text));
  AMBREL_ASSIGN_OR_RETURN(entry.action_name, members.required<std::string>("action_name", json::read_text));
  AMBREL_ASSIGN_OR_RETURN(entry.resource, members.optional<std::string>("resource", json::read_text));
  AMBREL_ASSIGN_OR_RETURN(entry.verdict, members.required<std::string>("verdict", json::read_text));
  AMBREL_ASSIGN_OR_RETURN(entry.verdict_detail, members.required<std::string>("verdict_detail", json::read_text));
  AMBREL_ASSIGN_OR_RETURN(entry.decided_by, members.optional<std::string>("decided_by", json::read_text));
  AMBREL_ASSIGN_OR_RETURN(entry.session_id, members.required<Uuid>("session_id", read_uuid));
  AMBREL_ASSIGN_OR_RETURN(entry.ip, members.optional<std::string>("ip", json::read_text));
  if (const json::Value* snapshot = value.find("context_snapshot"); snapshot != nullptr && !snapshot->is_null()) {
    entry.context_snapshot = *snapshot;
  }
  return entry;
}

Result<EntryFormat, std::string> entry_format_of(std::uint64_t number) {
  if (number == 1) return EntryFormat::kOriginal;
  if (number == 2) return EntryFormat::kSignedLinks;
  return Err("entry_format must be 1 or 2, got " + std::to_string(number));
}

Bytes SignedAuditEntry::link_bytes(bool hybrid_mode) const {
  const SignedPayload& payload = signed_payload;
  const std::string signed_at = payload.signed_at_text();
  // The label with its NUL (the array's last byte).
  static constexpr char kLabel[] = "ambrel-audit-entry-v2";
  static_assert(std::string_view(kLabel) == kEntryLabel);
  Bytes message(std::begin(kLabel), std::end(kLabel));
  message.reserve(sizeof kLabel + 8 + 5 * 8 + previous_hash.size() + payload.key_id.size() + payload.nonce.size() +
                  signed_at.size() + payload.data.size() + 1);
  append_le64(message, index);
  append_field(message, previous_hash);
  append_field(message, payload.key_id);
  append_field(message, payload.nonce);
  append_field(message, signed_at);
  append_field(message, payload.data);
  // Last, so that these bytes never end as a channel payload's signable
  // bytes do (in "+00:00").
  const std::array<std::uint8_t, 1> mode{static_cast<std::uint8_t>(hybrid_mode ? 1 : 2)};
  message.insert(message.end(), mode.begin(), mode.end());
  return message;
}

std::string SignedAuditEntry::compute_hash() const {
  if (format == EntryFormat::kSignedLinks) return sha256_hex(link_bytes(hybrid()));
  const SignedPayload& payload = signed_payload;
  Bytes message;
  message.reserve(8 + previous_hash.size() + payload.data.size() + payload.ml_dsa_signature.size() +
                  (payload.ed25519_signature ? payload.ed25519_signature->size() : 0) + payload.nonce.size() + 40);
  append_le64(message, index);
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
  return sha256_hex(message);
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
  // First, so that a reader of the line sees the format before anything else.
  out += format == EntryFormat::kSignedLinks ? "{\"format\":2,\"index\":" : "{\"index\":";
  out += std::to_string(index);
  out += ",\"previous_hash\":";
  json::write_string(out, previous_hash);
  out += ",\"signed_payload\":";
  append_signed_payload(out, signed_payload);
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
          case kSignedPayload: return into(entry.signed_payload, read_signed_payload(reader));
          case kEntryHash: return into(entry.entry_hash, reader.read_string());
          default: {
            AMBREL_ASSIGN_OR_RETURN(const std::uint64_t format, reader.read_count());
            // Format-1 entries carry no member: only 2 is ever written.
            if (format != 2) return Err("unsupported entry format " + std::to_string(format));
            entry.format = EntryFormat::kSignedLinks;
            return {};
          }
        }
      }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, kEntryRequired, kEntryFields));
  AMBREL_RETURN_IF_ERROR(reader.finish());
  return entry;
}

Result<DecodedAuditEntry, std::string> decode_audit_line(std::string_view line) {
  auto signed_entry = SignedAuditEntry::from_json(line);
  if (!signed_entry) return Err("not a signed audit entry: " + signed_entry.error());
  const Bytes& data = signed_entry->signed_payload.data;
  auto entry = audit_entry_from_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!entry) return Err("its recorded entry does not decode: " + entry.error());
  return DecodedAuditEntry{std::move(*signed_entry), std::move(*entry)};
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

Result<AuditJsonl, PqError> parse_jsonl(std::string_view data, EntryPlace* failed) {
  AuditJsonl parsed;
  for (std::uint64_t number = 1; !data.empty(); ++number) {
    const std::size_t end = std::min(data.find('\n'), data.size());
    const std::string_view text = data.substr(0, end);
    data.remove_prefix(std::min(end + 1, data.size()));
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto entry = SignedAuditEntry::from_json(text);
    if (!entry) {
      if (failed != nullptr) *failed = EntryPlace{parsed.entries.size(), 0, number};
      return Err(PqError::serialization("parse failed at entry #" + std::to_string(parsed.entries.size()) + ": " +
                                        entry.error()));
    }
    parsed.entries.push_back(std::move(*entry));
    parsed.lines.push_back(number);
  }
  return parsed;
}

// -------------------------------------------------------------------- chain

namespace {

// A chain's length counts in 64 bits, so its last index is 2^64 - 2.
constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

PqError chain_full() {
  return PqError::serialization("audit chain is full: no index after " + std::to_string(kNoIndex - 1));
}

}  // namespace

SignedAuditChain::SignedAuditChain(const AmbrelKeyPair& pair, bool hybrid, ChainStart start, EntryFormat format)
    : signing_keys_(std::make_shared<const SigningKeys>(pair.ml_dsa_signing_key(),
                                                        hybrid ? &pair.ed25519_signing_key() : nullptr)),
      key_id_(pair.id()),
      hybrid_(hybrid),
      format_(format),
      head_hash_(start.head_hash),
      length_(start.length),
      base_index_(start.length),
      next_index_(start.length),
      next_previous_(std::move(start.head_hash)) {}

Result<SignedAuditEntry, PqError> SignedAuditChain::append(const AuditEntry& entry) {
  const std::string text = audit_entry_json(entry);
  SignedPayload payload;
  payload.data.assign(text.begin(), text.end());
  payload.key_id = key_id_;
  payload.signed_at = UtcTime::now();
  payload.nonce = Uuid::new_v4().to_string();
  if (format_ == EntryFormat::kOriginal) return append_original(std::move(payload));
  return append_signed_links(std::move(payload));
}

Result<SignedAuditEntry, PqError> SignedAuditChain::append_original(SignedPayload payload) {
  // The signatures do not depend on the place: signed before the lock is taken.
  auto signatures = sign_message({*signing_keys_, key_id_, hybrid_}, payload.signable_bytes());
  if (!signatures) return Err(std::move(signatures).error());
  attach(payload, std::move(*signatures));
  SignedAuditEntry signed_entry{EntryFormat::kOriginal, 0, {}, std::move(payload), {}};
  // Linking is all that happens under the lock.
  std::lock_guard lock(mu_);
  if (length_ == kNoIndex) return Err(chain_full());
  signed_entry.index = length_;
  signed_entry.previous_hash = head_hash_;
  signed_entry.entry_hash = signed_entry.compute_hash();
  publish(signed_entry);
  return signed_entry;
}

Result<SignedAuditEntry, PqError> SignedAuditChain::append_signed_links(SignedPayload payload) {
  SignedAuditEntry signed_entry{EntryFormat::kSignedLinks, 0, {}, std::move(payload), {}};
  for (;;) {
    // Take the next slot: its hash leaves the signatures out, so the slot
    // after it can be handed out at once.
    Slot slot;
    Bytes message;
    {
      std::lock_guard lock(mu_);
      if (next_index_ == kNoIndex) return Err(chain_full());
      signed_entry.index = next_index_;
      signed_entry.previous_hash = next_previous_;
      message = signed_entry.link_bytes(hybrid_);
      signed_entry.entry_hash = sha256_hex(message);
      slot = Slot{next_index_, next_previous_, generation_};
      ++next_index_;
      next_previous_ = signed_entry.entry_hash;
    }
    auto signatures = failing_slots_ && failing_slots_(slot.index)
                          ? Result<Signatures, PqError>(Err(PqError::signing("failure injected by a test")))
                          : sign_message({*signing_keys_, key_id_, hybrid_}, message);

    // Publish in slot order: wait until every earlier slot is published, or
    // until a failed one voided this slot.
    std::unique_lock lock(mu_);
    published_.wait(lock, [&] { return generation_ != slot.generation || length_ == slot.index; });
    if (generation_ != slot.generation) {
      if (!signatures) return Err(std::move(signatures).error());
      continue;  // an earlier slot was given back: sign again in the new place
    }
    if (!signatures) {
      // Give the slot back. Every later slot was built on its hash, so they
      // are all void: their appends take new slots and sign again.
      next_index_ = slot.index;
      next_previous_ = slot.previous_hash;
      ++generation_;
      lock.unlock();
      published_.notify_all();
      return Err(std::move(signatures).error());
    }
    attach(signed_entry.signed_payload, std::move(*signatures));
    publish(signed_entry);
    lock.unlock();
    published_.notify_all();
    return signed_entry;
  }
}

void SignedAuditChain::publish(const SignedAuditEntry& entry) {
  head_hash_ = entry.entry_hash;
  ++length_;
  resident_bytes_ += entry.resident_bytes();
  entries_.push_back(entry);
  if (next_index_ < length_) {  // a format-1 append: no slots are out
    next_index_ = length_;
    next_previous_ = head_hash_;
  }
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
  if (entries.empty()) return {};
  if (entries.front().index != 0) {
    return Err(broken(0, "full-chain verification expects the chain to start at index 0, got " +
                             std::to_string(entries.front().index)));
  }
  const Run run{entries, {}, 0, 0};
  FormatWalk formats;
  auto mode = infer_mode(run);
  if (!mode) return Err(std::move(mode).error().error);
  if (auto verified = verify_run(run, kChainAnchor, keys, verifying_keys(keys, hybrid_), threads, formats); !verified) {
    return Err(std::move(verified).error().error);
  }
  return {};
}

Result<std::uint64_t, AuditVerifyError> SignedAuditChain::verify_jsonl(std::string_view data,
                                                                       const PublicKeyBundle& keys,
                                                                       AuditVerifyOptions options) {
  AMBREL_ASSIGN_OR_RETURN(const AuditVerifyReport found, verify_texts(std::span(&data, 1), keys, options, true));
  return found.entries;
}

Result<std::uint64_t, AuditVerifyError> SignedAuditChain::verify_jsonl_segments(
    std::span<const std::string_view> segments, const PublicKeyBundle& keys, AuditVerifyOptions options) {
  AMBREL_ASSIGN_OR_RETURN(const AuditVerifyReport found, verify_texts(segments, keys, options, false));
  return found.entries;
}

Result<AuditVerifyReport, AuditVerifyError> SignedAuditChain::verify_segments_report(
    std::span<const std::string_view> segments, const PublicKeyBundle& keys, AuditVerifyOptions options) {
  return verify_texts(segments, keys, options, false);
}

}  // namespace ambrel::pq
