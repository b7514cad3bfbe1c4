// The cryptographic primitives, each one call into OpenSSL libcrypto 3.5
// (EVP). Internal to ambrel_pq; every OpenSSL object lives behind RAII
// (ossl.h) and every buffer that held a secret is a SecretBytes.
//
// Sizes are checked by the callers, which own the exact error texts; these
// functions REQUIRE correctly sized inputs unless they say otherwise, and
// report OpenSSL failures as PqError with the drained ERR queue in the text.
//
// Thread safety: all functions are reentrant. The key types are immutable
// and may be used by any number of threads at once (see below).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ambrel/core/result.h"
#include "ambrel/pq/error.h"
#include "ambrel/pq/secret_bytes.h"

namespace ambrel::pq::prim {

inline constexpr std::size_t kMlDsaSeed = 32;
inline constexpr std::size_t kMlDsaVerifyingKey = 1952;
inline constexpr std::size_t kMlDsaSignature = 3309;
inline constexpr std::size_t kMlKemSeed = 64;
inline constexpr std::size_t kMlKemEncapsulationKey = 1184;
inline constexpr std::size_t kMlKemCiphertext = 1088;
inline constexpr std::size_t kSharedSecret = 32;
inline constexpr std::size_t kEd25519Seed = 32;
inline constexpr std::size_t kEd25519PublicKey = 32;
inline constexpr std::size_t kEd25519Signature = 64;
inline constexpr std::size_t kX25519Key = 32;
inline constexpr std::size_t kAeadKey = 32;
inline constexpr std::size_t kAeadNonce = 12;
inline constexpr std::size_t kAeadTag = 16;

// How a size check words a buffer of the wrong length, where the text names
// no count ("invalid ML-DSA VK bytes: could not convert slice to array").
inline constexpr std::string_view kSliceError = "could not convert slice to array";

// CSPRNG output.
SecretBytes random_bytes(std::size_t count);

// ------------------------------------------------------------------- keys
//
// Signing and verifying keys in OpenSSL's expanded form, built once and kept
// by their holder (a signer, a verifier, a directory entry) for its life.
// Expanding an ML-DSA-65 seed costs about a fifth of a signature, and
// decoding a verifying key is work every verification would repeat.
//
// Each wraps one EVP_PKEY; copies share it, and the last copy to go frees it
// with EVP_PKEY_free, which wipes the private parts: for ML-DSA the seed,
// the private encoding and K with OPENSSL_cleanse, and s1, s2, t0 zeroed
// before their memory is freed; for Ed25519 the seed with
// OPENSSL_secure_clear_free. The seeds stay the only secret form the system
// stores or sends.
//
// Thread safety: a built key is never modified. Each signature or
// verification makes its own EVP_PKEY_CTX (or EVP_MD_CTX) from the key, and
// OpenSSL 3.5's ML-DSA and Ed25519 providers only read the key through it
// (signing takes a const key; the context holds a pointer or a counted
// reference, taken atomically). So one key signs on any number of threads
// at once, without a lock, as openssl-threads(7) allows ("two threads can
// calculate a signature using two different EVP_PKEY_CTX objects"). What
// OpenSSL forbids, sharing one context between threads or changing a key
// while it is in use, never happens here.

class MlDsaSigningKey {
 public:
  // KeyGeneration with OpenSSL's reason when the seed does not expand.
  [[nodiscard]] static Result<MlDsaSigningKey, PqError> from_seed(std::span<const std::uint8_t, kMlDsaSeed> seed);
  // The encoded verifying key, 1952 bytes.
  [[nodiscard]] Result<Bytes, PqError> verifying_key() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit MlDsaSigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;  // never null
};

class MlDsaVerifyingKey {
 public:
  // KeyGeneration with OpenSSL's reason when the bytes do not load.
  [[nodiscard]] static Result<MlDsaVerifyingKey, PqError> from_bytes(
      std::span<const std::uint8_t, kMlDsaVerifyingKey> bytes);
  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit MlDsaVerifyingKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;  // never null
};

class Ed25519SigningKey {
 public:
  [[nodiscard]] static Result<Ed25519SigningKey, PqError> from_seed(std::span<const std::uint8_t, kEd25519Seed> seed);
  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit Ed25519SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;  // never null
};

// Any 32 bytes make one: OpenSSL imports any 32 bytes, and whether they are a
// usable point is a separate check (ed25519_point_valid), made only when a
// signature fails. The bytes are kept for that check and for the refusal of
// small-order keys, which is decided once here.
class Ed25519VerifyingKey {
 public:
  explicit Ed25519VerifyingKey(std::span<const std::uint8_t, kEd25519PublicKey> bytes);
  std::span<const std::uint8_t, kEd25519PublicKey> bytes() const { return bytes_; }
  bool small_order() const { return small_order_; }
  // Null only when OpenSSL could not allocate the key: every signature then
  // fails to verify.
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::array<std::uint8_t, kEd25519PublicKey> bytes_;
  bool small_order_;
  std::shared_ptr<EVP_PKEY> key_;
};

// ML-DSA-65 (FIPS 204). Signing is pure mode, empty context, deterministic.
[[nodiscard]] Result<Bytes, PqError> ml_dsa_public_from_seed(std::span<const std::uint8_t, kMlDsaSeed> seed);
[[nodiscard]] Result<Bytes, PqError> ml_dsa_sign(const MlDsaSigningKey& key, std::span<const std::uint8_t> message);
// Ok(true) valid, Ok(false) invalid signature; an error only when OpenSSL
// cannot set up the verification.
[[nodiscard]] Result<bool, PqError> ml_dsa_verify(const MlDsaVerifyingKey& key, std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t, kMlDsaSignature> signature);
// One-shot forms for a key used once (a manifest signed, a test vector):
// they build the key and call the forms above.
[[nodiscard]] Result<Bytes, PqError> ml_dsa_sign(std::span<const std::uint8_t, kMlDsaSeed> seed,
                                                 std::span<const std::uint8_t> message);
[[nodiscard]] Result<bool, PqError> ml_dsa_verify(std::span<const std::uint8_t, kMlDsaVerifyingKey> key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t, kMlDsaSignature> signature);

// False when the signature's hint section does not decode (FIPS 204
// HintBitUnpack); OpenSSL reports that as a plain invalid signature.
bool ml_dsa_signature_decodes(std::span<const std::uint8_t, kMlDsaSignature> signature);

// ML-KEM-768 (FIPS 203).
[[nodiscard]] Result<Bytes, PqError> ml_kem_public_from_seed(std::span<const std::uint8_t, kMlKemSeed> seed);
struct Encapsulated {
  Bytes ciphertext;     // 1088 bytes
  SecretBytes secret;   // 32 bytes
};
// Fails with a KeyGeneration error when the key does not pass the FIPS 203
// encapsulation-key check, which OpenSSL runs on import.
[[nodiscard]] Result<Encapsulated, PqError> ml_kem_encapsulate(
    std::span<const std::uint8_t, kMlKemEncapsulationKey> key);
// Deterministic form for known-answer tests: m is the 32-byte randomness.
[[nodiscard]] Result<Encapsulated, PqError> ml_kem_encapsulate_with(
    std::span<const std::uint8_t, kMlKemEncapsulationKey> key, std::span<const std::uint8_t, 32> m);
[[nodiscard]] Result<SecretBytes, PqError> ml_kem_decapsulate(
    std::span<const std::uint8_t, kMlKemSeed> seed, std::span<const std::uint8_t, kMlKemCiphertext> ciphertext);

// Ed25519 (RFC 8032).
[[nodiscard]] Result<Bytes, PqError> ed25519_public_from_seed(std::span<const std::uint8_t, kEd25519Seed> seed);
[[nodiscard]] Result<Bytes, PqError> ed25519_sign(const Ed25519SigningKey& key, std::span<const std::uint8_t> message);
// One-shot form: builds the key and calls the form above.
[[nodiscard]] Result<Bytes, PqError> ed25519_sign(std::span<const std::uint8_t, kEd25519Seed> seed,
                                                  std::span<const std::uint8_t> message);
// True when the 32 bytes decode to a point of the curve and that point is
// not one of the eight points of small order (OpenSSL accepts any 32 bytes
// at import, so this is checked separately). A small-order key makes
// forgeries trivial: with the identity as key, R = identity and S = 0 verify
// for every message.
bool ed25519_point_valid(std::span<const std::uint8_t, kEd25519PublicKey> key);
// Why ed25519_point_valid refuses `key`: "Cannot decompress Edwards point"
// when it does not decode, "small-order point" for a small-order point;
// empty for a usable key.
std::string_view ed25519_key_failure_cause(std::span<const std::uint8_t, kEd25519PublicKey> key);
// False for every small-order key, whatever the signature.
bool ed25519_verify(const Ed25519VerifyingKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519Signature> signature);

// The outcome of verifying an Ed25519 signature of any length, with the
// cause of a failure in the order callers report them: a key that is not a
// usable curve point (ed25519_point_valid) comes before a signature of the
// wrong length.
enum class Ed25519Check { kValid, kKeyNotAPoint, kSignatureLength, kSignatureInvalid };
Ed25519Check ed25519_check(const Ed25519VerifyingKey& key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature);

// Why Ed25519 verification refused `signature`: "Cannot use scalar with
// high-bit set" when S is not below the group order, otherwise "Verification
// equation was not satisfied".
std::string_view ed25519_failure_cause(std::span<const std::uint8_t, kEd25519Signature> signature);

// X25519 (RFC 7748).
[[nodiscard]] Result<Bytes, PqError> x25519_public_from_secret(std::span<const std::uint8_t, kX25519Key> secret);
[[nodiscard]] Result<SecretBytes, PqError> x25519_shared(std::span<const std::uint8_t, kX25519Key> secret,
                                                         std::span<const std::uint8_t, kX25519Key> peer_public);
// A fresh random key pair's public half and its agreement with `peer_public`.
struct EphemeralAgreement {
  Bytes public_key;    // 32 bytes
  SecretBytes shared;  // 32 bytes
};
[[nodiscard]] Result<EphemeralAgreement, PqError> x25519_ephemeral_agreement(
    std::span<const std::uint8_t, kX25519Key> peer_public);

// HKDF-SHA256 (RFC 5869), extract then expand, 32 bytes out.
[[nodiscard]] Result<SecretBytes, PqError> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                       std::span<const std::uint8_t> ikm,
                                                       std::span<const std::uint8_t> info);

// ChaCha20-Poly1305 (RFC 8439), combined form: ciphertext ‖ 16-byte tag.
[[nodiscard]] Result<Bytes, PqError> aead_seal(std::span<const std::uint8_t, kAeadKey> key,
                                               std::span<const std::uint8_t, kAeadNonce> nonce,
                                               std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> plaintext);
// Checks the tag before returning anything; the error text describes the
// failure (the caller prefixes it).
[[nodiscard]] Result<SecretBytes, std::string> aead_open(std::span<const std::uint8_t, kAeadKey> key,
                                                         std::span<const std::uint8_t, kAeadNonce> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

}  // namespace ambrel::pq::prim
