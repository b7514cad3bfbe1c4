// SecureChannel: two services that hold each other's PublicKeyBundle
// exchange sealed byte strings. Sealing: ML-KEM-768 plus an ephemeral X25519
// exchange, both secrets into HKDF-SHA256, ChaCha20-Poly1305 with the
// recipient key id as associated data (EncryptedPayload JSON). The signed
// flow also signs with ML-DSA-65 and Ed25519, binds a context id and rejects
// replayed nonces (ReplayCache, in verdict.h).
//
// Thread safety: usable from several threads; only the replay cache mutates.
// The overloads taking an EncryptedPayload let a caller parse the sealed bytes
// itself and report a parse failure apart from the channel's own errors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel/pq/keys.h"
#include "ambrel/pq/replay_cache.h"
#include "ambrel/pq/signed_payload.h"

namespace ambrel::pq {

class SigningKeys;
class VerifyingKeys;

struct EncryptedPayload {
  Bytes kem_ciphertext;
  Bytes encrypted_data;  // ciphertext ‖ 16-byte tag
  Bytes nonce;
  Bytes auth_tag;        // always empty; ignored
  Bytes ephemeral_x25519_pk;  // empty for a PQ-only payload
  std::string recipient_key_id;
  std::string payload_id;

  std::string to_json() const;
  [[nodiscard]] static Result<EncryptedPayload, std::string> from_json(std::string_view text);
};

struct SignedBytes {
  SignedPayload signed_payload;
  std::string context_id;
  std::string correlation_id;

  std::string to_json() const;
  [[nodiscard]] static Result<SignedBytes, std::string> from_json(std::string_view text);
};

struct ChannelOptions {
  // When set, receive_signed refuses payloads signed more than this many
  // seconds ago or more than kMaxClockSkewSecs ahead of the clock, and the
  // replay cache forgets nonces by age instead of all at once. Absent: the
  // signing time is not checked. REQUIRES: not negative.
  std::optional<std::int64_t> max_message_age_secs;
};

class SecureChannel {
 public:
  // How far ahead of the receiver's clock a signing time may lie, when
  // message ages are checked: clocks of two hosts never agree exactly.
  static constexpr std::int64_t kMaxClockSkewSecs = 30;

  // Nothing is validated here: key problems surface in the operation that
  // uses the key. The channel is always hybrid.
  SecureChannel(const AmbrelKeyPair& local, const PublicKeyBundle& remote, ChannelOptions options = {});

  // Seals `data` for the remote key: the compact EncryptedPayload JSON.
  [[nodiscard]] Result<Bytes, PqError> send_data(std::span<const std::uint8_t> data) const;
  // Opens a payload sealed for the local key. No replay tracking. Sealed
  // bytes that are not an EncryptedPayload fail with Serialization.
  [[nodiscard]] Result<SecretBytes, PqError> receive_data(std::span<const std::uint8_t> sealed) const;
  [[nodiscard]] Result<SecretBytes, PqError> receive_data(const EncryptedPayload& payload) const;
  // Signs `data` (ML-DSA-65 and Ed25519, fresh nonce, current time), wraps it
  // with the two ids in SignedBytes and seals that.
  [[nodiscard]] Result<Bytes, PqError> send_signed(std::span<const std::uint8_t> data, std::string_view context_id,
                                                   std::string_view correlation_id) const;
  // Opens, parses, verifies the nonce's form and both signatures with the
  // remote keys, checks the payload's age (with a maximum age), records the
  // nonce (ReplayDetected when already seen), then checks the context. A
  // payload refused for its context has still used up its nonce.
  [[nodiscard]] Result<SecretBytes, PqError> receive_signed(std::span<const std::uint8_t> sealed,
                                                            std::string_view expected_context_id);
  [[nodiscard]] Result<SecretBytes, PqError> receive_signed(const EncryptedPayload& payload,
                                                            std::string_view expected_context_id);

  const std::string& local_key_id() const { return local_key_id_; }
  const std::string& remote_key_id() const { return remote_key_id_; }

 private:
  // Opens the payload and reads the SignedBytes inside.
  [[nodiscard]] Result<SignedBytes, PqError> open_signed(std::span<const std::uint8_t> sealed) const;
  [[nodiscard]] Result<SignedBytes, PqError> open_signed(const EncryptedPayload& payload) const;
  // Verifies, checks the age, records the nonce, checks the context.
  [[nodiscard]] Result<SecretBytes, PqError> accept_signed(SignedBytes signed_bytes,
                                                           std::string_view expected_context_id);

  // local signer and remote verifier: expanded and parsed once; never null
  std::shared_ptr<const SigningKeys> signing_keys_;
  std::shared_ptr<const VerifyingKeys> remote_keys_;
  // remote encryptor
  Bytes remote_ml_kem_key_;
  Bytes remote_x25519_key_;
  // local decryptor
  SecretBytes ml_kem_seed_;
  SecretBytes x25519_secret_;

  std::string local_key_id_;
  std::string remote_key_id_;
  std::optional<std::int64_t> max_message_age_secs_;
  ReplayCache replay_cache_;
};

}  // namespace ambrel::pq
