// SignedAuditChain: a tamper-evident audit log in memory. Each appended
// AuditEntry is written as compact JSON, signed exactly as the secure
// channel signs a SignedPayload (ML-DSA-65, and Ed25519 in hybrid mode; the
// same code, the nonce-form check included) and linked to its predecessor
// by a SHA-256 hash chain that starts at kChainAnchor. The chain exports as
// JSONL (one SignedAuditEntry per line) and verifies in place, from one
// export, or from an export split over several segments (sink files, then
// the in-memory tail). Old entries can be pruned once stored elsewhere;
// ManagedAuditChain (audit_sink.h) does that with a file.
//
// Verification spreads the signature checks over the machine's cores; the
// hash walk stays in order, and the first failing entry is the one reported.
//
// Thread safety: all state sits behind one mutex, never held while signing
// or verifying; concurrent appends get consecutive indices in the order in
// which they take it.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/gate.h"
#include "ambrel/core/result.h"
#include "ambrel/core/verdict.h"
#include "ambrel/pq/channel.h"
#include "ambrel/pq/keys.h"

namespace ambrel::pq {

// The previous_hash of every chain's first entry. Seven lowercase letters,
// the same in every chain this system writes or verifies.
inline constexpr std::string_view kChainAnchor = "genesis";

// The compact JSON of an AuditEntry: the bytes an audit entry signs.
std::string audit_entry_json(const AuditEntry& entry);

struct SignedAuditEntry {
  std::uint64_t index = 0;
  std::string previous_hash;      // entry_hash of the entry before, or kChainAnchor
  SignedPayload signed_payload;   // data = the AuditEntry's JSON
  std::string entry_hash;         // 64 lower-case hex digits

  // Hybrid when the payload carries an Ed25519 signature.
  bool hybrid() const { return signed_payload.ed25519_signature.has_value(); }
  // SHA-256 over index (8 bytes, little-endian), previous_hash, data, the
  // signatures, nonce and signed_at (with "+00:00"), in lower-case hex.
  std::string compute_hash() const;
  // The estimate of the memory it holds: 96 plus its variable-length fields.
  std::uint64_t resident_bytes() const;

  // One compact JSON line, members index, previous_hash, signed_payload,
  // entry_hash (no newline).
  std::string to_json() const;
  // All four members required; the error is the reader's text.
  [[nodiscard]] static Result<SignedAuditEntry, std::string> from_json(std::string_view text);
};

// "hybrid" or "pq-only".
std::string_view mode_name(bool hybrid);

// JSONL: every entry's JSON and "\n"; nothing for no entries.
std::string to_jsonl(std::span<const SignedAuditEntry> entries);
// Splits at "\n", skips lines of only spaces, tabs and carriage returns; a
// bad line: Serialization "parse failed at entry #{n}: {e}", n the number of
// entries read before it.
[[nodiscard]] Result<std::vector<SignedAuditEntry>, PqError> parse_jsonl(std::string_view data);

// The mode of a list of entries (absent when empty); an entry whose mode
// differs from its predecessor's: AuditChainBroken "chain mode inconsistent:
// started as {mode}, entry is {mode} (possible splice)".
[[nodiscard]] Result<std::optional<bool>, PqError> infer_mode(std::span<const SignedAuditEntry> entries);

// Why a verification from exported bytes failed: the bytes did not parse
// (or their mode was inconsistent), the caller's mode differs from the
// chain's ("audit chain mode mismatch: ..." in the message), or an entry
// did not verify.
struct AuditVerifyError {
  enum class Stage { kParse, kModeMismatch, kVerification };
  Stage stage;
  PqError error;
};

struct AuditVerifyOptions {
  // Required mode; absent: the one the entries show.
  std::optional<bool> hybrid = std::nullopt;
  // Threads for the signature checks; 0: one per core.
  unsigned threads = 0;
  // When set, called on the calling thread while signatures are checked,
  // with the entries checked so far and the total over every segment.
  std::function<void(std::uint64_t checked, std::uint64_t total)> progress = nullptr;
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
  // seed and in hybrid mode its Ed25519 seed.
  explicit SignedAuditChain(const AmbrelKeyPair& pair, bool hybrid = true, ChainStart start = {});
  SignedAuditChain(const SignedAuditChain&) = delete;
  SignedAuditChain& operator=(const SignedAuditChain&) = delete;

  // Signs the entry (outside the lock), then links it. A failed append
  // leaves the chain unchanged.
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

 private:
  // Expanded from the pair's seeds once; never null.
  const std::shared_ptr<const SigningKeys> signing_keys_;
  const std::string key_id_;
  const bool hybrid_;

  mutable std::mutex mu_;
  // State below is protected by mu_.
  // INVARIANT: entries_ hold indices base_index_ .. length_ - 1, each one's
  // previous_hash the entry_hash of the one before.
  std::deque<SignedAuditEntry> entries_;
  std::string head_hash_;
  std::uint64_t length_;
  std::uint64_t base_index_;
  std::uint64_t resident_bytes_ = 0;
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
