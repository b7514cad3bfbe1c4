// Key material: AmbrelKeyPair (ML-DSA-65, ML-KEM-768, Ed25519 and X25519,
// secrets kept as seeds), its public half PublicKeyBundle, their "AMSK" /
// "AMPB" blobs, the bundle JSON and the owner-only key file; and PqError,
// the error of every cryptographic component.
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

#include "ambrel/core/json.h"
#include "ambrel/core/result.h"
#include "ambrel/core/time.h"

namespace ambrel::pq {

using Bytes = std::vector<std::uint8_t>;

// A byte buffer for secret material: wiped with OPENSSL_cleanse (contents and
// spare capacity) when destroyed or assigned over.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  void wipe();
  Bytes bytes_;
};

struct PqError {
  enum class Kind {
    kKeyGeneration,
    kSigning,
    kVerification,
    kEncryption,
    kDecryption,
    kAuditChainBroken,
    kSerialization,
    kReplayDetected,
  };
  Kind kind;
  std::string message;      // every kind but AuditChainBroken's index
  std::uint64_t index = 0;  // AuditChainBroken

  static PqError key_generation(std::string m) { return {Kind::kKeyGeneration, std::move(m), 0}; }
  static PqError signing(std::string m) { return {Kind::kSigning, std::move(m), 0}; }
  static PqError verification(std::string m) { return {Kind::kVerification, std::move(m), 0}; }
  static PqError encryption(std::string m) { return {Kind::kEncryption, std::move(m), 0}; }
  static PqError decryption(std::string m) { return {Kind::kDecryption, std::move(m), 0}; }
  static PqError serialization(std::string m) { return {Kind::kSerialization, std::move(m), 0}; }
  static PqError replay(std::string nonce) { return {Kind::kReplayDetected, std::move(nonce), 0}; }

  // "key generation failed: ...", "signing failed: ...", "signature
  // verification failed: ...", "encryption failed: ...", "decryption failed:
  // ...", "audit chain broken at entry N: ...", "serialization error: ...",
  // "replay detected: nonce X already seen".
  std::string to_string() const;
};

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

// The bundle's JSON value (shared by to_json, manifests and key files) and
// its reader; the reader's error is the JSON reader's description.
json::Value bundle_to_json(const PublicKeyBundle& bundle);
[[nodiscard]] Result<PublicKeyBundle, std::string> bundle_from_json(const json::Value& value);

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

  // Owner-only key file: mode 0600 when created, group/other bits removed
  // from an existing file, written in place, fsynced.
  [[nodiscard]] Result<void, PqError> save_to_file(const std::string& path) const;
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
json::Value byte_array_value(std::span<const std::uint8_t> bytes);
// Reads an array of integers 0..255; the error describes the problem.
[[nodiscard]] Result<Bytes, std::string> bytes_from_json(const json::Value& value);
// The same, moving the bytes out of a parsed tree rather than copying them.
[[nodiscard]] Result<Bytes, std::string> take_bytes_from_json(json::Value&& value);

}  // namespace ambrel::pq
