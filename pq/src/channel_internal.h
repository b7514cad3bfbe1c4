// The secure channel's building blocks, below SecureChannel: sealing and
// opening an EncryptedPayload (signing and verifying a SignedPayload is in
// signed_payload_internal.h). A channel always runs them in hybrid mode; the
// PQ-only paths (no X25519 key on the encryptor or decryptor) are reachable
// only from here, and the tests use them to build payloads the channel would
// never produce.
//
// The structs are views: they borrow the key bytes of their owner, which must
// outlive the call. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ambrel/core/result.h"
#include "ambrel/pq/channel.h"
#include "ambrel/pq/keys.h"

namespace ambrel::pq::channel_internal {

// The HKDF-SHA256 labels of the payload key: salt 17 ASCII bytes, info 24.
// They are part of the wire format: every node that must open another's
// payloads uses the same two texts, so they never change within version 1.
inline constexpr std::string_view kHkdfSalt = "ambrel-channel-v1";
inline constexpr std::string_view kHkdfInfo = "ambrel-hybrid-kem-aead-1";
static_assert(kHkdfSalt.size() == 17);
static_assert(kHkdfInfo.size() == 24);

// The peer's side of sealing.
struct Encryptor {
  std::span<const std::uint8_t> ml_kem_encapsulation_key;
  std::string_view recipient_key_id;
  const Bytes* x25519_public_key = nullptr;  // nullptr: PQ-only payloads
};

// Our side of opening.
struct Decryptor {
  const SecretBytes& ml_kem_seed;
  std::string_view key_id;
  const SecretBytes* x25519_secret = nullptr;  // nullptr: PQ-only payloads only
};

[[nodiscard]] Result<EncryptedPayload, PqError> seal(const Encryptor& to, std::span<const std::uint8_t> plaintext);
// Checks the recipient, derives the key, then authenticates before returning
// any plaintext.
[[nodiscard]] Result<SecretBytes, PqError> open(const Decryptor& self, const EncryptedPayload& payload);

}  // namespace ambrel::pq::channel_internal
