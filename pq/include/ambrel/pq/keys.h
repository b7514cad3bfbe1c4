// Key material: AmbrelKeyPair (ML-DSA-65, ML-KEM-768, Ed25519 and X25519,
// secrets kept as seeds), its public half PublicKeyBundle, their "AMSK" /
// "AMPB" blobs, the bundle JSON and the owner-only key file.
//
// Thread safety: key pairs and bundles are immutable values, free to share.
// Secret fields are wiped (contents and spare capacity) on destruction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/result.h"
#include "ambrel/core/time.h"
#include "ambrel/pq/error.h"
#include "ambrel/pq/secret_bytes.h"

namespace ambrel::pq {

struct PublicKeyBundle {
  std::string id;
  Bytes ml_dsa_verifying_key;      // 1952 bytes when well formed
  Bytes ml_kem_encapsulation_key;  // 1184
  Bytes ed25519_verifying_key;     // 32
  Bytes x25519_public_key;         // 32
  UtcTime created_at;
  std::optional<UtcTime> expires_at;

  // "AMPB", version 1, then the bundle JSON.
  Bytes to_bytes() const;
  [[nodiscard]] static Result<PublicKeyBundle, PqError> from_bytes(std::span<const std::uint8_t> blob);
  // Compact JSON, members in field order, expires_at null when absent.
  std::string to_json() const;
  [[nodiscard]] static Result<PublicKeyBundle, PqError> from_json(std::string_view text);

  friend bool operator==(const PublicKeyBundle&, const PublicKeyBundle&) = default;
};

class AmbrelKeyPair {
 public:
  static constexpr std::size_t kMlDsaSeedSize = 32;
  static constexpr std::size_t kMlKemSeedSize = 64;

  // Fresh keys from the CSPRNG, no expiry.
  static AmbrelKeyPair generate();
  // expires_at = created_at + seconds; fails when that is not representable.
  [[nodiscard]] static Result<AmbrelKeyPair, PqError> generate_with_expiry(std::int64_t seconds);
  // Derives the public keys from given seeds (known-answer tests, and the
  // building block of generate). Fails with KeyGeneration on bad lengths.
  [[nodiscard]] static Result<AmbrelKeyPair, PqError> from_seeds(
      std::string id, const SecretBytes& ml_dsa_seed, const SecretBytes& ml_kem_seed,
      const SecretBytes& ed25519_seed, const SecretBytes& x25519_secret, UtcTime created_at,
      std::optional<UtcTime> expires_at);

  PublicKeyBundle public_keys() const;
  // expires_at present and strictly earlier than now.
  bool is_expired(UtcTime now = UtcTime::now()) const;

  // "AMSK", version 1, then the SecretKeyPairWire JSON.
  SecretBytes to_secret_bytes() const;
  [[nodiscard]] static Result<AmbrelKeyPair, PqError> from_secret_bytes(std::span<const std::uint8_t> blob);

  // Owner-only key file, replaced atomically: the blob goes to a new file
  // beside `path` (removed on failure), fsynced and renamed over `path`. Its
  // mode is 0600, or an existing regular file's mode minus the group/other
  // bits; a symlink at `path` is replaced, never followed.
  [[nodiscard]] Result<void, PqError> save_to_file(const std::string& path) const;
  // Refuses files above 1 MiB unread (a key file is about 15 KB).
  [[nodiscard]] static Result<AmbrelKeyPair, PqError> load_from_file(const std::string& path);

  const std::string& id() const { return id_; }
  const SecretBytes& ml_dsa_signing_key() const { return ml_dsa_signing_key_; }
  const Bytes& ml_dsa_verifying_key() const { return ml_dsa_verifying_key_; }
  const SecretBytes& ml_kem_decapsulation_key() const { return ml_kem_decapsulation_key_; }
  const Bytes& ml_kem_encapsulation_key() const { return ml_kem_encapsulation_key_; }
  const SecretBytes& ed25519_signing_key() const { return ed25519_signing_key_; }
  const Bytes& ed25519_verifying_key() const { return ed25519_verifying_key_; }
  const SecretBytes& x25519_secret_key() const { return x25519_secret_key_; }
  const Bytes& x25519_public_key() const { return x25519_public_key_; }
  UtcTime created_at() const { return created_at_; }
  const std::optional<UtcTime>& expires_at() const { return expires_at_; }

 private:
  AmbrelKeyPair() = default;
  // generate and generate_with_expiry (no expiry when absent).
  [[nodiscard]] static Result<AmbrelKeyPair, PqError> generate_keys(std::optional<std::int64_t> expiry_seconds);

  std::string id_;
  SecretBytes ml_dsa_signing_key_;
  Bytes ml_dsa_verifying_key_;
  SecretBytes ml_kem_decapsulation_key_;
  Bytes ml_kem_encapsulation_key_;
  SecretBytes ed25519_signing_key_;
  Bytes ed25519_verifying_key_;
  SecretBytes x25519_secret_key_;
  Bytes x25519_public_key_;
  UtcTime created_at_;
  std::optional<UtcTime> expires_at_;
};

// ------------------------------------------------------------ JSON helpers
// Byte strings are JSON arrays of decimal integers 0..255.

// Appends the array text of `bytes` (no allocation per byte).
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);
}  // namespace ambrel::pq
