// SignedAuditChain: a tamper-evident audit log in memory. Each appended
// AuditEntry is written as compact JSON, signed with ML-DSA-65 (and Ed25519
// in hybrid mode) and linked to its predecessor by a SHA-256 hash chain that
// starts at kChainAnchor. The chain exports as JSONL (one SignedAuditEntry
// per line) and verifies in place, from one export, or from an export split
// over several segments (sink files, then the in-memory tail). Old entries
// can be pruned once stored elsewhere; ManagedAuditChain (audit_sink.h) does
// that with a file.
//
// Two entry formats (docs/wire-formats.md gives their bytes):
// - format 2 (the default): the signatures cover the entry's place in the
//   chain (index, previous_hash), the chain's mode and key id and the
//   recorded entry, under a label of their own. Nobody without the signing
//   key can delete, reorder, duplicate or re-mode entries and relink the
//   rest. The entry hash leaves the signatures out, so the next entry's slot
//   is handed out before this one is signed.
// - format 1 (the original): the signatures cover the recorded entry, its
//   nonce and time only; index and previous_hash are held by the hash chain
//   alone, which anyone who can edit the file can recompute.
// Neither proves that the newest entries are all there: a file cut after
// any entry verifies. Compare the length and head hash with a copy kept
// elsewhere for that.
//
// Verification reads both formats: a chain may move from format 1 to format
// 2 once (an old log resumed), never back. It spreads the signature checks
// over the machine's cores; the first failing entry is the one reported,
// at its real position in the chain and its line in the text.
//
// Thread safety: all state sits behind one mutex, never held while signing
// or verifying. Concurrent appends get consecutive indices in the order in
// which they take their slot, and are published in that order.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/audit_entry.h"
#include "ambrel/core/gate_hooks.h"
#include "ambrel/core/result.h"
#include "ambrel/pq/keys.h"
#include "ambrel/pq/signed_payload.h"

namespace ambrel::pq {

class SigningKeys;

namespace testing {
struct SignedAuditChainPeer;
}  // namespace testing

// The previous_hash of every chain's first entry. Seven lowercase letters,
// the same in every chain this system writes or verifies.
inline constexpr std::string_view kChainAnchor = "genesis";

// The compact JSON of an AuditEntry: the bytes an audit entry records.
std::string audit_entry_json(const AuditEntry& entry);
// Reads that JSON back (strictly: every member of the writer, the optional
// ones null or missing; unknown members ignored). The error is the
// reader's text.
[[nodiscard]] Result<AuditEntry, std::string> audit_entry_from_json(std::string_view text);

enum class EntryFormat : std::uint8_t {
  kOriginal = 1,     // signatures over data, nonce and signed_at only
  kSignedLinks = 2,  // signatures over the entry's place in the chain too
};
inline constexpr EntryFormat kDefaultEntryFormat = EntryFormat::kSignedLinks;
// 1 or 2; else the error text "entry_format must be 1 or 2, got {n}".
[[nodiscard]] Result<EntryFormat, std::string> entry_format_of(std::uint64_t number);

// The first bytes of every format-2 signed message: no channel payload, token
// or manifest signature covers bytes that begin so (docs/wire-formats.md).
inline constexpr std::string_view kEntryLabel = "ambrel-audit-entry-v2";

struct SignedAuditEntry {
  EntryFormat format = EntryFormat::kOriginal;  // JSON "format": 2; absent for format 1
  std::uint64_t index = 0;
  std::string previous_hash;      // entry_hash of the entry before, or kChainAnchor
  SignedPayload signed_payload;   // data = the AuditEntry's JSON
  std::string entry_hash;         // 64 lower-case hex digits

  // Hybrid when the payload carries an Ed25519 signature.
  bool hybrid() const { return signed_payload.ed25519_signature.has_value(); }
  // What a format-2 entry's signatures cover and its hash is taken over, for
  // a chain of mode `hybrid`: kEntryLabel, a NUL, index (8 bytes,
  // little-endian), then previous_hash, key_id, nonce, signed_at ("+00:00")
  // and data, each as an 8-byte little-endian length and its bytes, and last
  // one byte for the mode (1 hybrid, 2 pq-only).
  Bytes link_bytes(bool hybrid) const;
  // Format 1: SHA-256 over index (8 bytes, little-endian), previous_hash,
  // data, the signatures, nonce and signed_at ("+00:00"). Format 2: SHA-256
  // of link_bytes(hybrid()). In lower-case hex.
  std::string compute_hash() const;
  // The estimate of the memory it holds: 96 plus its variable-length fields.
  std::uint64_t resident_bytes() const;

  // One compact JSON line, members format (format 2 only), index,
  // previous_hash, signed_payload, entry_hash (no newline).
  std::string to_json() const;
  // The four members of format 1 required; "format", when present, must be
  // 2. The error is the reader's text.
  [[nodiscard]] static Result<SignedAuditEntry, std::string> from_json(std::string_view text);
};

// One JSONL line read as a signed entry with its recorded AuditEntry
// decoded, for readers of a log (nothing is verified). Errors: the line is
// not a signed entry, or its data is not an AuditEntry's JSON.
struct DecodedAuditEntry {
  SignedAuditEntry signed_entry;
  AuditEntry entry;
};
[[nodiscard]] Result<DecodedAuditEntry, std::string> decode_audit_line(std::string_view line);

// "hybrid" or "pq-only".
std::string_view mode_name(bool hybrid);

// JSONL: every entry's JSON and "\n"; nothing for no entries.
std::string to_jsonl(std::span<const SignedAuditEntry> entries);

// Where in verified text an entry is: its position in the chain (0 for the
// first entry of the first segment), its segment and its line there.
struct EntryPlace {
  std::uint64_t position = 0;
  std::size_t segment = 0;
  std::uint64_t line = 0;  // 1-based
};

// Entries read from JSONL, with the line (1-based) each came from.
struct AuditJsonl {
  std::vector<SignedAuditEntry> entries;
  std::vector<std::uint64_t> lines;
};
// Splits at "\n", skips lines of only spaces, tabs and carriage returns; a
// bad line: Serialization "parse failed at entry #{n}: {e}", n the number of
// entries read before it; `failed`, when given, receives n and the line.
[[nodiscard]] Result<AuditJsonl, PqError> parse_jsonl(std::string_view data, EntryPlace* failed = nullptr);

// Why a verification from exported bytes failed: the bytes did not parse
// (or their mode was inconsistent), the caller's mode differs from the
// chain's ("audit chain mode mismatch: ..." in the message), or an entry
// did not verify. An AuditChainBroken error's index is the position in the
// chain of the entry at fault (never the index the entry claims).
struct AuditVerifyError {
  enum class Stage { kParse, kModeMismatch, kVerification };
  Stage stage;
  PqError error;
  // The entry (or the line that is no entry) at fault; absent when the
  // failure is of no one line.
  std::optional<EntryPlace> place = std::nullopt;
};

struct AuditVerifyOptions {
  // Required mode; absent: the one the entries show.
  std::optional<bool> hybrid = std::nullopt;
  // Threads for the signature checks; 0: one per core.
  unsigned threads = 0;
  // When set, called on the calling thread while signatures are checked,
  // with the entries checked so far and the total over every segment.
  std::function<void(std::uint64_t checked, std::uint64_t total)> progress = nullptr;
  // Refuse format-1 entries, whose signatures do not cover their place.
  bool require_signed_links = false;
};

// What a verification found.
struct AuditVerifyReport {
  std::uint64_t entries = 0;
  // entry_hash of the last entry; kChainAnchor when there is none.
  std::string head_hash = std::string(kChainAnchor);
  // Entries of format 1: the ones whose place only the hash chain holds.
  std::uint64_t original_format_entries = 0;
  // Where the last entry is; absent when there is none.
  std::optional<EntryPlace> head_place = std::nullopt;
};

// Where a chain starts: a new chain at kChainAnchor, or the continuation of
// one whose entries before `length` are stored elsewhere.
struct ChainStart {
  std::uint64_t length = 0;
  std::string head_hash = std::string(kChainAnchor);
};

class SignedAuditChain {
 public:
  // Signs with the pair's id and the keys expanded, once, from its ML-DSA
  // seed and in hybrid mode its Ed25519 seed; writes entries of `format`.
  explicit SignedAuditChain(const AmbrelKeyPair& pair, bool hybrid = true, ChainStart start = {},
                            EntryFormat format = kDefaultEntryFormat);
  SignedAuditChain(const SignedAuditChain&) = delete;
  SignedAuditChain& operator=(const SignedAuditChain&) = delete;

  // Signs the entry (outside the lock) and links it. A failed append leaves
  // the chain unchanged. Format 2 takes the entry's slot first, signs, then
  // publishes in slot order: an append whose signing fails gives its slot
  // back, and the appends that took later slots meanwhile sign again in
  // their new places, so no entry ever links to one that was not published.
  // Serialization "audit chain is full: ..." once the length is 2^64 - 1.
  [[nodiscard]] Result<SignedAuditEntry, PqError> append(const AuditEntry& entry);

  std::uint64_t length() const;
  bool is_empty() const { return length() == 0; }
  std::string head_hash() const;
  std::uint64_t base_index() const;
  std::uint64_t resident_entries() const;
  std::uint64_t resident_bytes() const;
  // previous_hash of the oldest retained entry; the head hash when none is.
  std::string anchor_hash() const;
  bool hybrid() const { return hybrid_; }
  EntryFormat format() const { return format_; }

  // Drops the retained entries with index below min(before, length); the
  // caller must have stored them. Returns how many were dropped.
  std::uint64_t prune_before(std::uint64_t before);
  // Copies of the retained entries with index >= from. AuditChainBroken
  // "entries_since({from}) requested an evicted index; base_index is {b}"
  // when from < base index.
  [[nodiscard]] Result<std::vector<SignedAuditEntry>, PqError> entries_since(std::uint64_t from) const;
  [[nodiscard]] Result<std::string, PqError> entries_since_jsonl(std::uint64_t from) const;
  std::string export_jsonl() const;

  // Verifies the retained entries (which must start at index 0) in the
  // chain's mode.
  [[nodiscard]] Result<void, PqError> verify(const PublicKeyBundle& keys, unsigned threads = 0) const;
  // Verifies one export from the first entry; returns the number of entries.
  [[nodiscard]] static Result<std::uint64_t, AuditVerifyError> verify_jsonl(std::string_view data,
                                                                          const PublicKeyBundle& keys,
                                                                          AuditVerifyOptions options = {});
  // Verifies an export split over ordered segments as one chain.
  [[nodiscard]] static Result<std::uint64_t, AuditVerifyError> verify_jsonl_segments(
      std::span<const std::string_view> segments, const PublicKeyBundle& keys, AuditVerifyOptions options = {});
  // The same, with what was found: length, head hash, format-1 entries.
  [[nodiscard]] static Result<AuditVerifyReport, AuditVerifyError> verify_segments_report(
      std::span<const std::string_view> segments, const PublicKeyBundle& keys, AuditVerifyOptions options = {});

 private:
  friend struct testing::SignedAuditChainPeer;

  // A format-2 append's slot: its place, and the generation of slots it
  // belongs to (a failed signing starts a new one).
  struct Slot {
    std::uint64_t index;
    std::string previous_hash;
    std::uint64_t generation;
  };
  [[nodiscard]] Result<SignedAuditEntry, PqError> append_original(SignedPayload payload);
  [[nodiscard]] Result<SignedAuditEntry, PqError> append_signed_links(SignedPayload payload);
  // Under mu_: the entry's place in the chain, published.
  void publish(const SignedAuditEntry& entry);

  // Expanded from the pair's seeds once; never null.
  const std::shared_ptr<const SigningKeys> signing_keys_;
  const std::string key_id_;
  const bool hybrid_;
  const EntryFormat format_;

  mutable std::mutex mu_;
  // State below is protected by mu_.
  // INVARIANT: entries_ hold indices base_index_ .. length_ - 1, each one's
  // previous_hash the entry_hash of the one before.
  std::deque<SignedAuditEntry> entries_;
  std::string head_hash_;
  std::uint64_t length_;
  std::uint64_t base_index_;
  std::uint64_t resident_bytes_ = 0;
  // Format-2 slots handed out: indices length_ .. next_index_ - 1 are being
  // signed, the last one's hash is next_previous_. A failed signing sets
  // both back to its own slot and bumps generation_, which voids every
  // later slot of the old generation.
  // INVARIANT: next_index_ >= length_; next_index_ == length_ implies
  // next_previous_ == head_hash_.
  std::uint64_t next_index_;
  std::string next_previous_;
  std::uint64_t generation_ = 0;
  std::condition_variable published_;  // signalled on every publication and give-back

  // Tests only (testing/audit_chain_peer.h), set before any append: when it
  // answers true for a slot's index, that slot's signing fails.
  std::function<bool(std::uint64_t index)> failing_slots_;
};

// The gate's audit hook over a chain (SignedAuditChain or ManagedAuditChain):
// every outcome's entry is appended; a failure reaches the gate, which logs
// it and keeps its verdict.
template <class Chain>
class ChainAuditHook final : public AuditHook {
 public:
  explicit ChainAuditHook(std::shared_ptr<Chain> chain) : chain_(std::move(chain)) {}
  Result<void, GateError> append(const AuditEntry& entry) override {
    if (auto appended = chain_->append(entry); !appended) {
      return Err(GateError::serialization(appended.error().to_string()));
    }
    return {};
  }

 private:
  std::shared_ptr<Chain> chain_;
};

template <class Chain>
std::shared_ptr<AuditHook> make_audit_hook(std::shared_ptr<Chain> chain) {
  return std::make_shared<ChainAuditHook<Chain>>(std::move(chain));
}

}  // namespace ambrel::pq
