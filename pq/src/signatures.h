// Signature checks shared by every verifier of ambrel_pq: the permit-token
// signer, the directory verifier and manifest loader, the secure channel
// (and the audit chain, which signs entries as the channel signs payloads).
// One routine checks ML-DSA-65 and then, in hybrid mode, Ed25519; the
// callers differ only in some texts and in how they report the outcome.
//
// Thread safety: pure functions.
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

}  // namespace ambrel::pq
