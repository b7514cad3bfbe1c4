#include "primitives.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/core/json.h"
#include "testing/test_data.h"

namespace ambrel::pq::prim {
namespace {

Bytes hex(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

Bytes to_bytes(const SecretBytes& s) { return s.bytes(); }
template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The value of a result the test expects to succeed.
template <typename T>
T ok(Result<T, PqError> result) {
  if (!result) {
    ADD_FAILURE() << result.error().to_string();
    return T{};
  }
  return std::move(result).value();
}

// Fixed-size view of a vector whose size the test has already asserted.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), N);
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const SecretBytes& bytes) {
  EXPECT_EQ(bytes.size(), N);
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

// Known-answer vectors, in tests/vectors.
std::optional<json::Value> load_vectors(const std::string& name) {
  const std::filesystem::path path = ambrel::testing::vectors_dir() / name;
  if (!std::filesystem::is_regular_file(path)) {
    ADD_FAILURE() << path << " not found";
    return std::nullopt;
  }
  auto value = json::parse(ambrel::testing::file_text(path));
  EXPECT_TRUE(value.has_value()) << name << ": " << value.error();
  if (!value) return std::nullopt;
  return std::move(value).value();
}

#define LOAD_VECTORS(var, name)                                 \
  const std::optional<json::Value> var = load_vectors(name);    \
  if (!var) return

const std::string& field(const json::Value& record, std::string_view key) {
  const json::Value* member = record.find(key);
  if (member == nullptr || member->kind() != json::Value::Kind::kString) {
    ADD_FAILURE() << "vector has no text member " << key;
    static const std::string empty;
    return empty;
  }
  return member->as_string();
}

const json::Array& list(const json::Value& file, std::string_view key) {
  const json::Value* member = file.find(key);
  if (member == nullptr || member->kind() != json::Value::Kind::kArray) {
    ADD_FAILURE() << "vector file has no array " << key;
    static const json::Array empty;
    return empty;
  }
  return member->as_array();
}

std::string case_name(const json::Value& c) {
  std::string name;
  if (const json::Value* id = c.find("tcId")) name += "tcId " + json::write(*id) + " ";
  if (const json::Value* comment = c.find("comment")) name += json::write(*comment);
  return name;
}

// ------------------------------------------------------------------ ML-DSA

TEST(MlDsa, KeyFromSeedMatchesVectors) {
  LOAD_VECTORS(file, "mldsa65_keygen.json");
  const json::Array& cases = list(*file, "valid");
  ASSERT_FALSE(cases.empty());
  for (const json::Value& c : cases) {
    SCOPED_TRACE(field(c, "seed_xi"));
    const Bytes seed = hex(field(c, "seed_xi"));
    const auto key = ml_dsa_public_from_seed(fixed<kMlDsaSeed>(seed));
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    EXPECT_EQ(*key, hex(field(c, "public_key")));
  }
}

TEST(MlDsa, DeterministicSignaturesMatchVectors) {
  LOAD_VECTORS(file, "mldsa65_sign_deterministic.json");
  int checked = 0;
  for (const json::Value& c : list(*file, "cases")) {
    SCOPED_TRACE(case_name(c));
    const Bytes seed = hex(field(c, "seed_xi"));
    const Bytes key = hex(field(c, "public_key"));
    const Bytes message = hex(field(c, "msg"));
    const Bytes expected = hex(field(c, "sig"));
    const json::Value* ctx = c.find("ctx");
    if (ctx != nullptr && !ctx->as_string().empty()) {
      // Signed under a non-empty context: our empty-context verifier must
      // not accept it.
      const auto ok = ml_dsa_verify(fixed<kMlDsaVerifyingKey>(key), message, fixed<kMlDsaSignature>(expected));
      ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
      EXPECT_FALSE(*ok);
      continue;
    }
    const auto signature = ml_dsa_sign(fixed<kMlDsaSeed>(seed), message);
    ASSERT_TRUE(signature.has_value()) << signature.error().to_string();
    EXPECT_EQ(*signature, expected);
    const auto ok = ml_dsa_verify(fixed<kMlDsaVerifyingKey>(key), message, fixed<kMlDsaSignature>(expected));
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_TRUE(*ok);
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

TEST(MlDsa, RejectsInvalidSignatureVectors) {
  LOAD_VECTORS(file, "mldsa65_verify_invalid.json");
  int checked = 0;
  for (const json::Value& c : list(*file, "cases")) {
    SCOPED_TRACE(case_name(c));
    const Bytes key = hex(field(c, "public_key"));
    const Bytes signature = hex(field(c, "sig"));
    // Wrong lengths never reach the primitive: the callers check sizes.
    if (key.size() != kMlDsaVerifyingKey || signature.size() != kMlDsaSignature) continue;
    const auto ok = ml_dsa_verify(fixed<kMlDsaVerifyingKey>(key), hex(field(c, "msg")),
                                  fixed<kMlDsaSignature>(signature));
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_FALSE(*ok);
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

TEST(MlDsa, SignVerifyRoundTripAndTampering) {
  const SecretBytes seed = random_bytes(kMlDsaSeed);
  const auto key = ml_dsa_public_from_seed(fixed<kMlDsaSeed>(seed));
  ASSERT_TRUE(key.has_value());
  const Bytes message = text_bytes("permit token canonical bytes");
  const auto signature = ml_dsa_sign(fixed<kMlDsaSeed>(seed), message);
  ASSERT_TRUE(signature.has_value());
  ASSERT_EQ(signature->size(), kMlDsaSignature);
  EXPECT_EQ(ok(ml_dsa_sign(fixed<kMlDsaSeed>(seed), message)), *signature) << "signing is deterministic";
  EXPECT_TRUE(ok(ml_dsa_verify(fixed<kMlDsaVerifyingKey>(*key), message, fixed<kMlDsaSignature>(*signature))));

  Bytes other_message = message;
  other_message.back() ^= 1;
  EXPECT_FALSE(ok(ml_dsa_verify(fixed<kMlDsaVerifyingKey>(*key), other_message, fixed<kMlDsaSignature>(*signature))));
  Bytes forged = *signature;
  forged[100] ^= 0x40;
  EXPECT_FALSE(ok(ml_dsa_verify(fixed<kMlDsaVerifyingKey>(*key), message, fixed<kMlDsaSignature>(forged))));
  const SecretBytes other_seed = random_bytes(kMlDsaSeed);
  const auto other_key = ml_dsa_public_from_seed(fixed<kMlDsaSeed>(other_seed));
  ASSERT_TRUE(other_key.has_value());
  EXPECT_FALSE(ok(ml_dsa_verify(fixed<kMlDsaVerifyingKey>(*other_key), message, fixed<kMlDsaSignature>(*signature))));
  // The empty message is a message like any other.
  const auto empty = ml_dsa_sign(fixed<kMlDsaSeed>(seed), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(ok(ml_dsa_verify(fixed<kMlDsaVerifyingKey>(*key), {}, fixed<kMlDsaSignature>(*empty))));
}

// ------------------------------------------------------------------ ML-KEM

TEST(MlKem, KeysEncapsulationAndDecapsulationMatchVectors) {
  LOAD_VECTORS(file, "mlkem768.json");
  const json::Array& cases = list(*file, "keygen_encaps_decaps");
  ASSERT_FALSE(cases.empty());
  for (const json::Value& c : cases) {
    SCOPED_TRACE(field(c, "comment"));
    const Bytes seed = hex(field(c, "seed_d_z"));
    const Bytes ek = hex(field(c, "ek"));
    const Bytes ciphertext = hex(field(c, "c"));
    const Bytes shared = hex(field(c, "K"));

    const auto key = ml_kem_public_from_seed(fixed<kMlKemSeed>(seed));
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    EXPECT_EQ(*key, ek);

    const auto encapsulated = ml_kem_encapsulate_with(fixed<kMlKemEncapsulationKey>(ek), fixed<32>(hex(field(c, "m"))));
    ASSERT_TRUE(encapsulated.has_value()) << encapsulated.error().to_string();
    EXPECT_EQ(encapsulated->ciphertext, ciphertext);
    EXPECT_EQ(to_bytes(encapsulated->secret), shared);

    const auto decapsulated = ml_kem_decapsulate(fixed<kMlKemSeed>(seed), fixed<kMlKemCiphertext>(ciphertext));
    ASSERT_TRUE(decapsulated.has_value()) << decapsulated.error().to_string();
    EXPECT_EQ(to_bytes(*decapsulated), shared);
  }
}

TEST(MlKem, ForgedCiphertextsGiveTheImplicitRejectionSecret) {
  LOAD_VECTORS(file, "mlkem768.json");
  const json::Array& cases = list(*file, "decaps_implicit_rejection");
  ASSERT_FALSE(cases.empty());
  for (const json::Value& c : cases) {
    SCOPED_TRACE(field(c, "comment"));
    const auto secret = ml_kem_decapsulate(fixed<kMlKemSeed>(hex(field(c, "seed_d_z"))),
                                           fixed<kMlKemCiphertext>(hex(field(c, "c"))));
    ASSERT_TRUE(secret.has_value()) << secret.error().to_string();
    EXPECT_EQ(to_bytes(*secret), hex(field(c, "K")));
  }
}

TEST(MlKem, KeyWithCoefficientAboveModulusIsRejected) {
  LOAD_VECTORS(file, "mlkem768.json");
  const json::Array& cases = list(*file, "invalid_inputs");
  ASSERT_FALSE(cases.empty());
  const Bytes ek = hex(field(cases[0], "ek"));
  const auto encapsulated = ml_kem_encapsulate(fixed<kMlKemEncapsulationKey>(ek));
  ASSERT_FALSE(encapsulated.has_value());
  EXPECT_EQ(encapsulated.error().kind, PqError::Kind::kKeyGeneration);
  EXPECT_TRUE(encapsulated.error().message.starts_with("ML-KEM-768 public key")) << encapsulated.error().message;
  // The rejected import leaves nothing behind in OpenSSL's error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(MlKem, RoundTripWithFreshRandomness) {
  const SecretBytes seed = random_bytes(kMlKemSeed);
  const auto ek = ml_kem_public_from_seed(fixed<kMlKemSeed>(seed));
  ASSERT_TRUE(ek.has_value());
  const auto first = ml_kem_encapsulate(fixed<kMlKemEncapsulationKey>(*ek));
  const auto second = ml_kem_encapsulate(fixed<kMlKemEncapsulationKey>(*ek));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_NE(first->secret, second->secret);
  const auto secret = ml_kem_decapsulate(fixed<kMlKemSeed>(seed), fixed<kMlKemCiphertext>(first->ciphertext));
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, first->secret);
}

// ----------------------------------------------------------------- Ed25519

struct Ed25519Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
const Ed25519Vector kEd25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
};

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const Ed25519Vector& v : kEd25519Vectors) {
    SCOPED_TRACE(v.public_key);
    const Bytes seed = hex(v.seed), key = hex(v.public_key), message = hex(v.message), expected = hex(v.signature);
    EXPECT_EQ(ok(ed25519_public_from_seed(fixed<kEd25519Seed>(seed))), key);
    EXPECT_EQ(ok(ed25519_sign(fixed<kEd25519Seed>(seed), message)), expected);
    EXPECT_TRUE(ed25519_point_valid(fixed<kEd25519PublicKey>(key)));
    EXPECT_TRUE(ed25519_verify(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(key)), message, fixed<kEd25519Signature>(expected)));

    Bytes forged = expected;
    forged[5] ^= 1;
    EXPECT_FALSE(ed25519_verify(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(key)), message, fixed<kEd25519Signature>(forged)));
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_FALSE(ed25519_verify(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(key)), longer, fixed<kEd25519Signature>(expected)));
  }
  // A signature under the wrong key.
  EXPECT_FALSE(ed25519_verify(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(hex(kEd25519Vectors[1].public_key))), {},
                              fixed<kEd25519Signature>(hex(kEd25519Vectors[0].signature))));
}

TEST(Ed25519, PointCheckFollowsRfc8032Decoding) {
  struct Case {
    const char* name;
    const char* encoding;  // little endian y, sign of x in the top bit
    bool valid;
  };
  const Case cases[] = {
      // (0, 1) and (0, -1) decode, but are refused for their small order.
      {"neutral element (0, 1)", "0100000000000000000000000000000000000000000000000000000000000000", false},
      {"(0, 1) with the sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"(0, -1), y = p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"(0, -1) with the sign bit set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1, (0, 1) not reduced", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2, x^2 not a square", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 3, on the curve", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 3, other x", "0300000000000000000000000000000000000000000000000000000000000080", true},
      {"y = 7, x^2 not a square", "0700000000000000000000000000000000000000000000000000000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519_point_valid(fixed<kEd25519PublicKey>(hex(c.encoding))), c.valid);
  }
  for (int i = 0; i < 50; ++i) {
    const SecretBytes seed = random_bytes(kEd25519Seed);
    const auto key = ed25519_public_from_seed(fixed<kEd25519Seed>(seed));
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(ed25519_point_valid(fixed<kEd25519PublicKey>(*key))) << "generated key " << i;
  }
}

TEST(Ed25519, CheckNamesTheFirstCauseOfFailure) {
  const Bytes key = hex(kEd25519Vectors[0].public_key);
  const Bytes not_a_point = hex("0200000000000000000000000000000000000000000000000000000000000000");
  const Bytes signature = hex(kEd25519Vectors[0].signature);
  const Bytes short_signature(signature.begin(), signature.end() - 1);
  Bytes forged = signature;
  forged[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(not_a_point)), {}, fixed<kEd25519Signature>(signature)));

  struct Case {
    const char* name;
    const Bytes& key;
    const Bytes& signature;
    Ed25519Check expected;
  };
  const Case cases[] = {
      {"valid", key, signature, Ed25519Check::kValid},
      {"forged", key, forged, Ed25519Check::kSignatureInvalid},
      {"63 bytes", key, short_signature, Ed25519Check::kSignatureLength},
      {"key off the curve", not_a_point, signature, Ed25519Check::kKeyNotAPoint},
      {"key off the curve before the length", not_a_point, short_signature, Ed25519Check::kKeyNotAPoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519_check(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(c.key)), {}, c.signature), c.expected);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(Ed25519, SmallOrderKeysAreRefusedWithTheirCause) {
  constexpr std::string_view kNotAPoint = "Cannot decompress Edwards point";
  constexpr std::string_view kSmallOrder = "small-order point";
  struct Case {
    const char* name;
    const char* key;
    std::string_view cause;
  };
  // Every encoding whose y is that of a small-order point, both signs of x,
  // canonical or not. OpenSSL alone takes all fourteen as keys and accepts
  // the forgery below for some messages (all messages for the identity).
  const Case cases[] = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", kSmallOrder},
      {"identity, sign set", "0100000000000000000000000000000000000000000000000000000000000080", kNotAPoint},
      {"identity, y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kNotAPoint},
      {"identity, y = p + 1, sign set", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", kNotAPoint},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kSmallOrder},
      {"order 2, sign set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", kNotAPoint},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", kSmallOrder},
      {"order 4, other x", "0000000000000000000000000000000000000000000000000000000000000080", kSmallOrder},
      {"order 4, y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kNotAPoint},
      {"order 4, y = p, sign set", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", kNotAPoint},
      {"order 8, y8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", kSmallOrder},
      {"order 8, y8, other x", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", kSmallOrder},
      {"order 8, -y8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", kSmallOrder},
      {"order 8, -y8, other x", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", kSmallOrder},
  };
  // R = the identity, S = 0: valid under a small-order key A whenever the
  // order of A divides k = H(R || A || M), for every M when A is the identity.
  Bytes forgery(kEd25519Signature, 0);
  forgery[0] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key = hex(c.key);
    EXPECT_FALSE(ed25519_point_valid(fixed<kEd25519PublicKey>(key)));
    EXPECT_EQ(ed25519_key_failure_cause(fixed<kEd25519PublicKey>(key)), c.cause);
    for (int m = 0; m < 64; ++m) {
      const Bytes message = text_bytes("message " + std::to_string(m));
      EXPECT_FALSE(ed25519_verify(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(key)), message, fixed<kEd25519Signature>(forgery)));
      EXPECT_EQ(ed25519_check(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(key)), message, forgery), Ed25519Check::kKeyNotAPoint);
    }
  }

  // Usable keys have no cause: the RFC 8032 keys, and a point of mixed order
  // (y = 3 is not in the prime-order subgroup, nor of small order).
  for (const char* usable : {kEd25519Vectors[0].public_key, kEd25519Vectors[1].public_key,
                             "0300000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(usable);
    EXPECT_EQ(ed25519_key_failure_cause(fixed<kEd25519PublicKey>(hex(usable))), "");
  }
  EXPECT_EQ(ed25519_key_failure_cause(fixed<kEd25519PublicKey>(
                hex("0200000000000000000000000000000000000000000000000000000000000000"))),
            kNotAPoint);
  const Bytes key = hex(kEd25519Vectors[0].public_key);
  EXPECT_EQ(ed25519_check(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(key)), {}, hex(kEd25519Vectors[0].signature)),
            Ed25519Check::kValid);
  EXPECT_EQ(ed25519_check(Ed25519VerifyingKey(fixed<kEd25519PublicKey>(key)), {}, forgery), Ed25519Check::kSignatureInvalid);
}

// ------------------------------------------------------------------ X25519

TEST(X25519, MatchesRfc7748AndAgrees) {
  // RFC 7748, section 6.1.
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes alice_public = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_public = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  EXPECT_EQ(ok(x25519_public_from_secret(fixed<kX25519Key>(alice))), alice_public);
  EXPECT_EQ(ok(x25519_public_from_secret(fixed<kX25519Key>(bob))), bob_public);
  const auto from_alice = x25519_shared(fixed<kX25519Key>(alice), fixed<kX25519Key>(bob_public));
  const auto from_bob = x25519_shared(fixed<kX25519Key>(bob), fixed<kX25519Key>(alice_public));
  ASSERT_TRUE(from_alice.has_value() && from_bob.has_value());
  EXPECT_EQ(to_bytes(*from_alice), shared);
  EXPECT_EQ(to_bytes(*from_bob), shared);
}

TEST(X25519, EphemeralAgreementMatchesThePeersView) {
  const Bytes peer_secret = to_bytes(random_bytes(kX25519Key));
  const Bytes peer_public = ok(x25519_public_from_secret(fixed<kX25519Key>(peer_secret)));
  const auto first = x25519_ephemeral_agreement(fixed<kX25519Key>(peer_public));
  const auto second = x25519_ephemeral_agreement(fixed<kX25519Key>(peer_public));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->public_key, second->public_key);
  const auto seen_by_peer = x25519_shared(fixed<kX25519Key>(peer_secret), fixed<kX25519Key>(first->public_key));
  ASSERT_TRUE(seen_by_peer.has_value());
  EXPECT_EQ(to_bytes(*seen_by_peer), to_bytes(first->shared));
}

TEST(X25519, SmallOrderPeerKeyIsRefused) {
  const Bytes secret = to_bytes(random_bytes(kX25519Key));
  const Bytes zero(kX25519Key, 0);
  const auto shared = x25519_shared(fixed<kX25519Key>(secret), fixed<kX25519Key>(zero));
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().kind, PqError::Kind::kDecryption);
  EXPECT_TRUE(shared.error().message.starts_with("X25519 derive")) << shared.error().message;
  const auto ephemeral = x25519_ephemeral_agreement(fixed<kX25519Key>(zero));
  ASSERT_FALSE(ephemeral.has_value());
  EXPECT_TRUE(ephemeral.error().message.starts_with("X25519 derive")) << ephemeral.error().message;
}

// --------------------------------------------------------- HKDF and SHA-256

TEST(Hkdf, MatchesRfc5869) {
  struct Case {
    const char* name;
    Bytes salt, ikm, info;
    const char* okm;  // the first 32 bytes of the RFC's output
  };
  const Bytes ikm(22, 0x0b);
  const Case cases[] = {
      {"test case 1", hex("000102030405060708090a0b0c"), ikm, hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {"test case 3, empty salt and info", {}, ikm, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = hkdf_sha256(c.salt, c.ikm, c.info);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    EXPECT_EQ(to_bytes(*key), hex(c.okm));
  }
}

TEST(Sha256, MatchesFips180Examples) {
  EXPECT_EQ(to_bytes(sha256({})), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(to_bytes(sha256(text_bytes("abc"))),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(RandomBytes, GivesTheRequestedCountOfFreshBytes) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const SecretBytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// ------------------------------------------------------- ChaCha20-Poly1305

class AeadTest : public ::testing::Test {
 protected:
  // RFC 8439, section 2.8.2.
  const Bytes key_ = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce_ = hex("070000004041424344454647");
  const Bytes aad_ = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext_ = text_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  const Bytes sealed_ = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");

  Result<SecretBytes, std::string> open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed) {
    return aead_open(fixed<kAeadKey>(key), fixed<kAeadNonce>(nonce), aad, sealed);
  }
};

TEST_F(AeadTest, MatchesRfc8439) {
  EXPECT_EQ(ok(aead_seal(fixed<kAeadKey>(key_), fixed<kAeadNonce>(nonce_), aad_, plaintext_)), sealed_);
  const auto opened = open(key_, nonce_, aad_, sealed_);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(to_bytes(*opened), plaintext_);
}

TEST_F(AeadTest, EmptyPlaintextIsJustTheTag) {
  const auto sealed = aead_seal(fixed<kAeadKey>(key_), fixed<kAeadNonce>(nonce_), {}, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kAeadTag);
  const auto opened = open(key_, nonce_, {}, *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->empty());
}

TEST_F(AeadTest, AnyChangeFailsTheTag) {
  struct Case {
    const char* name;
    Bytes key, nonce, aad, sealed;
  };
  const auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  const Case cases[] = {
      {"ciphertext byte", key_, nonce_, aad_, flip(sealed_, 0)},
      {"last ciphertext byte", key_, nonce_, aad_, flip(sealed_, plaintext_.size() - 1)},
      {"tag byte", key_, nonce_, aad_, flip(sealed_, sealed_.size() - 1)},
      {"associated data", key_, nonce_, flip(aad_, 3), sealed_},
      {"no associated data", key_, nonce_, {}, sealed_},
      {"nonce", key_, flip(nonce_, 11), aad_, sealed_},
      {"key", flip(key_, 0), nonce_, aad_, sealed_},
      {"tag only", key_, nonce_, aad_, Bytes(sealed_.end() - kAeadTag, sealed_.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open(c.key, c.nonce, c.aad, c.sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "authentication tag mismatch");
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(AeadTest, InputShorterThanTheTagIsRefused) {
  const auto opened = open(key_, nonce_, aad_, Bytes(kAeadTag - 1, 0));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "sealed data of 15 bytes is shorter than the tag");
}

}  // namespace
}  // namespace ambrel::pq::prim
