#include "signed_payload_internal.h"

#include "ambrel/core/json.h"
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


constexpr std::string_view kSignedPayloadFields[] = {"data",      "ml_dsa_signature", "ed25519_signature",
                                                     "key_id",    "signed_at",        "nonce"};
enum SignedPayloadField : std::uint32_t { kData, kMlDsaSignature, kEd25519Signature, kKeyId, kSignedAt, kNonce };
constexpr std::uint32_t kSignedPayloadRequired = ((1u << 6) - 1) & ~(1u << kEd25519Signature);

}  // namespace

// ------------------------------------------------------------------ payload

std::string SignedPayload::signed_at_text() const {
  std::string text = signed_at.to_rfc3339();
  // The JSON form ends in "Z"; the signatures cover the "+00:00" spelling.
  text.pop_back();
  return text + "+00:00";
}

Bytes SignedPayload::signable_bytes() const {
  const std::string when = signed_at_text();
  Bytes out;
  out.reserve(data.size() + nonce.size() + when.size());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), when.begin(), when.end());
  return out;
}

// ------------------------------------------------------------------ signing

SigningKeys::SigningKeys(const SecretBytes& ml_dsa_seed, const SecretBytes* ed25519_seed)
    : ml_dsa_(ml_dsa_signing_key(ml_dsa_seed)) {
  if (ed25519_seed != nullptr) ed25519_ = ed25519_signing_key(*ed25519_seed);
}

Result<Signatures, PqError> sign_message(const Signer& signer, std::span<const std::uint8_t> message) {
  const SigningKeys& keys = signer.keys;
  if (!keys.ml_dsa()) return Err(keys.ml_dsa().error());
  Signatures signatures;
  AMBREL_ASSIGN_OR_RETURN(signatures.ml_dsa, prim::ml_dsa_sign(*keys.ml_dsa(), message));
  if (!signer.hybrid) return signatures;
  if (!keys.ed25519()) return Err(PqError::signing("hybrid signer missing Ed25519 key"));
  if (!*keys.ed25519()) return Err(keys.ed25519()->error());
  AMBREL_ASSIGN_OR_RETURN(signatures.ed25519, prim::ed25519_sign(**keys.ed25519(), message));
  return signatures;
}

Result<SignedPayload, PqError> sign_payload(const Signer& signer, std::span<const std::uint8_t> data,
                                            std::string nonce, UtcTime signed_at) {
  SignedPayload payload;
  payload.data.assign(data.begin(), data.end());
  payload.key_id = std::string(signer.key_id);
  payload.signed_at = signed_at;
  payload.nonce = std::move(nonce);
  auto signatures = sign_message(signer, payload.signable_bytes());
  if (!signatures) return Err(std::move(signatures).error());
  attach(payload, std::move(*signatures));
  return payload;
}

// ------------------------------------------------------------- verification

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


bool is_sender_nonce(std::string_view nonce) {
  if (nonce.size() != 36) return false;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    const char c = nonce[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (c == '-')) return false;
    if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return nonce[14] == '4' && (nonce[19] == '8' || nonce[19] == '9' || nonce[19] == 'a' || nonce[19] == 'b');
}

Result<void, PqError> verify_payload(const VerifyingKeys& keys, const SignedPayload& payload) {
  return verify_payload_over(keys, payload, payload.signable_bytes());
}

Result<void, PqError> verify_payload_over(const VerifyingKeys& keys, const SignedPayload& payload,
                                          std::span<const std::uint8_t> message) {
  if (!is_sender_nonce(payload.nonce)) {
    return Err(PqError::verification("signed payload nonce is not a lower-case hyphenated version 4 UUID"));
  }
  auto verified =
      verify_signatures(keys, message, payload.ml_dsa_signature, payload.ed25519_signature, kPayloadTexts);
  if (!verified) return Err(std::move(verified).error().error);
  return {};
}

// --------------------------------------------------------------------- JSON

Result<SignedPayload, std::string> read_signed_payload(RecordReader& reader) {
  SignedPayload payload;
  AMBREL_ASSIGN_OR_RETURN(
      const std::uint32_t seen,
      reader.read_object("SignedPayload", kSignedPayloadFields, [&](std::size_t field) -> Result<void, std::string> {
        switch (field) {
          case kData: return into(payload.data, reader.read_bytes());
          case kMlDsaSignature: return into(payload.ml_dsa_signature, reader.read_bytes());
          case kEd25519Signature:
            if (reader.read_null()) return {};
            return into(payload.ed25519_signature, reader.read_bytes());
          case kKeyId: return into(payload.key_id, reader.read_string());
          case kSignedAt: return into(payload.signed_at, reader.read_time());
          default: return into(payload.nonce, reader.read_string());
        }
      }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, kSignedPayloadRequired, kSignedPayloadFields));
  return payload;
}

void append_signed_payload(std::string& out, const SignedPayload& payload) {
  out += "{\"data\":";
  append_byte_array(out, payload.data);
  out += ",\"ml_dsa_signature\":";
  append_byte_array(out, payload.ml_dsa_signature);
  out += ",\"ed25519_signature\":";
  if (payload.ed25519_signature) {
    append_byte_array(out, *payload.ed25519_signature);
  } else {
    out += "null";
  }
  out += ",\"key_id\":";
  json::write_string(out, payload.key_id);
  out += ",\"signed_at\":";
  json::write_string(out, payload.signed_at.to_rfc3339());
  out += ",\"nonce\":";
  json::write_string(out, payload.nonce);
  out += '}';
}

}  // namespace ambrel::pq
