#include "ambrel/pq/token.h"

#include <span>

#include "record_reader.h"
#include "signed_payload_internal.h"

namespace ambrel::pq {
namespace {

constexpr std::string_view kEnvelopeFields[] = {"key_id", "algorithm", "ml_dsa_signature", "ed25519_signature"};
enum EnvelopeField : std::uint32_t { kKeyId, kAlgorithm, kMlDsaSignature, kEd25519Signature };
constexpr std::uint32_t kEnvelopeRequired = (1u << kKeyId) | (1u << kAlgorithm) | (1u << kMlDsaSignature);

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
  RecordReader reader(text);
  SignedTokenEnvelope envelope;
  AMBREL_ASSIGN_OR_RETURN(
      const std::uint32_t seen,
      reader.read_object("SignedTokenEnvelope", kEnvelopeFields, [&](std::size_t field) -> Result<void, std::string> {
        switch (field) {
          case kKeyId: return into(envelope.key_id, reader.read_string());
          case kAlgorithm: return into(envelope.algorithm, reader.read_string());
          case kMlDsaSignature: return into(envelope.ml_dsa_signature, reader.read_bytes());
          default:
            if (reader.read_null()) return {};
            return into(envelope.ed25519_signature, reader.read_bytes());
        }
      }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, kEnvelopeRequired, kEnvelopeFields));
  AMBREL_RETURN_IF_ERROR(reader.finish());
  return envelope;
}

// ------------------------------------------------------------------ signer

PqTokenSigner::PqTokenSigner(const SecretBytes& ml_dsa_seed, const Bytes& ml_dsa_verifying_key,
                             const SecretBytes* ed25519_seed, const Bytes* ed25519_verifying_key, std::string key_id,
                             bool hybrid)
    : signing_keys_(std::make_shared<const SigningKeys>(ml_dsa_seed, ed25519_seed)),
      verifying_keys_(std::make_shared<const VerifyingKeys>(ml_dsa_verifying_key, ed25519_verifying_key, hybrid)),
      key_id_(std::move(key_id)),
      hybrid_(hybrid) {}

PqTokenSigner PqTokenSigner::pq_only(SecretBytes ml_dsa_seed, Bytes ml_dsa_verifying_key, std::string key_id) {
  return PqTokenSigner(ml_dsa_seed, ml_dsa_verifying_key, nullptr, nullptr, std::move(key_id), false);
}

PqTokenSigner PqTokenSigner::hybrid(SecretBytes ml_dsa_seed, Bytes ml_dsa_verifying_key, SecretBytes ed25519_seed,
                                    Bytes ed25519_verifying_key, std::string key_id) {
  return PqTokenSigner(ml_dsa_seed, ml_dsa_verifying_key, &ed25519_seed, &ed25519_verifying_key, std::move(key_id),
                       true);
}

PqTokenSigner PqTokenSigner::from_keypair(const AmbrelKeyPair& pair, bool hybrid,
                                          std::optional<std::string> key_id) {
  std::string id = key_id ? std::move(*key_id) : pair.id();
  return PqTokenSigner(pair.ml_dsa_signing_key(), pair.ml_dsa_verifying_key(),
                       hybrid ? &pair.ed25519_signing_key() : nullptr,
                       hybrid ? &pair.ed25519_verifying_key() : nullptr, std::move(id), hybrid);
}

Result<std::vector<std::uint8_t>, GateError> PqTokenSigner::sign(const PermitToken& token) const {
  auto signatures = sign_message({*signing_keys_, key_id_, hybrid_}, token.canonical_bytes());
  if (!signatures) return Err(as_gate_error(signatures.error()));
  const SignedTokenEnvelope envelope{key_id_, std::string(hybrid_ ? kAlgorithmHybrid : kAlgorithmPqOnly),
                                     std::move(signatures->ml_dsa), std::move(signatures->ed25519)};
  const std::string text = envelope.to_json();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<void, GateError> PqTokenSigner::verify(const PermitToken& token,
                                              const std::vector<std::uint8_t>& signature) const {
  auto envelope = SignedTokenEnvelope::from_json(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  if (!envelope) return Err(GateError::serialization("token envelope parse: " + envelope.error()));

  if (auto allowed = check_algorithm(hybrid_, envelope->algorithm); !allowed) {
    return Err(GateError::serialization(std::move(allowed).error()));
  }
  const std::vector<std::uint8_t> message = token.canonical_bytes();
  auto verified = verify_signatures(*verifying_keys_, message, envelope->ml_dsa_signature,
                                    envelope->ed25519_signature, kTokenTexts);
  if (!verified) {
    // A missing Ed25519 signature is a fault of the envelope, not of a primitive.
    if (verified.error().stage == SignatureFailure::Stage::kEd25519Missing) {
      return Err(GateError::serialization(verified.error().error.message));
    }
    return Err(as_gate_error(verified.error().error));
  }
  return {};
}

}  // namespace ambrel::pq
