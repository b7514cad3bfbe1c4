#include "signatures.h"

#include "ambrel/pq/token.h"
#include "primitives.h"

namespace ambrel::pq {
namespace {

Result<void, SignatureFailure> fail(SignatureFailure::Stage stage, PqError error) {
  return Err(SignatureFailure{stage, std::move(error)});
}

Result<prim::MlDsaSigningKey, PqError> ml_dsa_signing_key(const SecretBytes& seed) {
  if (seed.size() != prim::kMlDsaSeed) {
    return Err(PqError::key_generation("ML-DSA seed must be 32 bytes, got " + std::to_string(seed.size())));
  }
  return prim::MlDsaSigningKey::from_seed(std::span<const std::uint8_t, prim::kMlDsaSeed>(seed.data(), prim::kMlDsaSeed));
}

Result<prim::Ed25519SigningKey, PqError> ed25519_signing_key(const SecretBytes& seed) {
  if (seed.size() != prim::kEd25519Seed) {
    return Err(PqError::signing("Ed25519 seed must be 32 bytes, got " + std::to_string(seed.size())));
  }
  return prim::Ed25519SigningKey::from_seed(
      std::span<const std::uint8_t, prim::kEd25519Seed>(seed.data(), prim::kEd25519Seed));
}

Result<prim::MlDsaVerifyingKey, PqError> ml_dsa_verifying_key(std::span<const std::uint8_t> key) {
  if (key.size() != prim::kMlDsaVerifyingKey) {
    return Err(PqError::key_generation("invalid ML-DSA VK bytes: " + std::string(prim::kSliceError)));
  }
  return prim::MlDsaVerifyingKey::from_bytes(key.first<prim::kMlDsaVerifyingKey>());
}

Result<prim::Ed25519VerifyingKey, std::size_t> ed25519_verifying_key(const Bytes& key) {
  if (key.size() != prim::kEd25519PublicKey) return Err(key.size());
  return prim::Ed25519VerifyingKey(std::span<const std::uint8_t, prim::kEd25519PublicKey>(key.data(), key.size()));
}

Result<void, SignatureFailure> verify_ml_dsa(const Result<prim::MlDsaVerifyingKey, PqError>& key,
                                             std::span<const std::uint8_t> message, const Bytes& signature,
                                             const SignatureTexts& texts) {
  constexpr auto kStage = SignatureFailure::Stage::kMlDsa;
  if (!key) return fail(kStage, key.error());
  if (signature.size() != prim::kMlDsaSignature) {
    return fail(kStage, PqError::verification(std::string(texts.ml_dsa_signature_size) + std::string(prim::kSliceError)));
  }
  const std::span<const std::uint8_t, prim::kMlDsaSignature> sig(signature.data(), prim::kMlDsaSignature);
  if (!prim::ml_dsa_signature_decodes(sig)) {
    return fail(kStage, PqError::verification("ML-DSA signature decode failed"));
  }
  auto valid = prim::ml_dsa_verify(*key, message, sig);
  if (!valid) return fail(kStage, std::move(valid).error());
  if (!*valid) return fail(kStage, PqError::verification(std::string(texts.ml_dsa_invalid)));
  return {};
}

Result<void, SignatureFailure> verify_ed25519(const std::optional<Result<prim::Ed25519VerifyingKey, std::size_t>>& key,
                                              std::span<const std::uint8_t> message, const Bytes& signature,
                                              const SignatureTexts& texts) {
  constexpr auto kStage = SignatureFailure::Stage::kEd25519;
  if (!key) return fail(kStage, PqError::verification("hybrid verifier missing Ed25519 key"));
  if (!*key) {
    return fail(kStage, PqError::verification(std::string(texts.ed25519_key_size) + std::to_string(key->error())));
  }
  const prim::Ed25519VerifyingKey& point = **key;
  switch (prim::ed25519_check(point, message, signature)) {
    case prim::Ed25519Check::kValid: return {};
    case prim::Ed25519Check::kKeyNotAPoint:
      return fail(kStage, PqError::verification("Ed25519 VK: signature error: " +
                                                std::string(prim::ed25519_key_failure_cause(point.bytes()))));
    case prim::Ed25519Check::kSignatureLength:
      return fail(kStage, PqError::verification(std::string(texts.ed25519_signature_size) +
                                                std::to_string(signature.size())));
    case prim::Ed25519Check::kSignatureInvalid: break;
  }
  const std::span<const std::uint8_t, prim::kEd25519Signature> sig(signature.data(), prim::kEd25519Signature);
  return fail(kStage,
              PqError::verification("Ed25519: signature error: " + std::string(prim::ed25519_failure_cause(sig))));
}

}  // namespace

Result<void, std::string> check_algorithm(bool hybrid, std::string_view algorithm) {
  if (hybrid && algorithm != kAlgorithmHybrid) {
    return Err("hybrid verifier rejects non-hybrid algorithm '" + std::string(algorithm) + "'");
  }
  if (!hybrid && algorithm != kAlgorithmPqOnly) {
    return Err("PQ-only verifier expected '" + std::string(kAlgorithmPqOnly) + "', got '" + std::string(algorithm) +
               "'");
  }
  return {};
}

SigningKeys::SigningKeys(const SecretBytes& ml_dsa_seed, const SecretBytes* ed25519_seed)
    : ml_dsa_(ml_dsa_signing_key(ml_dsa_seed)) {
  if (ed25519_seed != nullptr) ed25519_ = ed25519_signing_key(*ed25519_seed);
}

Result<SigningKeys::Signatures, PqError> SigningKeys::sign(std::span<const std::uint8_t> message, bool hybrid) const {
  if (!ml_dsa_) return Err(ml_dsa_.error());
  Signatures out;
  AMBREL_ASSIGN_OR_RETURN(out.ml_dsa, prim::ml_dsa_sign(*ml_dsa_, message));
  if (!hybrid) return out;
  if (!ed25519_) return Err(PqError::signing("hybrid signer missing Ed25519 key"));
  if (!*ed25519_) return Err(ed25519_->error());
  AMBREL_ASSIGN_OR_RETURN(out.ed25519, prim::ed25519_sign(**ed25519_, message));
  return out;
}

VerifyingKeys::VerifyingKeys(std::span<const std::uint8_t> ml_dsa, const Bytes* ed25519, bool hybrid)
    : ml_dsa_(ml_dsa_verifying_key(ml_dsa)), hybrid_(hybrid) {
  if (ed25519 != nullptr) ed25519_ = ed25519_verifying_key(*ed25519);
}

VerifyingKeys VerifyingKeys::in_mode(bool hybrid) const {
  VerifyingKeys out = *this;
  out.hybrid_ = hybrid;
  return out;
}

Result<void, SignatureFailure> verify_signatures(const VerifyingKeys& keys, std::span<const std::uint8_t> message,
                                                 const Bytes& ml_dsa_signature,
                                                 const std::optional<Bytes>& ed25519_signature,
                                                 const SignatureTexts& texts) {
  AMBREL_RETURN_IF_ERROR(verify_ml_dsa(keys.ml_dsa(), message, ml_dsa_signature, texts));
  if (!keys.hybrid()) return {};
  if (!ed25519_signature) {
    return fail(SignatureFailure::Stage::kEd25519Missing, PqError::verification(std::string(texts.ed25519_missing)));
  }
  return verify_ed25519(keys.ed25519(), message, *ed25519_signature, texts);
}

}  // namespace ambrel::pq
