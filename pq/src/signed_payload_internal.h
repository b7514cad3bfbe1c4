// The signing and signature checks that every signer and verifier of
// ambrel_pq shares: the permit-token signer, the directory verifier and
// manifest loader, the secure channel and the audit chain.
//
// - SigningKeys and VerifyingKeys: a signer's keys expanded from its seeds,
//   and a verifier's public keys parsed, once, and kept by their holder for
//   its life (the OpenSSL keys of primitives.h).
// - sign_message() is the one place that makes ML-DSA-65 and Ed25519
//   signatures; verify_signatures() the one routine that checks ML-DSA-65
//   and then, in hybrid mode, Ed25519. Callers differ only in some texts and
//   in how they report the outcome.
// - sign_payload() / verify_payload() build and check a SignedPayload over
//   its signable bytes (the channel, format-1 audit entries);
//   verify_payload_over() checks one over other bytes (format-2 audit
//   entries, whose signatures cover their place in the chain).
// - The SignedPayload JSON record, read and written.
//
// Signer is a view: it borrows the keys of its owner, which must outlive the
// call. Thread safety: both key sets are immutable and shareable, and one
// signs or verifies on any number of threads at once; the functions are
// pure.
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
#include "primitives.h"
#include "record_reader.h"

namespace ambrel::pq {

// ------------------------------------------------------------------ signing

// A signer's keys, expanded from its seeds once. Building them never fails:
// a seed that does not make a key is kept as the error that every signature
// then reports, so a signer built from bad bytes fails when it signs.
class SigningKeys {
 public:
  // ed25519_seed: nullptr when the signer holds none (PQ-only).
  SigningKeys(const SecretBytes& ml_dsa_seed, const SecretBytes* ed25519_seed);

  // The error: KeyGeneration "ML-DSA seed must be 32 bytes, got {n}", or
  // OpenSSL's reason.
  const Result<prim::MlDsaSigningKey, PqError>& ml_dsa() const { return ml_dsa_; }
  // Absent: none held; the error: Signing "Ed25519 seed must be 32 bytes,
  // got {n}", or OpenSSL's reason.
  const std::optional<Result<prim::Ed25519SigningKey, PqError>>& ed25519() const { return ed25519_; }

 private:
  Result<prim::MlDsaSigningKey, PqError> ml_dsa_;
  std::optional<Result<prim::Ed25519SigningKey, PqError>> ed25519_;
};

struct Signer {
  const SigningKeys& keys;
  std::string_view key_id;
  bool hybrid = true;
};

struct Signatures {
  Bytes ml_dsa;
  std::optional<Bytes> ed25519;  // hybrid signers only
};

// Moves the signatures into `payload`. Callers take them from sign_message's
// result in place, not through AMBREL_ASSIGN_OR_RETURN's temporary: g++ 14
// takes that temporary's optional for maybe uninitialized (GCC bug 80635, a
// false positive).
inline void attach(SignedPayload& payload, Signatures&& signatures) {
  payload.ml_dsa_signature = std::move(signatures.ml_dsa);
  payload.ed25519_signature = std::move(signatures.ed25519);
}

// ML-DSA-65 (deterministic, empty context) over `message`, and Ed25519 for a
// hybrid signer. Errors: the keys' own (see SigningKeys), the ML-DSA one
// first; Signing "hybrid signer missing Ed25519 key"; the primitives' own
// failures.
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

// A signer's public keys, parsed once, and the verifier's mode. Building
// them never fails: a key of the wrong length, or one OpenSSL refuses, is
// kept as such and reported by every verification, at the point of the
// checks where it always was.
class VerifyingKeys {
 public:
  // ed25519: nullptr when the verifier holds none. hybrid false: any Ed25519
  // signature is ignored.
  VerifyingKeys(std::span<const std::uint8_t> ml_dsa, const Bytes* ed25519, bool hybrid);

  bool hybrid() const { return hybrid_; }
  // The same keys in the other mode (shared, not parsed again).
  VerifyingKeys in_mode(bool hybrid) const;

  // The error: KeyGeneration, for a key of the wrong length or one that
  // OpenSSL does not load.
  const Result<prim::MlDsaVerifyingKey, PqError>& ml_dsa() const { return ml_dsa_; }
  // Absent: none held; an error: the held key's length, which is not 32.
  const std::optional<Result<prim::Ed25519VerifyingKey, std::size_t>>& ed25519() const { return ed25519_; }

 private:
  Result<prim::MlDsaVerifyingKey, PqError> ml_dsa_;
  std::optional<Result<prim::Ed25519VerifyingKey, std::size_t>> ed25519_;
  bool hybrid_;
};

// The verifying keys of `bundle`, parsed.
inline VerifyingKeys verifying_keys(const PublicKeyBundle& bundle, bool hybrid) {
  return VerifyingKeys(bundle.ml_dsa_verifying_key, &bundle.ed25519_verifying_key, hybrid);
}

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
