#include "signatures.h"

#include "ambrel/pq/token.h"
#include "primitives.h"

namespace ambrel::pq {
namespace {

Result<void, SignatureFailure> fail(SignatureFailure::Stage stage, PqError error) {
  return Err(SignatureFailure{stage, std::move(error)});
}

Result<void, SignatureFailure> verify_ml_dsa(const Bytes& key, std::span<const std::uint8_t> message,
                                             const Bytes& signature, const SignatureTexts& texts) {
  constexpr auto kStage = SignatureFailure::Stage::kMlDsa;
  if (key.size() != prim::kMlDsaVerifyingKey) {
    return fail(kStage, PqError::key_generation("invalid ML-DSA VK bytes: " + std::string(prim::kSliceError)));
  }
  if (signature.size() != prim::kMlDsaSignature) {
    return fail(kStage, PqError::verification(std::string(texts.ml_dsa_signature_size) + std::string(prim::kSliceError)));
  }
  const std::span<const std::uint8_t, prim::kMlDsaSignature> sig(signature.data(), prim::kMlDsaSignature);
  if (!prim::ml_dsa_signature_decodes(sig)) {
    return fail(kStage, PqError::verification("ML-DSA signature decode failed"));
  }
  auto valid = prim::ml_dsa_verify(
      std::span<const std::uint8_t, prim::kMlDsaVerifyingKey>(key.data(), prim::kMlDsaVerifyingKey), message, sig);
  if (!valid) return fail(kStage, std::move(valid).error());
  if (!*valid) return fail(kStage, PqError::verification(std::string(texts.ml_dsa_invalid)));
  return {};
}

Result<void, SignatureFailure> verify_ed25519(const Bytes* key, std::span<const std::uint8_t> message,
                                              const Bytes& signature, const SignatureTexts& texts) {
  constexpr auto kStage = SignatureFailure::Stage::kEd25519;
  if (key == nullptr) return fail(kStage, PqError::verification("hybrid verifier missing Ed25519 key"));
  if (key->size() != prim::kEd25519PublicKey) {
    return fail(kStage,
                PqError::verification(std::string(texts.ed25519_key_size) + std::to_string(key->size())));
  }
  const std::span<const std::uint8_t, prim::kEd25519PublicKey> point(key->data(), prim::kEd25519PublicKey);
  switch (prim::ed25519_check(point, message, signature)) {
    case prim::Ed25519Check::kValid: return {};
    case prim::Ed25519Check::kKeyNotAPoint:
      return fail(kStage, PqError::verification("Ed25519 VK: signature error: " +
                                                std::string(prim::ed25519_key_failure_cause(point))));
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

Result<void, SignatureFailure> verify_signatures(const VerifyingKeys& keys, std::span<const std::uint8_t> message,
                                                 const Bytes& ml_dsa_signature,
                                                 const std::optional<Bytes>& ed25519_signature,
                                                 const SignatureTexts& texts) {
  AMBREL_RETURN_IF_ERROR(verify_ml_dsa(keys.ml_dsa, message, ml_dsa_signature, texts));
  if (!keys.hybrid) return {};
  if (!ed25519_signature) {
    return fail(SignatureFailure::Stage::kEd25519Missing, PqError::verification(std::string(texts.ed25519_missing)));
  }
  return verify_ed25519(keys.ed25519, message, *ed25519_signature, texts);
}

}  // namespace ambrel::pq
