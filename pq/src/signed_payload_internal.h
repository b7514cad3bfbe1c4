// The signing and signature checks that every signer and verifier of
// ambrel_pq shares: the permit-token signer, the directory verifier and
// manifest loader, the secure channel and the audit chain.
//
// - sign_message() is the one place that makes ML-DSA-65 and Ed25519
//   signatures from seeds; verify_signatures() the one routine that checks
//   ML-DSA-65 and then, in hybrid mode, Ed25519. Callers differ only in some
//   texts and in how they report the outcome.
// - sign_payload() / verify_payload() build and check a SignedPayload over
//   its signable bytes (the channel, format-1 audit entries);
//   verify_payload_over() checks one over other bytes (format-2 audit
//   entries, whose signatures cover their place in the chain).
// - The SignedPayload JSON record, read and written.
//
// The structs are views: they borrow the key bytes of their owner, which
// must outlive the call. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ambrel/core/result.h"
#include "ambrel/pq/error.h"
#include "ambrel/pq/keys.h"
#include "ambrel/pq/secret_bytes.h"
#include "ambrel/pq/signed_payload.h"
#include "record_reader.h"

namespace ambrel::pq {

// ------------------------------------------------------------------ signing

struct Signer {
  const SecretBytes& ml_dsa_seed;
  std::string_view key_id;
  const SecretBytes* ed25519_seed = nullptr;
  bool hybrid = true;
};

struct Signatures {
  Bytes ml_dsa;
  std::optional<Bytes> ed25519;  // hybrid signers only
};

// ML-DSA-65 (deterministic, empty context) over `message`, and Ed25519 for a
// hybrid signer. Errors: KeyGeneration "ML-DSA seed must be 32 bytes, got
// {n}"; Signing "hybrid signer missing Ed25519 key", "Ed25519 seed must be
// 32 bytes, got {n}"; the primitives' own failures.
[[nodiscard]] Result<Signatures, PqError> sign_message(const Signer& signer, std::span<const std::uint8_t> message);

// A SignedPayload of `data` signed over its signable bytes. Deterministic:
// the nonce and the time stamp are given.
[[nodiscard]] Result<SignedPayload, PqError> sign_payload(const Signer& signer, std::span<const std::uint8_t> data,
                                                          std::string nonce, UtcTime signed_at);

// ------------------------------------------------------------- verification

// The algorithm gate of a verifier: hybrid verifiers accept only
// "ml-dsa-65+ed25519", PQ-only ones only "ml-dsa-65", compared exactly.
// The error is the refusal's text.
[[nodiscard]] Result<void, std::string> check_algorithm(bool hybrid, std::string_view algorithm);

// The texts in which token envelopes and signed payloads differ; each
// size text is followed by a count or by "could not convert slice to array".
struct SignatureTexts {
  std::string_view ml_dsa_signature_size;
  std::string_view ml_dsa_invalid;
  std::string_view ed25519_missing;
  std::string_view ed25519_key_size;
  std::string_view ed25519_signature_size;
};

inline constexpr SignatureTexts kTokenTexts{
    "ML-DSA sig encoding: ", "ML-DSA-65: signature error", "hybrid envelope missing Ed25519 signature",
    "Ed25519 VK must be 32 bytes, got ", "Ed25519 sig must be 64 bytes, got "};
inline constexpr SignatureTexts kPayloadTexts{
    "invalid ML-DSA signature encoding: ", "ML-DSA: signature error", "hybrid mode requires Ed25519 signature",
    "Ed25519 verifying key must be 32 bytes, got ", "Ed25519 signature must be 64 bytes, got "};

struct VerifyingKeys {
  const Bytes& ml_dsa;                 // must be 1952 bytes
  const Bytes* ed25519 = nullptr;      // nullptr: the verifier holds none
  bool hybrid = true;                  // false: any Ed25519 signature is ignored
};

// The verifying keys of `bundle`, which must outlive the result.
inline VerifyingKeys verifying_keys(const PublicKeyBundle& bundle, bool hybrid) {
  return {bundle.ml_dsa_verifying_key, &bundle.ed25519_verifying_key, hybrid};
}
VerifyingKeys verifying_keys(const PublicKeyBundle&& bundle, bool hybrid) = delete;

// Why verification failed, and at which stage (callers word the stages
// differently).
struct SignatureFailure {
  enum class Stage { kMlDsa, kEd25519Missing, kEd25519 };
  Stage stage;
  PqError error;  // KeyGeneration for an unusable ML-DSA key, else Verification
};

// Checks `ml_dsa_signature` over `message`, then in hybrid mode the Ed25519
// signature (present, key held, both the right size, key a usable point).
[[nodiscard]] Result<void, SignatureFailure> verify_signatures(const VerifyingKeys& keys,
                                                              std::span<const std::uint8_t> message,
                                                              const Bytes& ml_dsa_signature,
                                                              const std::optional<Bytes>& ed25519_signature,
                                                              const SignatureTexts& texts);

// Whether `nonce` is what signers write: a random UUID (version 4, RFC 9562
// variant) in lower-case hyphenated form. The signable bytes join data and
// nonce without a length, so only a nonce of this one form makes the split
// between them unique.
bool is_sender_nonce(std::string_view nonce);

// Checks the nonce's form, then the payload's signatures over its signable
// bytes.
[[nodiscard]] Result<void, PqError> verify_payload(const VerifyingKeys& keys, const SignedPayload& payload);
// Checks the nonce's form, then the payload's signatures over `message`.
[[nodiscard]] Result<void, PqError> verify_payload_over(const VerifyingKeys& keys, const SignedPayload& payload,
                                                        std::span<const std::uint8_t> message);

// --------------------------------------------------------------------- JSON

// The SignedPayload JSON record, read at the reader's cursor or appended:
// members data, ml_dsa_signature, ed25519_signature (null when absent),
// key_id, signed_at, nonce.
[[nodiscard]] Result<SignedPayload, std::string> read_signed_payload(RecordReader& reader);
void append_signed_payload(std::string& out, const SignedPayload& payload);

}  // namespace ambrel::pq
