// Signatures made and checked by every signer and verifier of ambrel_pq: the
// permit-token signer, the directory verifier and manifest loader, the
// secure channel (and the audit chain, which signs entries as the channel
// signs payloads). One routine signs with ML-DSA-65 and then, in hybrid
// mode, Ed25519, and one checks them in that order; the callers differ only
// in some texts and in how they report the outcome.
//
// Signers hold SigningKeys and verifiers VerifyingKeys, built once from the
// key bytes and kept: the expanded OpenSSL keys (primitives.h).
//
// Thread safety: both key sets are immutable and shareable; the functions
// are pure.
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
#include "primitives.h"

namespace ambrel::pq {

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

// A signer's keys, expanded from its seeds once. Building them never fails:
// a seed that does not make a key is kept as the error that every signature
// then reports, so a signer built from bad bytes fails when it signs.
class SigningKeys {
 public:
  // ed25519_seed: nullptr when the signer holds none (PQ-only).
  SigningKeys(const SecretBytes& ml_dsa_seed, const SecretBytes* ed25519_seed);

  struct Signatures {
    Bytes ml_dsa;
    std::optional<Bytes> ed25519;  // hybrid only
  };
  // The ML-DSA-65 signature of `message` and, when `hybrid`, the Ed25519 one.
  // Errors: KeyGeneration "ML-DSA seed must be 32 bytes, got {n}"; Signing
  // "hybrid signer missing Ed25519 key" and "Ed25519 seed must be 32 bytes,
  // got {n}"; OpenSSL's failures.
  [[nodiscard]] Result<Signatures, PqError> sign(std::span<const std::uint8_t> message, bool hybrid) const;

 private:
  Result<prim::MlDsaSigningKey, PqError> ml_dsa_;
  std::optional<Result<prim::Ed25519SigningKey, PqError>> ed25519_;  // absent: none held
};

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

}  // namespace ambrel::pq
