#include "ambrel/pq/token.h"

#include <array>
#include <span>

#include "primitives.h"

namespace ambrel::pq {
namespace {

constexpr std::array<std::string_view, 4> kEnvelopeFields = {"key_id", "algorithm", "ml_dsa_signature",
                                                              "ed25519_signature"};

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

Result<std::string, std::string> read_string(const json::Value& value) {
  if (value.kind() != json::Value::Kind::kString) {
    return Err("invalid type: " + json::describe(value) + ", expected a string");
  }
  return value.as_string();
}

GateError as_gate_error(const PqError& error) { return GateError::serialization(error.to_string()); }

}  // namespace

// ---------------------------------------------------------------- envelope

std::string SignedTokenEnvelope::to_json() const {
  std::string out;
  // Each signature byte takes at most four characters ("255,").
  out.reserve(96 + key_id.size() + 4 * ml_dsa_signature.size() +
              (ed25519_signature ? 4 * ed25519_signature->size() : 0));
  out += "{\"key_id\":";
  json::write_string(out, key_id);
  out += ",\"algorithm\":";
  json::write_string(out, algorithm);
  out += ",\"ml_dsa_signature\":";
  append_byte_array(out, ml_dsa_signature);
  if (ed25519_signature) {
    out += ",\"ed25519_signature\":";
    append_byte_array(out, *ed25519_signature);
  }
  out += '}';
  return out;
}

Result<SignedTokenEnvelope, std::string> SignedTokenEnvelope::from_json(std::string_view text) {
  AMBREL_ASSIGN_OR_RETURN(const json::Value root, json::parse(text, {.byte_arrays = true}));
  if (root.kind() != json::Value::Kind::kObject) {
    return Err("invalid type: " + json::describe(root) + ", expected struct SignedTokenEnvelope");
  }
  // The JSON reader already rejects a member given twice.
  SignedTokenEnvelope envelope;
  bool seen[3] = {false, false, false};
  for (const auto& [key, value] : root.as_object()) {
    if (key == kEnvelopeFields[0]) {
      AMBREL_ASSIGN_OR_RETURN(envelope.key_id, read_string(value));
      seen[0] = true;
    } else if (key == kEnvelopeFields[1]) {
      AMBREL_ASSIGN_OR_RETURN(envelope.algorithm, read_string(value));
      seen[1] = true;
    } else if (key == kEnvelopeFields[2]) {
      AMBREL_ASSIGN_OR_RETURN(envelope.ml_dsa_signature, bytes_from_json(value));
      seen[2] = true;
    } else if (key == kEnvelopeFields[3] && !value.is_null()) {
      AMBREL_ASSIGN_OR_RETURN(envelope.ed25519_signature, bytes_from_json(value));
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return Err(missing_field(kEnvelopeFields[i]));
  }
  return envelope;
}

// ----------------------------------------------------------- verification

Result<void, PqError> verify_ml_dsa(const Bytes& verifying_key, std::span<const std::uint8_t> message,
                                    const Bytes& signature) {
  if (verifying_key.size() != prim::kMlDsaVerifyingKey) {
    return Err(PqError::key_generation("invalid ML-DSA VK bytes: could not convert slice to array"));
  }
  if (signature.size() != prim::kMlDsaSignature) {
    return Err(PqError::verification("ML-DSA sig encoding: could not convert slice to array"));
  }
  const std::span<const std::uint8_t, prim::kMlDsaSignature> sig(signature.data(), prim::kMlDsaSignature);
  if (!prim::ml_dsa_signature_decodes(sig)) return Err(PqError::verification("ML-DSA signature decode failed"));
  AMBREL_ASSIGN_OR_RETURN(
      const bool valid,
      prim::ml_dsa_verify(std::span<const std::uint8_t, prim::kMlDsaVerifyingKey>(verifying_key.data(),
                                                                                 prim::kMlDsaVerifyingKey),
                          message, sig));
  if (!valid) return Err(PqError::verification("ML-DSA-65: signature error"));
  return {};
}

Result<void, PqError> verify_ed25519(const std::optional<Bytes>& verifying_key,
                                     std::span<const std::uint8_t> message, const Bytes& signature) {
  if (!verifying_key) return Err(PqError::verification("hybrid verifier missing Ed25519 key"));
  if (verifying_key->size() != prim::kEd25519PublicKey) {
    return Err(PqError::verification("Ed25519 VK must be 32 bytes, got " + std::to_string(verifying_key->size())));
  }
  const std::span<const std::uint8_t, prim::kEd25519PublicKey> key(verifying_key->data(),
                                                                   prim::kEd25519PublicKey);
  switch (prim::ed25519_check(key, message, signature)) {
    case prim::Ed25519Check::kValid: return {};
    case prim::Ed25519Check::kKeyNotAPoint:
      return Err(PqError::verification("Ed25519 VK: signature error: Cannot decompress Edwards point"));
    case prim::Ed25519Check::kSignatureLength:
      return Err(PqError::verification("Ed25519 sig must be 64 bytes, got " + std::to_string(signature.size())));
    case prim::Ed25519Check::kSignatureInvalid: break;
  }
  const std::span<const std::uint8_t, prim::kEd25519Signature> sig(signature.data(), prim::kEd25519Signature);
  return Err(PqError::verification("Ed25519: signature error: " + std::string(prim::ed25519_failure_cause(sig))));
}

// ------------------------------------------------------------------ signer

PqTokenSigner PqTokenSigner::pq_only(SecretBytes ml_dsa_seed, Bytes ml_dsa_verifying_key, std::string key_id) {
  PqTokenSigner signer;
  signer.ml_dsa_signing_key_ = std::move(ml_dsa_seed);
  signer.ml_dsa_verifying_key_ = std::move(ml_dsa_verifying_key);
  signer.key_id_ = std::move(key_id);
  return signer;
}

PqTokenSigner PqTokenSigner::hybrid(SecretBytes ml_dsa_seed, Bytes ml_dsa_verifying_key, SecretBytes ed25519_seed,
                                    Bytes ed25519_verifying_key, std::string key_id) {
  PqTokenSigner signer = pq_only(std::move(ml_dsa_seed), std::move(ml_dsa_verifying_key), std::move(key_id));
  signer.ed25519_signing_key_ = std::move(ed25519_seed);
  signer.ed25519_verifying_key_ = std::move(ed25519_verifying_key);
  signer.hybrid_ = true;
  return signer;
}

PqTokenSigner PqTokenSigner::from_keypair(const AmbrelKeyPair& pair, bool hybrid,
                                          std::optional<std::string> key_id) {
  std::string id = key_id ? std::move(*key_id) : pair.id();
  if (hybrid) {
    return PqTokenSigner::hybrid(pair.ml_dsa_signing_key(), pair.ml_dsa_verifying_key(),
                                 pair.ed25519_signing_key(), pair.ed25519_verifying_key(), std::move(id));
  }
  return pq_only(pair.ml_dsa_signing_key(), pair.ml_dsa_verifying_key(), std::move(id));
}

Result<std::vector<std::uint8_t>, GateError> PqTokenSigner::sign(const PermitToken& token) const {
  const std::vector<std::uint8_t> message = token.canonical_bytes();
  if (ml_dsa_signing_key_.size() != prim::kMlDsaSeed) {
    return Err(as_gate_error(
        PqError::key_generation("ML-DSA seed must be 32 bytes, got " + std::to_string(ml_dsa_signing_key_.size()))));
  }
  auto ml_dsa = prim::ml_dsa_sign(
      std::span<const std::uint8_t, prim::kMlDsaSeed>(ml_dsa_signing_key_.data(), prim::kMlDsaSeed), message);
  if (!ml_dsa) return Err(as_gate_error(ml_dsa.error()));

  SignedTokenEnvelope envelope{key_id_, std::string(hybrid_ ? kAlgorithmHybrid : kAlgorithmPqOnly),
                               std::move(*ml_dsa), std::nullopt};
  if (hybrid_) {
    if (!ed25519_signing_key_) return Err(as_gate_error(PqError::signing("hybrid signer missing Ed25519 key")));
    if (ed25519_signing_key_->size() != prim::kEd25519Seed) {
      return Err(as_gate_error(
          PqError::signing("Ed25519 seed must be 32 bytes, got " + std::to_string(ed25519_signing_key_->size()))));
    }
    auto ed25519 = prim::ed25519_sign(
        std::span<const std::uint8_t, prim::kEd25519Seed>(ed25519_signing_key_->data(), prim::kEd25519Seed),
        message);
    if (!ed25519) return Err(as_gate_error(ed25519.error()));
    envelope.ed25519_signature = std::move(*ed25519);
  }
  const std::string text = envelope.to_json();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<void, GateError> PqTokenSigner::verify(const PermitToken& token,
                                              const std::vector<std::uint8_t>& signature) const {
  auto envelope = SignedTokenEnvelope::from_json(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  if (!envelope) return Err(GateError::serialization("token envelope parse: " + envelope.error()));

  if (hybrid_ && envelope->algorithm != kAlgorithmHybrid) {
    return Err(
        GateError::serialization("hybrid verifier rejects non-hybrid algorithm '" + envelope->algorithm + "'"));
  }
  if (!hybrid_ && envelope->algorithm != kAlgorithmPqOnly) {
    return Err(GateError::serialization("PQ-only verifier expected '" + std::string(kAlgorithmPqOnly) +
                                        "', got '" + envelope->algorithm + "'"));
  }

  const std::vector<std::uint8_t> message = token.canonical_bytes();
  if (auto checked = verify_ml_dsa(ml_dsa_verifying_key_, message, envelope->ml_dsa_signature); !checked) {
    return Err(as_gate_error(checked.error()));
  }
  if (!hybrid_) return {};  // a stray Ed25519 signature is ignored

  if (!envelope->ed25519_signature) {
    return Err(GateError::serialization("hybrid envelope missing Ed25519 signature"));
  }
  if (auto checked = verify_ed25519(ed25519_verifying_key_, message, *envelope->ed25519_signature); !checked) {
    return Err(as_gate_error(checked.error()));
  }
  return {};
}

}  // namespace ambrel::pq
