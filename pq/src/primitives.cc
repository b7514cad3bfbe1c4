#include "primitives.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ossl.h"

namespace ambrel::pq::prim {
namespace {

constexpr const char* kMlDsaName = "ML-DSA-65";
constexpr const char* kMlKemName = "ML-KEM-768";
constexpr const char* kEd25519Name = "ED25519";
constexpr const char* kX25519Name = "X25519";

// EVP update calls take int lengths; longer inputs go through in pieces.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// OpenSSL treats a null input pointer as "absent" in places; an empty span
// may carry one, so empty inputs point here instead.
constexpr unsigned char kEmpty[1] = {0};

const unsigned char* ptr(std::span<const std::uint8_t> s) { return s.empty() ? kEmpty : s.data(); }

// Algorithms fetched once for the life of the process, as OpenSSL advises
// for repeated operations (each fetch takes a lock and a lookup). Never
// freed: they are shared, immutable, and needed until exit. A null entry
// (the provider lacks the algorithm) fails each operation that needs it.
struct Algorithms {
  EVP_SIGNATURE* ml_dsa = EVP_SIGNATURE_fetch(nullptr, kMlDsaName, nullptr);
  EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms* const fetched = new Algorithms();
  return *fetched;
}

OSSL_PARAM octet_param(const char* name, std::span<const std::uint8_t> bytes) {
  // OSSL_PARAM is not const-correct; these parameters are only read.
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(ptr(bytes)), bytes.size());
}

// Key pair from a key-generation seed (ML-DSA's ξ, ML-KEM's d ‖ z). The
// expanded private key lives only inside the returned EVP_PKEY, which
// OpenSSL wipes when it is freed.
Result<ossl::UniquePtr<EVP_PKEY>, std::string> key_from_seed(const char* algorithm, const char* seed_param,
                                                              std::span<const std::uint8_t> seed) {
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  if (!ctx) return Err(ossl::failure(std::string(algorithm) + " context"));
  if (EVP_PKEY_keygen_init(ctx.get()) != 1) return Err(ossl::failure(std::string(algorithm) + " keygen init"));
  const OSSL_PARAM params[] = {octet_param(seed_param, seed), OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) {
    return Err(ossl::failure(std::string(algorithm) + " seed"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return Err(ossl::failure(std::string(algorithm) + " key from seed"));
  }
  return ossl::UniquePtr<EVP_PKEY>(raw);
}

Result<ossl::UniquePtr<EVP_PKEY>, std::string> public_key(const char* algorithm,
                                                          std::span<const std::uint8_t> bytes) {
  ossl::UniquePtr<EVP_PKEY> key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, algorithm, nullptr, ptr(bytes), bytes.size()));
  if (!key) return Err(ossl::failure(std::string(algorithm) + " public key"));
  return key;
}

Result<ossl::UniquePtr<EVP_PKEY>, std::string> private_key(const char* algorithm,
                                                           std::span<const std::uint8_t> bytes) {
  ossl::UniquePtr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key_ex(nullptr, algorithm, nullptr, ptr(bytes), bytes.size()));
  if (!key) return Err(ossl::failure(std::string(algorithm) + " private key"));
  return key;
}

Result<Bytes, std::string> raw_public(EVP_PKEY* key, std::size_t expected) {
  Bytes out(expected);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1) return Err(ossl::failure("export public key"));
  if (len != expected) {
    return Err("public key has " + std::to_string(len) + " bytes, expected " + std::to_string(expected));
  }
  return out;
}

int int_len(std::size_t n) { return static_cast<int>(n); }

}  // namespace

SecretBytes random_bytes(std::size_t count) {
  SecretBytes out{Bytes(count)};
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = std::min(count - done, kMaxChunk);
    if (RAND_bytes(out.data() + done, int_len(n)) != 1) {
      // Without a working CSPRNG no key, nonce or identifier is safe to
      // hand out; there is nothing sane to continue with.
      std::fprintf(stderr, "ambrel_pq: %s\n", ossl::failure("RAND_bytes").c_str());
      std::abort();
    }
    done += n;
  }
  return out;
}

// ------------------------------------------------------------------ ML-DSA

namespace {

std::shared_ptr<EVP_PKEY> shared(ossl::UniquePtr<EVP_PKEY> key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), ossl::Deleter<EVP_PKEY>());
}

}  // namespace

Result<MlDsaSigningKey, PqError> MlDsaSigningKey::from_seed(std::span<const std::uint8_t, kMlDsaSeed> seed) {
  auto key = key_from_seed(kMlDsaName, OSSL_PKEY_PARAM_ML_DSA_SEED, seed);
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  return MlDsaSigningKey(shared(std::move(*key)));
}

Result<Bytes, PqError> MlDsaSigningKey::verifying_key() const {
  auto pub = raw_public(key_.get(), kMlDsaVerifyingKey);
  if (!pub) return Err(PqError::key_generation(std::move(pub).error()));
  return std::move(pub).value();
}

Result<MlDsaVerifyingKey, PqError> MlDsaVerifyingKey::from_bytes(
    std::span<const std::uint8_t, kMlDsaVerifyingKey> bytes) {
  auto key = public_key(kMlDsaName, bytes);
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  return MlDsaVerifyingKey(shared(std::move(*key)));
}

Result<Bytes, PqError> ml_dsa_public_from_seed(std::span<const std::uint8_t, kMlDsaSeed> seed) {
  AMBREL_ASSIGN_OR_RETURN(const MlDsaSigningKey key, MlDsaSigningKey::from_seed(seed));
  return key.verifying_key();
}

Result<Bytes, PqError> ml_dsa_sign(const MlDsaSigningKey& key, std::span<const std::uint8_t> message) {
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return Err(PqError::signing(ossl::failure("ML-DSA context")));
  EVP_SIGNATURE* const alg = algorithms().ml_dsa;
  if (alg == nullptr) return Err(PqError::signing(ossl::failure("ML-DSA fetch")));
  // Pure mode with an empty context string is OpenSSL's default; only the
  // per-signature randomness is switched off.
  int deterministic = 1;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_DETERMINISTIC, &deterministic),
                               OSSL_PARAM_construct_end()};
  if (EVP_PKEY_sign_message_init(ctx.get(), alg, params) != 1) {
    return Err(PqError::signing(ossl::failure("ML-DSA sign init")));
  }
  Bytes signature(kMlDsaSignature);
  std::size_t len = signature.size();
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, ptr(message), message.size()) != 1) {
    return Err(PqError::signing(ossl::failure("ML-DSA sign")));
  }
  if (len != kMlDsaSignature) {
    return Err(PqError::signing("ML-DSA signature has " + std::to_string(len) + " bytes"));
  }
  return signature;
}

Result<Bytes, PqError> ml_dsa_sign(std::span<const std::uint8_t, kMlDsaSeed> seed,
                                   std::span<const std::uint8_t> message) {
  AMBREL_ASSIGN_OR_RETURN(const MlDsaSigningKey key, MlDsaSigningKey::from_seed(seed));
  return ml_dsa_sign(key, message);
}

Result<bool, PqError> ml_dsa_verify(const MlDsaVerifyingKey& key, std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t, kMlDsaSignature> signature) {
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return Err(PqError::verification(ossl::failure("ML-DSA context")));
  EVP_SIGNATURE* const alg = algorithms().ml_dsa;
  if (alg == nullptr) return Err(PqError::verification(ossl::failure("ML-DSA fetch")));
  if (EVP_PKEY_verify_message_init(ctx.get(), alg, nullptr) != 1) {
    return Err(PqError::verification(ossl::failure("ML-DSA verify init")));
  }
  const int rc = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size());
  // A signature that does not decode or does not verify is an answer, not a
  // failure; whatever OpenSSL queued about it is dropped.
  ERR_clear_error();
  return rc == 1;
}

Result<bool, PqError> ml_dsa_verify(std::span<const std::uint8_t, kMlDsaVerifyingKey> key,
                                    std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t, kMlDsaSignature> signature) {
  AMBREL_ASSIGN_OR_RETURN(const MlDsaVerifyingKey parsed, MlDsaVerifyingKey::from_bytes(key));
  return ml_dsa_verify(parsed, message, signature);
}

// ------------------------------------------------------------------ ML-KEM

Result<Bytes, PqError> ml_kem_public_from_seed(std::span<const std::uint8_t, kMlKemSeed> seed) {
  auto key = key_from_seed(kMlKemName, OSSL_PKEY_PARAM_ML_KEM_SEED, seed);
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  auto pub = raw_public(key->get(), kMlKemEncapsulationKey);
  if (!pub) return Err(PqError::key_generation(std::move(pub).error()));
  return std::move(pub).value();
}

namespace {

Result<Encapsulated, PqError> encapsulate(std::span<const std::uint8_t, kMlKemEncapsulationKey> key,
                                          const std::uint8_t* m) {
  auto pkey = public_key(kMlKemName, key);
  if (!pkey) return Err(PqError::key_generation(std::move(pkey).error()));
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  if (!ctx) return Err(PqError::encryption(ossl::failure("ML-KEM context")));
  OSSL_PARAM params[] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  if (m != nullptr) params[0] = octet_param(OSSL_KEM_PARAM_IKME, std::span<const std::uint8_t>(m, 32));
  if (EVP_PKEY_encapsulate_init(ctx.get(), params) != 1) {
    return Err(PqError::encryption(ossl::failure("ML-KEM encapsulate init")));
  }
  Encapsulated out{Bytes(kMlKemCiphertext), SecretBytes(Bytes(kSharedSecret))};
  std::size_t ct_len = out.ciphertext.size();
  std::size_t ss_len = out.secret.size();
  if (EVP_PKEY_encapsulate(ctx.get(), out.ciphertext.data(), &ct_len, out.secret.data(), &ss_len) != 1) {
    return Err(PqError::encryption(ossl::failure("ML-KEM encapsulate")));
  }
  if (ct_len != kMlKemCiphertext || ss_len != kSharedSecret) {
    return Err(PqError::encryption("ML-KEM encapsulate: unexpected output sizes"));
  }
  return out;
}

}  // namespace

Result<Encapsulated, PqError> ml_kem_encapsulate(std::span<const std::uint8_t, kMlKemEncapsulationKey> key) {
  return encapsulate(key, nullptr);
}

Result<Encapsulated, PqError> ml_kem_encapsulate_with(std::span<const std::uint8_t, kMlKemEncapsulationKey> key,
                                                      std::span<const std::uint8_t, 32> m) {
  return encapsulate(key, m.data());
}

Result<SecretBytes, PqError> ml_kem_decapsulate(std::span<const std::uint8_t, kMlKemSeed> seed,
                                                std::span<const std::uint8_t, kMlKemCiphertext> ciphertext) {
  auto key = key_from_seed(kMlKemName, OSSL_PKEY_PARAM_ML_KEM_SEED, seed);
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx) return Err(PqError::decryption(ossl::failure("ML-KEM context")));
  if (EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1) {
    return Err(PqError::decryption(ossl::failure("ML-KEM decapsulate init")));
  }
  SecretBytes secret{Bytes(kSharedSecret)};
  std::size_t len = secret.size();
  // Implicit rejection: a forged ciphertext yields a pseudo-random secret,
  // not an error.
  if (EVP_PKEY_decapsulate(ctx.get(), secret.data(), &len, ciphertext.data(), ciphertext.size()) != 1) {
    return Err(PqError::decryption(ossl::failure("ML-KEM decapsulate")));
  }
  if (len != kSharedSecret) return Err(PqError::decryption("ML-KEM decapsulate: unexpected secret size"));
  return secret;
}

// ----------------------------------------------------------------- Ed25519

Result<Bytes, PqError> ed25519_public_from_seed(std::span<const std::uint8_t, kEd25519Seed> seed) {
  auto key = private_key(kEd25519Name, seed);
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  auto pub = raw_public(key->get(), kEd25519PublicKey);
  if (!pub) return Err(PqError::key_generation(std::move(pub).error()));
  return std::move(pub).value();
}

Result<Ed25519SigningKey, PqError> Ed25519SigningKey::from_seed(std::span<const std::uint8_t, kEd25519Seed> seed) {
  auto key = private_key(kEd25519Name, seed);
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  return Ed25519SigningKey(shared(std::move(*key)));
}

Result<Bytes, PqError> ed25519_sign(const Ed25519SigningKey& key, std::span<const std::uint8_t> message) {
  ossl::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return Err(PqError::signing(ossl::failure("Ed25519 context")));
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
    return Err(PqError::signing(ossl::failure("Ed25519 sign init")));
  }
  Bytes signature(kEd25519Signature);
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, ptr(message), message.size()) != 1) {
    return Err(PqError::signing(ossl::failure("Ed25519 sign")));
  }
  if (len != kEd25519Signature) return Err(PqError::signing("Ed25519 signature has " + std::to_string(len) + " bytes"));
  return signature;
}

Result<Bytes, PqError> ed25519_sign(std::span<const std::uint8_t, kEd25519Seed> seed,
                                    std::span<const std::uint8_t> message) {
  AMBREL_ASSIGN_OR_RETURN(const Ed25519SigningKey key, Ed25519SigningKey::from_seed(seed));
  return ed25519_sign(key, message);
}

namespace {

// Curve constants of edwards25519: p = 2^255 - 19 and d = -121665/121666.
constexpr const char* kFieldPrimeHex = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
constexpr const char* kCurveDHex = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";

ossl::UniquePtr<BIGNUM> bn_from_hex(const char* hex) {
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, hex) == 0) return nullptr;
  return ossl::UniquePtr<BIGNUM>(bn);
}

// The y coordinates of the eight points of small order, little endian: 1
// (the identity), p − 1 (order 2), 0 (the two points of order 4) and ±y₈
// (the four of order 8); each y carries both signs of x. p and p + 1 are
// unreduced forms of 0 and 1, which lenient decoders accept. A key whose low
// 255 bits are one of these is a small-order point or no point at all.
constexpr std::uint8_t kSmallOrderY[][kEd25519PublicKey] = {
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Public data, so a plain (not constant-time) comparison is fine.
bool has_small_order_y(std::span<const std::uint8_t, kEd25519PublicKey> key) {
  std::array<std::uint8_t, kEd25519PublicKey> y;
  std::copy(key.begin(), key.end(), y.begin());
  y[31] &= 0x7f;  // the sign of x
  return std::any_of(std::begin(kSmallOrderY), std::end(kSmallOrderY),
                     [&y](const auto& small) { return std::equal(y.begin(), y.end(), small); });
}

bool point_decodes(std::span<const std::uint8_t, kEd25519PublicKey> key) {
  // The point decoding of RFC 8032 (5.1.3): y is the low 255 bits, little
  // endian, and must be below p; x² = (y² − 1) / (d·y² + 1) must be a square
  // mod p; x = 0 cannot carry a set sign bit. Public data only, so plain
  // BIGNUM arithmetic (not constant time) is fine.
  std::array<std::uint8_t, kEd25519PublicKey> y_bytes;
  std::copy(key.begin(), key.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  ossl::UniquePtr<BN_CTX> ctx(BN_CTX_new());
  ossl::UniquePtr<BIGNUM> p = bn_from_hex(kFieldPrimeHex);
  ossl::UniquePtr<BIGNUM> d = bn_from_hex(kCurveDHex);
  ossl::UniquePtr<BIGNUM> y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  ossl::UniquePtr<BIGNUM> y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2) {
    ERR_clear_error();
    return false;
  }
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  bool ok = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) == 1 &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()) == 1 &&
            // d is not a square mod p, so d·y² + 1 never vanishes.
            BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get()) == 1;
  if (!ok) {
    ERR_clear_error();
    return false;
  }
  if (BN_is_zero(x2.get())) return !x_sign;
  const int symbol = BN_kronecker(x2.get(), p.get(), ctx.get());
  ERR_clear_error();
  return symbol == 1;
}

}  // namespace

std::string_view ed25519_key_failure_cause(std::span<const std::uint8_t, kEd25519PublicKey> key) {
  if (!point_decodes(key)) return "Cannot decompress Edwards point";
  if (has_small_order_y(key)) return "small-order point";
  return {};
}

bool ed25519_point_valid(std::span<const std::uint8_t, kEd25519PublicKey> key) {
  return ed25519_key_failure_cause(key).empty();
}

Ed25519VerifyingKey::Ed25519VerifyingKey(std::span<const std::uint8_t, kEd25519PublicKey> bytes)
    : small_order_(has_small_order_y(bytes)) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  auto key = public_key(kEd25519Name, bytes);
  if (key) {
    key_ = shared(std::move(*key));
  } else {
    ERR_clear_error();
  }
}

bool ed25519_verify(const Ed25519VerifyingKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519Signature> signature) {
  // OpenSSL's verifier takes small-order keys (and unreduced encodings of
  // them), for which signatures can be made without any secret.
  if (key.small_order() || key.get() == nullptr) return false;
  ossl::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  const bool ok = ctx &&
                  EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Ed25519Check ed25519_check(const Ed25519VerifyingKey& key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
  // The point check costs about a third of a verification, and a signature
  // that verifies proves the key decodes, so it runs only after a failure.
  if (signature.size() == kEd25519Signature &&
      ed25519_verify(key, message, std::span<const std::uint8_t, kEd25519Signature>(signature.data(), kEd25519Signature))) {
    return Ed25519Check::kValid;
  }
  if (!ed25519_point_valid(key.bytes())) return Ed25519Check::kKeyNotAPoint;
  return signature.size() == kEd25519Signature ? Ed25519Check::kSignatureInvalid : Ed25519Check::kSignatureLength;
}

// ------------------------------------------------------------------ X25519

Result<Bytes, PqError> x25519_public_from_secret(std::span<const std::uint8_t, kX25519Key> secret) {
  auto key = private_key(kX25519Name, secret);
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  auto pub = raw_public(key->get(), kX25519Key);
  if (!pub) return Err(PqError::key_generation(std::move(pub).error()));
  return std::move(pub).value();
}

namespace {

Result<SecretBytes, PqError> derive_x25519(EVP_PKEY* own, std::span<const std::uint8_t, kX25519Key> peer_public) {
  auto peer = public_key(kX25519Name, peer_public);
  if (!peer) return Err(PqError::key_generation(std::move(peer).error()));
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx) return Err(PqError::decryption(ossl::failure("X25519 context")));
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) != 1) {
    return Err(PqError::decryption(ossl::failure("X25519 derive init")));
  }
  SecretBytes shared{Bytes(kX25519Key)};
  std::size_t len = shared.size();
  // OpenSSL refuses a peer key of small order (the all-zero result).
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    return Err(PqError::decryption(ossl::failure("X25519 derive")));
  }
  if (len != kX25519Key) return Err(PqError::decryption("X25519 derive: unexpected secret size"));
  return shared;
}

}  // namespace

Result<SecretBytes, PqError> x25519_shared(std::span<const std::uint8_t, kX25519Key> secret,
                                           std::span<const std::uint8_t, kX25519Key> peer_public) {
  auto key = private_key(kX25519Name, secret);
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  return derive_x25519(key->get(), peer_public);
}

Result<EphemeralAgreement, PqError> x25519_ephemeral_agreement(std::span<const std::uint8_t, kX25519Key> peer_public) {
  const SecretBytes secret = random_bytes(kX25519Key);
  auto key = private_key(kX25519Name, std::span<const std::uint8_t, kX25519Key>(secret.data(), kX25519Key));
  if (!key) return Err(PqError::key_generation(std::move(key).error()));
  auto own_public = raw_public(key->get(), kX25519Key);
  if (!own_public) return Err(PqError::key_generation(std::move(own_public).error()));
  AMBREL_ASSIGN_OR_RETURN(SecretBytes shared, derive_x25519(key->get(), peer_public));
  return EphemeralAgreement{std::move(own_public).value(), std::move(shared)};
}

// -------------------------------------------------------------------- HKDF

Result<SecretBytes, PqError> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                         std::span<const std::uint8_t> info) {
  EVP_KDF* const kdf = algorithms().hkdf;
  if (kdf == nullptr) return Err(PqError::key_generation(ossl::failure("HKDF fetch")));
  ossl::UniquePtr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return Err(PqError::key_generation(ossl::failure("HKDF context")));
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      octet_param(OSSL_KDF_PARAM_KEY, ikm),
      octet_param(OSSL_KDF_PARAM_SALT, salt),
      octet_param(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out{Bytes(kAeadKey)};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Err(PqError::key_generation(ossl::failure("HKDF derive")));
  }
  return out;
}

// ------------------------------------------------------- ChaCha20-Poly1305

namespace {

// Runs EVP_CipherUpdate over `in` (possibly longer than an int) into `out`.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(in.size() - done, kMaxChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, int_len(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      return false;
    }
    done += n;
  }
  return true;
}

bool cipher_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  std::size_t done = 0;
  while (done < aad.size()) {
    const std::size_t n = std::min(aad.size() - done, kMaxChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &written, aad.data() + done, int_len(n)) != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace

Result<Bytes, PqError> aead_seal(std::span<const std::uint8_t, kAeadKey> key,
                                 std::span<const std::uint8_t, kAeadNonce> nonce, std::span<const std::uint8_t> aad,
                                 std::span<const std::uint8_t> plaintext) {
  EVP_CIPHER* const cipher = algorithms().chacha;
  ossl::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return Err(PqError::encryption(ossl::failure("ChaCha20-Poly1305 context")));
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return Err(PqError::encryption(ossl::failure("ChaCha20-Poly1305 init")));
  }
  Bytes out(plaintext.size() + kAeadTag);
  if (!cipher_aad(ctx.get(), aad) || !cipher_update(ctx.get(), out.data(), plaintext)) {
    return Err(PqError::encryption(ossl::failure("ChaCha20-Poly1305 encrypt")));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) != 1 || tail != 0) {
    return Err(PqError::encryption(ossl::failure("ChaCha20-Poly1305 final")));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTag),
                          out.data() + plaintext.size()) != 1) {
    return Err(PqError::encryption(ossl::failure("ChaCha20-Poly1305 tag")));
  }
  return out;
}

Result<SecretBytes, std::string> aead_open(std::span<const std::uint8_t, kAeadKey> key,
                                           std::span<const std::uint8_t, kAeadNonce> nonce,
                                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kAeadTag) {
    return Err("sealed data of " + std::to_string(sealed.size()) + " bytes is shorter than the tag");
  }
  const std::size_t body = sealed.size() - kAeadTag;
  EVP_CIPHER* const cipher = algorithms().chacha;
  ossl::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return Err(ossl::failure("ChaCha20-Poly1305 context"));
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return Err(ossl::failure("ChaCha20-Poly1305 init"));
  }
  // OpenSSL takes a non-const tag pointer for SET_TAG; it only reads it.
  std::array<std::uint8_t, kAeadTag> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTag), tag.data()) != 1) {
    return Err(ossl::failure("ChaCha20-Poly1305 tag"));
  }
  // The plaintext is written before the tag is known to be good: it stays in
  // a SecretBytes (wiped when dropped) and is released only after Final.
  SecretBytes plain{Bytes(body)};
  if (!cipher_aad(ctx.get(), aad) || !cipher_update(ctx.get(), plain.data(), sealed.first(body))) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Err(ossl::failure("ChaCha20-Poly1305 decrypt"));
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + body, &tail) != 1 || tail != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return Err(std::string("authentication tag mismatch"));
  }
  return plain;
}

// ----------------------------------------------------------------- SHA-256

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    // SHA-256 over memory has no failure mode short of a broken library.
    std::fprintf(stderr, "ambrel_pq: %s\n", ossl::failure("SHA-256").c_str());
    std::abort();
  }
  return out;
}

// FIPS 204 HintBitUnpack (Algorithm 21) for ML-DSA-65 (omega 55, k 6), the
// only part of sigDecode that can refuse an encoding. OpenSSL reports a
// malformed hint as a plain invalid signature; checking it here lets the
// decode failure be told apart.
bool ml_dsa_signature_decodes(std::span<const std::uint8_t, prim::kMlDsaSignature> signature) {
  constexpr std::size_t kOmega = 55;
  constexpr std::size_t kRows = 6;
  const auto hint = signature.last<kOmega + kRows>();
  std::size_t index = 0;
  for (std::size_t row = 0; row < kRows; ++row) {
    const std::size_t end = hint[kOmega + row];
    if (end < index || end > kOmega) return false;
    const std::size_t first = index;
    for (; index < end; ++index) {
      if (index > first && hint[index - 1] >= hint[index]) return false;
    }
  }
  for (; index < kOmega; ++index) {
    if (hint[index] != 0) return false;
  }
  return true;
}

// Why an Ed25519 signature that OpenSSL refused is refused. OpenSSL only says
// "invalid"; its verifier rejects S >= L before any curve arithmetic, so a
// non-canonical S is the scalar failure and everything else is the equation.
std::string_view ed25519_failure_cause(std::span<const std::uint8_t, prim::kEd25519Signature> signature) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  const auto s = signature.last<32>();
  for (std::size_t i = kOrder.size(); i-- > 0;) {
    if (s[i] < kOrder[i]) return "Verification equation was not satisfied";
    if (s[i] > kOrder[i]) break;
  }
  return "Cannot use scalar with high-bit set";  // S >= L
}

}  // namespace ambrel::pq::prim
