#include "ambrel/pq/channel.h"

#include <array>
#include <optional>
#include <utility>

#include "ambrel/core/json.h"
#include "ambrel/core/uuid.h"
#include "channel_internal.h"
#include "primitives.h"
#include "record_reader.h"
#include "signed_payload_internal.h"

namespace ambrel::pq {
namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view bytes_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---------------------------------------------------------------- crypto

// IKM = ML-KEM secret ‖ X25519 secret (hybrid) or the ML-KEM secret alone.
Result<SecretBytes, PqError> derive_key(const SecretBytes& kem_secret, const SecretBytes* dh_secret) {
  Bytes ikm;
  // Reserved up front so that no reallocation leaves an unwiped copy behind.
  ikm.reserve(kem_secret.size() + (dh_secret != nullptr ? dh_secret->size() : 0));
  ikm.insert(ikm.end(), kem_secret.bytes().begin(), kem_secret.bytes().end());
  if (dh_secret != nullptr) ikm.insert(ikm.end(), dh_secret->bytes().begin(), dh_secret->bytes().end());
  const SecretBytes material(std::move(ikm));
  return prim::hkdf_sha256(text_bytes(channel_internal::kHkdfSalt), material.bytes(),
                           text_bytes(channel_internal::kHkdfInfo));
}

// Sealed bytes read as an EncryptedPayload; a failure is a Serialization error.
Result<EncryptedPayload, PqError> decode_sealed(std::span<const std::uint8_t> sealed) {
  auto payload = EncryptedPayload::from_json(bytes_text(sealed));
  if (!payload) return Err(PqError::serialization(std::move(payload).error()));
  return std::move(payload).value();
}

}  // namespace

// ------------------------------------------------------------ JSON forms

std::string EncryptedPayload::to_json() const {
  std::string out;
  // Each byte takes at most four characters ("255,").
  out.reserve(160 + recipient_key_id.size() + payload_id.size() +
              4 * (kem_ciphertext.size() + encrypted_data.size() + nonce.size() + auth_tag.size() +
                   ephemeral_x25519_pk.size()));
  out += "{\"kem_ciphertext\":";
  append_byte_array(out, kem_ciphertext);
  out += ",\"encrypted_data\":";
  append_byte_array(out, encrypted_data);
  out += ",\"nonce\":";
  append_byte_array(out, nonce);
  out += ",\"auth_tag\":";
  append_byte_array(out, auth_tag);
  out += ",\"ephemeral_x25519_pk\":";
  append_byte_array(out, ephemeral_x25519_pk);
  out += ",\"recipient_key_id\":";
  json::write_string(out, recipient_key_id);
  out += ",\"payload_id\":";
  json::write_string(out, payload_id);
  out += '}';
  return out;
}

namespace {

constexpr std::string_view kEncryptedPayloadFields[] = {
    "kem_ciphertext", "encrypted_data", "nonce", "auth_tag", "ephemeral_x25519_pk", "recipient_key_id", "payload_id"};
enum EncryptedPayloadField : std::uint32_t {
  kKemCiphertext,
  kEncryptedData,
  kAeadNonce,
  kAuthTag,
  kEphemeralKey,
  kRecipientKeyId,
  kPayloadId
};

constexpr std::string_view kSignedBytesFields[] = {"signed_payload", "context_id", "correlation_id"};
enum SignedBytesField : std::uint32_t { kSignedPayload, kContextId, kCorrelationId };

}  // namespace

Result<EncryptedPayload, std::string> EncryptedPayload::from_json(std::string_view text) {
  RecordReader reader(text);
  EncryptedPayload payload;
  AMBREL_ASSIGN_OR_RETURN(
      const std::uint32_t seen,
      reader.read_object("EncryptedPayload", kEncryptedPayloadFields, [&](std::size_t field) -> Result<void, std::string> {
        switch (field) {
          case kKemCiphertext: return into(payload.kem_ciphertext, reader.read_bytes());
          case kEncryptedData: return into(payload.encrypted_data, reader.read_bytes());
          case kAeadNonce: return into(payload.nonce, reader.read_bytes());
          case kAuthTag: return into(payload.auth_tag, reader.read_bytes());
          case kEphemeralKey: return into(payload.ephemeral_x25519_pk, reader.read_bytes());
          case kRecipientKeyId: return into(payload.recipient_key_id, reader.read_string());
          default: return into(payload.payload_id, reader.read_string());
        }
      }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, (1u << 7) - 1, kEncryptedPayloadFields));
  AMBREL_RETURN_IF_ERROR(reader.finish());
  return payload;
}

std::string SignedBytes::to_json() const {
  std::string out;
  out.reserve(256 + context_id.size() + correlation_id.size() + signed_payload.key_id.size() +
              4 * (signed_payload.data.size() + signed_payload.ml_dsa_signature.size() + prim::kEd25519Signature));
  out += "{\"signed_payload\":";
  append_signed_payload(out, signed_payload);
  out += ",\"context_id\":";
  json::write_string(out, context_id);
  out += ",\"correlation_id\":";
  json::write_string(out, correlation_id);
  out += '}';
  return out;
}

Result<SignedBytes, std::string> SignedBytes::from_json(std::string_view text) {
  RecordReader reader(text);
  SignedBytes bytes;
  AMBREL_ASSIGN_OR_RETURN(
      const std::uint32_t seen,
      reader.read_object("SignedBytes", kSignedBytesFields, [&](std::size_t field) -> Result<void, std::string> {
        switch (field) {
          case kSignedPayload: return into(bytes.signed_payload, read_signed_payload(reader));
          case kContextId: return into(bytes.context_id, reader.read_string());
          default: return into(bytes.correlation_id, reader.read_string());
        }
      }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, (1u << 3) - 1, kSignedBytesFields));
  AMBREL_RETURN_IF_ERROR(reader.finish());
  return bytes;
}

// ------------------------------------------------- sealing and signatures

namespace channel_internal {

Result<EncryptedPayload, PqError> seal(const Encryptor& to, std::span<const std::uint8_t> plaintext) {
  if (to.ml_kem_encapsulation_key.size() != prim::kMlKemEncapsulationKey) {
    return Err(PqError::key_generation("invalid ML-KEM EK bytes: " + std::string(prim::kSliceError)));
  }
  const auto encapsulation_key = to.ml_kem_encapsulation_key.first<prim::kMlKemEncapsulationKey>();
  auto kem = prim::ml_kem_encapsulate(encapsulation_key);
  if (!kem) {
    if (kem.error().kind == PqError::Kind::kKeyGeneration) {
      return Err(PqError::key_generation("ML-KEM EK init: InvalidKey"));
    }
    return Err(std::move(kem).error());
  }

  EncryptedPayload payload;
  std::optional<SecretBytes> dh_secret;
  if (to.x25519_public_key != nullptr) {
    const Bytes& peer = *to.x25519_public_key;
    if (peer.size() != prim::kX25519Key) {
      return Err(PqError::decryption("X25519 public key must be 32 bytes, got " + std::to_string(peer.size())));
    }
    AMBREL_ASSIGN_OR_RETURN(
        prim::EphemeralAgreement agreement,
        prim::x25519_ephemeral_agreement(std::span<const std::uint8_t, prim::kX25519Key>(peer.data(), prim::kX25519Key)));
    payload.ephemeral_x25519_pk = std::move(agreement.public_key);
    dh_secret = std::move(agreement.shared);
  }
  AMBREL_ASSIGN_OR_RETURN(const SecretBytes key, derive_key(kem->secret, dh_secret ? &*dh_secret : nullptr));

  const SecretBytes nonce = prim::random_bytes(prim::kAeadNonce);
  auto sealed = prim::aead_seal(std::span<const std::uint8_t, prim::kAeadKey>(key.data(), prim::kAeadKey),
                                std::span<const std::uint8_t, prim::kAeadNonce>(nonce.data(), prim::kAeadNonce),
                                text_bytes(to.recipient_key_id), plaintext);
  if (!sealed) return Err(PqError::encryption("AEAD encrypt: " + sealed.error().message));

  payload.kem_ciphertext = std::move(kem->ciphertext);
  payload.encrypted_data = std::move(*sealed);
  payload.nonce = nonce.bytes();
  payload.recipient_key_id = std::string(to.recipient_key_id);
  payload.payload_id = Uuid::new_v4().to_string();
  return payload;
}

Result<SecretBytes, PqError> open(const Decryptor& self, const EncryptedPayload& payload) {
  if (payload.recipient_key_id != self.key_id) {
    return Err(PqError::decryption("recipient key id mismatch: payload targeted '" + payload.recipient_key_id +
                                   "', decryptor holds '" + std::string(self.key_id) + "'"));
  }
  if (self.ml_kem_seed.size() != prim::kMlKemSeed) {
    return Err(PqError::key_generation("invalid ML-KEM DK seed: " + std::string(prim::kSliceError)));
  }
  if (payload.kem_ciphertext.size() != prim::kMlKemCiphertext) {
    return Err(PqError::decryption("ML-KEM ciphertext size: " + std::string(prim::kSliceError)));
  }
  // Implicit rejection: a forged ciphertext yields a wrong secret, and the
  // AEAD step below refuses it.
  AMBREL_ASSIGN_OR_RETURN(
      const SecretBytes kem_secret,
      prim::ml_kem_decapsulate(std::span<const std::uint8_t, prim::kMlKemSeed>(self.ml_kem_seed.data(), prim::kMlKemSeed),
                               std::span<const std::uint8_t, prim::kMlKemCiphertext>(payload.kem_ciphertext.data(),
                                                                                     prim::kMlKemCiphertext)));

  // An empty ephemeral key marks a PQ-only payload.
  std::optional<SecretBytes> dh_secret;
  if (!payload.ephemeral_x25519_pk.empty()) {
    if (self.x25519_secret == nullptr) {
      return Err(PqError::decryption("payload uses hybrid mode but decryptor has no X25519 key"));
    }
    const SecretBytes& secret = *self.x25519_secret;
    if (secret.size() != prim::kX25519Key) {
      return Err(PqError::decryption("X25519 secret key must be 32 bytes, got " + std::to_string(secret.size())));
    }
    const Bytes& ephemeral = payload.ephemeral_x25519_pk;
    if (ephemeral.size() != prim::kX25519Key) {
      return Err(PqError::decryption("X25519 public key must be 32 bytes, got " + std::to_string(ephemeral.size())));
    }
    AMBREL_ASSIGN_OR_RETURN(
        dh_secret,
        prim::x25519_shared(std::span<const std::uint8_t, prim::kX25519Key>(secret.data(), prim::kX25519Key),
                            std::span<const std::uint8_t, prim::kX25519Key>(ephemeral.data(), prim::kX25519Key)));
  }
  AMBREL_ASSIGN_OR_RETURN(const SecretBytes key, derive_key(kem_secret, dh_secret ? &*dh_secret : nullptr));
  if (payload.nonce.size() != prim::kAeadNonce) {
    return Err(PqError::decryption("nonce must be 12 bytes, got " + std::to_string(payload.nonce.size())));
  }

  // aead_open authenticates before it hands out any plaintext. OpenSSL names
  // no cause for a bad tag; the primitive describes it as "authentication
  // tag mismatch", so that is the text after "AEAD decrypt: ".
  auto plaintext = prim::aead_open(
      std::span<const std::uint8_t, prim::kAeadKey>(key.data(), prim::kAeadKey),
      std::span<const std::uint8_t, prim::kAeadNonce>(payload.nonce.data(), prim::kAeadNonce),
      text_bytes(payload.recipient_key_id), payload.encrypted_data);
  if (!plaintext) return Err(PqError::decryption("AEAD decrypt: " + plaintext.error()));
  return std::move(*plaintext);
}

}  // namespace channel_internal

// ------------------------------------------------------------- the channel

SecureChannel::SecureChannel(const AmbrelKeyPair& local, const PublicKeyBundle& remote, ChannelOptions options)
    : signing_keys_(std::make_shared<const SigningKeys>(local.ml_dsa_signing_key(), &local.ed25519_signing_key())),
      remote_keys_(std::make_shared<const VerifyingKeys>(verifying_keys(remote, true))),
      remote_ml_kem_key_(remote.ml_kem_encapsulation_key),
      remote_x25519_key_(remote.x25519_public_key),
      ml_kem_seed_(local.ml_kem_decapsulation_key()),
      x25519_secret_(local.x25519_secret_key()),
      local_key_id_(local.id()),
      remote_key_id_(remote.id),
      max_message_age_secs_(options.max_message_age_secs),
      replay_cache_(ReplayCache::kDefaultMaxTrackedNonces, options.max_message_age_secs) {}

Result<Bytes, PqError> SecureChannel::send_data(std::span<const std::uint8_t> data) const {
  AMBREL_ASSIGN_OR_RETURN(const EncryptedPayload payload,
                          channel_internal::seal({remote_ml_kem_key_, remote_key_id_, &remote_x25519_key_}, data));
  const std::string text = payload.to_json();
  return Bytes(text.begin(), text.end());
}

Result<SecretBytes, PqError> SecureChannel::receive_data(std::span<const std::uint8_t> sealed) const {
  AMBREL_ASSIGN_OR_RETURN(const EncryptedPayload payload, decode_sealed(sealed));
  return receive_data(payload);
}

Result<SecretBytes, PqError> SecureChannel::receive_data(const EncryptedPayload& payload) const {
  return channel_internal::open({ml_kem_seed_, local_key_id_, &x25519_secret_}, payload);
}

Result<Bytes, PqError> SecureChannel::send_signed(std::span<const std::uint8_t> data, std::string_view context_id,
                                                  std::string_view correlation_id) const {
  SignedBytes signed_bytes;
  AMBREL_ASSIGN_OR_RETURN(signed_bytes.signed_payload,
                          sign_payload({*signing_keys_, local_key_id_, true}, data, Uuid::new_v4().to_string(),
                                       UtcTime::now()));
  signed_bytes.context_id = std::string(context_id);
  signed_bytes.correlation_id = std::string(correlation_id);
  const std::string text = signed_bytes.to_json();
  return send_data(text_bytes(text));
}

Result<SecretBytes, PqError> SecureChannel::receive_signed(std::span<const std::uint8_t> sealed,
                                                           std::string_view expected_context_id) {
  AMBREL_ASSIGN_OR_RETURN(SignedBytes signed_bytes, open_signed(sealed));
  return accept_signed(std::move(signed_bytes), expected_context_id);
}

Result<SecretBytes, PqError> SecureChannel::receive_signed(const EncryptedPayload& payload,
                                                           std::string_view expected_context_id) {
  AMBREL_ASSIGN_OR_RETURN(SignedBytes signed_bytes, open_signed(payload));
  return accept_signed(std::move(signed_bytes), expected_context_id);
}

// The sealed payload (here) and its plaintext (below) are released before
// the signatures are checked: ML-DSA verification allocates a 60 KB working
// area, which can then reuse their memory instead of growing the heap (in a
// test loop, that took about two fresh page faults per call, several
// microseconds each on a virtual machine).
Result<SignedBytes, PqError> SecureChannel::open_signed(std::span<const std::uint8_t> sealed) const {
  AMBREL_ASSIGN_OR_RETURN(const EncryptedPayload payload, decode_sealed(sealed));
  return open_signed(payload);
}

Result<SignedBytes, PqError> SecureChannel::open_signed(const EncryptedPayload& payload) const {
  AMBREL_ASSIGN_OR_RETURN(const SecretBytes plaintext, receive_data(payload));
  auto parsed = SignedBytes::from_json(bytes_text(plaintext.bytes()));
  if (!parsed) return Err(PqError::serialization(std::move(parsed).error()));
  return std::move(parsed).value();
}

Result<SecretBytes, PqError> SecureChannel::accept_signed(SignedBytes signed_bytes,
                                                          std::string_view expected_context_id) {
  const SignedPayload& payload = signed_bytes.signed_payload;
  AMBREL_RETURN_IF_ERROR(verify_payload(*remote_keys_, payload));
  const UtcTime now = UtcTime::now();
  if (max_message_age_secs_) {
    const std::optional<UtcTime> oldest = now.plus_seconds(-*max_message_age_secs_);
    if (oldest && payload.signed_at < *oldest) {
      return Err(PqError::verification("signed payload is older than " + std::to_string(*max_message_age_secs_) +
                                       " seconds"));
    }
    const std::optional<UtcTime> latest = now.plus_seconds(kMaxClockSkewSecs);
    if (latest && payload.signed_at > *latest) {
      return Err(PqError::verification("signed payload is dated more than " + std::to_string(kMaxClockSkewSecs) +
                                       " seconds ahead of the clock"));
    }
  }
  // Only after the signatures hold, so a forgery cannot burn a nonce; and
  // before the context check, so a payload refused for its context is spent.
  AMBREL_RETURN_IF_ERROR(replay_cache_.check_and_insert(payload.nonce, payload.signed_at, now));
  if (signed_bytes.context_id != expected_context_id) {
    return Err(PqError::verification("signed payload context is '" + signed_bytes.context_id + "', expected '" +
                                     std::string(expected_context_id) + "'"));
  }
  return SecretBytes(std::move(signed_bytes.signed_payload.data));
}

}  // namespace ambrel::pq
