// The secure channel's building blocks, below SecureChannel: sealing and
// opening an EncryptedPayload, signing and verifying a SignedPayload. A
// channel always runs them in hybrid mode; the PQ-only paths (no X25519 key
// on the encryptor or decryptor, an unsigned Ed25519 half) are reachable only
// from here, and the tests use them to build payloads the channel would never
// produce.
//
// The structs are views: they borrow the keys of their owner, which must
// outlive the call. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ambrel/core/result.h"
#include "ambrel/core/time.h"
#include "ambrel/pq/channel.h"
#include "ambrel/pq/keys.h"
#include "record_reader.h"
#include "signatures.h"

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

struct Signer {
  const SigningKeys& keys;
  std::string_view key_id;
  bool hybrid = true;
};

using Verifier = VerifyingKeys;

[[nodiscard]] Result<EncryptedPayload, PqError> seal(const Encryptor& to, std::span<const std::uint8_t> plaintext);
// Checks the recipient, derives the key, then authenticates before returning
// any plaintext.
[[nodiscard]] Result<SecretBytes, PqError> open(const Decryptor& self, const EncryptedPayload& payload);

// Deterministic: the nonce and the time stamp are given.
[[nodiscard]] Result<SignedPayload, PqError> sign(const Signer& signer, std::span<const std::uint8_t> data,
                                                  std::string nonce, UtcTime signed_at);
// Checks the nonce's form (a lower-case hyphenated UUID v4, which makes the
// split between data and nonce in the signable bytes unique), then the
// signatures. Audit entries are checked the same way.
[[nodiscard]] Result<void, PqError> verify(const Verifier& verifier, const SignedPayload& payload);

// The SignedPayload JSON record, read at the reader's cursor or appended.
[[nodiscard]] Result<SignedPayload, std::string> read_signed_payload(RecordReader& reader);
void append_signed_payload(std::string& out, const SignedPayload& payload);

}  // namespace ambrel::pq::channel_internal
