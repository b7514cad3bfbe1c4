#include "ambrel/pq/keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "ambrel/core/json.h"
#include "primitives.h"
#include "record_reader.h"
#include "testing/allocation_watch.h"

namespace ambrel::pq {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

UtcTime time_at(std::int64_t seconds, std::uint32_t nanos = 0) { return *UtcTime::from_unix(seconds, nanos); }

// A pair from fixed seeds, so failures reproduce.
AmbrelKeyPair fixed_pair(std::optional<UtcTime> expires_at = std::nullopt) {
  auto pair = AmbrelKeyPair::from_seeds(
      "ambrel-key-5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20", SecretBytes(Bytes(32, 0x2a)), SecretBytes(Bytes(64, 0x11)),
      SecretBytes(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")),
      SecretBytes(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")),
      time_at(1735787045, 123456700), expires_at);
  EXPECT_TRUE(pair.has_value()) << pair.error().to_string();
  return std::move(pair).value();
}

void expect_same_pair(const AmbrelKeyPair& a, const AmbrelKeyPair& b) {
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(a.ml_dsa_signing_key(), b.ml_dsa_signing_key());
  EXPECT_EQ(a.ml_dsa_verifying_key(), b.ml_dsa_verifying_key());
  EXPECT_EQ(a.ml_kem_decapsulation_key(), b.ml_kem_decapsulation_key());
  EXPECT_EQ(a.ml_kem_encapsulation_key(), b.ml_kem_encapsulation_key());
  EXPECT_EQ(a.ed25519_signing_key(), b.ed25519_signing_key());
  EXPECT_EQ(a.ed25519_verifying_key(), b.ed25519_verifying_key());
  EXPECT_EQ(a.x25519_secret_key(), b.x25519_secret_key());
  EXPECT_EQ(a.x25519_public_key(), b.x25519_public_key());
  EXPECT_EQ(a.created_at(), b.created_at());
  EXPECT_EQ(a.expires_at(), b.expires_at());
  EXPECT_EQ(a.public_keys(), b.public_keys());
}

Bytes with_header(const char* magic, std::uint8_t version, std::string_view json) {
  Bytes blob(magic, magic + 4);
  blob.push_back(version);
  blob.insert(blob.end(), json.begin(), json.end());
  return blob;
}

std::string blob_json(const SecretBytes& blob) {
  return std::string(reinterpret_cast<const char*>(blob.data()) + 5, blob.size() - 5);
}

// ------------------------------------------------------------------ errors

TEST(PqError, DisplayTextsCarryTheKindPrefix) {
  const std::pair<PqError, const char*> cases[] = {
      {PqError::key_generation("m"), "key generation failed: m"},
      {PqError::signing("m"), "signing failed: m"},
      {PqError::verification("m"), "signature verification failed: m"},
      {PqError::encryption("m"), "encryption failed: m"},
      {PqError::decryption("m"), "decryption failed: m"},
      {PqError{PqError::Kind::kAuditChainBroken, "hash mismatch", 17}, "audit chain broken at entry 17: hash mismatch"},
      {PqError::serialization("m"), "serialization error: m"},
      {PqError::replay("abc"), "replay detected: nonce abc already seen"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// --------------------------------------------------------- key generation

TEST(AmbrelKeyPair, GeneratedKeysBelongTogether) {
  const AmbrelKeyPair pair = AmbrelKeyPair::generate();
  ASSERT_EQ(pair.ml_dsa_signing_key().size(), 32u);
  ASSERT_EQ(pair.ml_kem_decapsulation_key().size(), 64u);
  EXPECT_EQ(pair.ml_dsa_verifying_key().size(), 1952u);
  EXPECT_EQ(pair.ml_kem_encapsulation_key().size(), 1184u);

  // Each public key derives from the secret beside it.
  const Bytes message = text_bytes("hello");
  const auto ml_dsa_signature = prim::ml_dsa_sign(
      std::span<const std::uint8_t, 32>(pair.ml_dsa_signing_key().data(), 32), message);
  ASSERT_TRUE(ml_dsa_signature.has_value());
  EXPECT_EQ(prim::ml_dsa_verify(std::span<const std::uint8_t, 1952>(pair.ml_dsa_verifying_key().data(), 1952),
                                message, std::span<const std::uint8_t, 3309>(ml_dsa_signature->data(), 3309))
                .value_or(false),
            true);
  const auto encapsulated = prim::ml_kem_encapsulate(
      std::span<const std::uint8_t, 1184>(pair.ml_kem_encapsulation_key().data(), 1184));
  ASSERT_TRUE(encapsulated.has_value());
  const auto secret =
      prim::ml_kem_decapsulate(std::span<const std::uint8_t, 64>(pair.ml_kem_decapsulation_key().data(), 64),
                               std::span<const std::uint8_t, 1088>(encapsulated->ciphertext.data(), 1088));
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, encapsulated->secret);
  EXPECT_EQ(prim::ed25519_public_from_seed(std::span<const std::uint8_t, 32>(pair.ed25519_signing_key().data(), 32))
                .value_or(Bytes{}),
            pair.ed25519_verifying_key());
  EXPECT_EQ(prim::x25519_public_from_secret(std::span<const std::uint8_t, 32>(pair.x25519_secret_key().data(), 32))
                .value_or(Bytes{}),
            pair.x25519_public_key());
}

TEST(AmbrelKeyPair, FromSeedsDerivesKnownPublicKeys) {
  const AmbrelKeyPair pair = fixed_pair();
  // RFC 8032 test 1 and RFC 7748 (Alice).
  EXPECT_EQ(pair.ed25519_verifying_key(), hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_EQ(pair.x25519_public_key(), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // Wycheproof's ML-DSA-65 key for the seed 2a...2a starts f5408337.
  EXPECT_EQ(Bytes(pair.ml_dsa_verifying_key().begin(), pair.ml_dsa_verifying_key().begin() + 4), hex("f5408337"));
}

TEST(AmbrelKeyPair, FromSeedsRejectsWrongSeedLengths) {
  const SecretBytes s32(Bytes(32, 1)), s64(Bytes(64, 1)), s31(Bytes(31, 1)), s33(Bytes(33, 1)),
      s65(Bytes(65, 1));
  struct Case {
    const SecretBytes *ml_dsa, *ml_kem, *ed25519, *x25519;
    const char* error;
  };
  const Case cases[] = {
      {&s31, &s64, &s32, &s32, "key generation failed: ML-DSA seed must be 32 bytes, got 31"},
      {&s32, &s32, &s32, &s32, "key generation failed: ML-KEM seed must be 64 bytes, got 32"},
      {&s32, &s64, &s64, &s32, "key generation failed: Ed25519 seed must be 32 bytes, got 64"},
      {&s32, &s64, &s32, &s31, "key generation failed: X25519 secret must be 32 bytes, got 31"},
      // One byte too many is as wrong as one too few.
      {&s33, &s64, &s32, &s32, "key generation failed: ML-DSA seed must be 32 bytes, got 33"},
      {&s32, &s65, &s32, &s32, "key generation failed: ML-KEM seed must be 64 bytes, got 65"},
      {&s32, &s64, &s33, &s32, "key generation failed: Ed25519 seed must be 32 bytes, got 33"},
      {&s32, &s64, &s32, &s33, "key generation failed: X25519 secret must be 32 bytes, got 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto pair = AmbrelKeyPair::from_seeds("id", *c.ml_dsa, *c.ml_kem, *c.ed25519, *c.x25519, UtcTime(),
                                                std::nullopt);
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().to_string(), c.error);
  }
}

TEST(AmbrelKeyPair, IdsAreUniqueVersion4Texts) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const AmbrelKeyPair pair = AmbrelKeyPair::generate();
    const std::string& id = pair.id();
    ASSERT_EQ(id.size(), 47u) << id;
    ASSERT_TRUE(id.starts_with("ambrel-key-")) << id;
    EXPECT_EQ(id[11 + 14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[11 + 19]), std::string_view::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(AmbrelKeyPair, Expiry) {
  const AmbrelKeyPair forever = AmbrelKeyPair::generate();
  EXPECT_FALSE(forever.expires_at().has_value());
  EXPECT_FALSE(forever.is_expired(time_at(UtcTime::kMaxUnixSeconds)));

  const auto zero = AmbrelKeyPair::generate_with_expiry(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->expires_at(), zero->created_at());
  EXPECT_FALSE(zero->is_expired(zero->created_at())) << "expiry is strictly earlier than now";
  EXPECT_TRUE(zero->is_expired(*UtcTime::from_unix(zero->created_at().unix_seconds(),
                                                   zero->created_at().subsec_nanos() + 1)));
  EXPECT_TRUE(zero->is_expired());

  const auto negative = AmbrelKeyPair::generate_with_expiry(-1);
  ASSERT_TRUE(negative.has_value());
  EXPECT_TRUE(negative->is_expired(negative->created_at()));

  const auto hour = AmbrelKeyPair::generate_with_expiry(3600);
  ASSERT_TRUE(hour.has_value());
  EXPECT_EQ(hour->expires_at(), hour->created_at().plus_seconds(3600));
  EXPECT_FALSE(hour->is_expired());

  for (const std::int64_t seconds : {INT64_MAX, INT64_MIN}) {
    const auto unrepresentable = AmbrelKeyPair::generate_with_expiry(seconds);
    ASSERT_FALSE(unrepresentable.has_value());
    EXPECT_EQ(unrepresentable.error().kind, PqError::Kind::kKeyGeneration);
  }
}

// ------------------------------------------------------------------- blobs

TEST(AmbrelKeyPair, SecretBlobRoundTripsToTheNanosecond) {
  for (const std::optional<UtcTime>& expiry : {std::optional<UtcTime>(), std::optional(time_at(1767323045, 1))}) {
    const AmbrelKeyPair pair = fixed_pair(expiry);
    const SecretBytes blob = pair.to_secret_bytes();
    ASSERT_GT(blob.size(), 5u);
    EXPECT_EQ(Bytes(blob.data(), blob.data() + 5), with_header("AMSK", 1, ""));
    const auto decoded = AmbrelKeyPair::from_secret_bytes(blob.bytes());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    expect_same_pair(pair, *decoded);
  }
  const AmbrelKeyPair generated = AmbrelKeyPair::generate();
  const auto decoded = AmbrelKeyPair::from_secret_bytes(generated.to_secret_bytes().bytes());
  ASSERT_TRUE(decoded.has_value());
  expect_same_pair(generated, *decoded);
}

TEST(AmbrelKeyPair, SecretBlobJsonHasWireMemberOrder) {
  const std::string json = blob_json(fixed_pair().to_secret_bytes());
  EXPECT_TRUE(json.starts_with(
      R"({"id":"ambrel-key-5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20","created_at":"2025-01-02T03:04:05.123456700Z",)"
      R"("expires_at":null,"ml_dsa_signing_key":[42,42,)"))
      << json.substr(0, 200);
  const char* order[] = {"ml_dsa_signing_key", "ml_dsa_verifying_key", "ml_kem_decapsulation_key",
                         "ml_kem_encapsulation_key", "ed25519_signing_key", "ed25519_verifying_key",
                         "x25519_secret_key", "x25519_public_key"};
  std::size_t last = 0;
  for (const char* name : order) {
    const std::size_t at = json.find("\"" + std::string(name) + "\":[");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_TRUE(json.ends_with("]}"));
  EXPECT_EQ(json.find(' '), std::string::npos);
  EXPECT_TRUE(json::parse(json).has_value());
}

TEST(Blobs, HeaderErrorsInCheckOrder) {
  const Bytes secret_blob = fixed_pair().to_secret_bytes().bytes();
  const Bytes bundle_blob = fixed_pair().public_keys().to_bytes();
  struct Case {
    const char* name;
    Bytes blob;
    const char* secret_error;
    const char* bundle_error;
  };
  const Case cases[] = {
      {"empty", {}, "keypair blob too short for header", "public bundle too short for header"},
      {"magic only", text_bytes("AMSK"), "keypair blob too short for header", "public bundle too short for header"},
      {"unknown magic", with_header("XXXX", 1, "{}"), "keypair magic mismatch (not a AMSK blob)",
       "public bundle magic mismatch (not a AMPB blob)"},
      {"version 2 secret", with_header("AMSK", 2, "{}"), "unsupported keypair version 2, expected 1",
       "public bundle magic mismatch (not a AMPB blob)"},
      {"version 0 bundle", with_header("AMPB", 0, "{}"), "keypair magic mismatch (not a AMSK blob)",
       "unsupported public bundle version 0, expected 1"},
      {"version 255 secret, bad JSON", with_header("AMSK", 255, "x"), "unsupported keypair version 255, expected 1",
       "public bundle magic mismatch (not a AMPB blob)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = AmbrelKeyPair::from_secret_bytes(c.blob);
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().kind, PqError::Kind::kSerialization);
    EXPECT_EQ(pair.error().message, c.secret_error);
    const auto bundle = PublicKeyBundle::from_bytes(c.blob);
    ASSERT_FALSE(bundle.has_value());
    EXPECT_EQ(bundle.error().kind, PqError::Kind::kSerialization);
    EXPECT_EQ(bundle.error().message, c.bundle_error);
  }
  // A blob of the other kind fails at the magic.
  EXPECT_EQ(AmbrelKeyPair::from_secret_bytes(bundle_blob).error().message, "keypair magic mismatch (not a AMSK blob)");
  EXPECT_EQ(PublicKeyBundle::from_bytes(secret_blob).error().message,
            "public bundle magic mismatch (not a AMPB blob)");
}

TEST(Blobs, JsonStageErrorsCarryTheReaderText) {
  struct Case {
    const char* name;
    std::string json;
    const char* detail;  // after the "... decode: " prefix; empty = any
  };
  const Case cases[] = {
      {"header only", "", ""},
      {"not JSON", "{", ""},
      {"trailing data", "{} {}", ""},
      {"array", "[]", "invalid type: sequence, expected struct "},
      {"missing id", "{}", "missing field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = AmbrelKeyPair::from_secret_bytes(with_header("AMSK", 1, c.json));
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().kind, PqError::Kind::kSerialization);
    EXPECT_TRUE(pair.error().message.starts_with(std::string("keypair decode: ") + c.detail)) << pair.error().message;
    EXPECT_GT(pair.error().message.size(), std::string("keypair decode: ").size());
    const auto bundle = PublicKeyBundle::from_bytes(with_header("AMPB", 1, c.json));
    ASSERT_FALSE(bundle.has_value());
    EXPECT_TRUE(bundle.error().message.starts_with(std::string("public bundle decode: ") + c.detail))
        << bundle.error().message;
  }
}

// Decoding a secret blob, whether it succeeds or fails anywhere along the
// way, leaves no copy of a seed in freed memory.
TEST(Blobs, SecretBlobDecodingLeavesNoSeedBehind) {
  const AmbrelKeyPair pair = fixed_pair();
  const std::string good = blob_json(pair.to_secret_bytes());
  const std::size_t x25519_secret = good.find("\"x25519_secret_key\":[");
  ASSERT_NE(x25519_secret, std::string::npos);
  const struct {
    std::string name;
    std::string json;
  } kCases[] = {
      {"decodes", good},
      {"trailing data", good + "x"},
      {"comma before the end", good.substr(0, good.size() - 1) + ",}"},
      {"missing the last member", good.substr(0, good.rfind(",\"x25519_public_key\"")) + "}"},
      {"cut inside the last seed", good.substr(0, x25519_secret + 40)},
      {"a seed byte out of range", good.substr(0, x25519_secret + 21) + "256," + good.substr(x25519_secret + 21)},
  };
  for (const Bytes& seed : {pair.ed25519_signing_key().bytes(), pair.x25519_secret_key().bytes()}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      const Bytes blob = with_header("AMSK", 1, c.json);
      ambrel::testing::AllocationWatch watch(seed);
      {
        const auto decoded = AmbrelKeyPair::from_secret_bytes(blob);
        EXPECT_EQ(decoded.has_value(), c.name == "decodes");
      }
      EXPECT_EQ(watch.unwiped_frees(), 0);
    }
  }
}

TEST(Blobs, SecretBlobFieldErrors) {
  // A complete wire record, then one member changed or removed at a time.
  const std::string good = blob_json(fixed_pair().to_secret_bytes());
  const auto without = [&](const std::string& member) {
    json::Value value = *json::parse(good);
    auto& members = value.as_object();
    std::erase_if(members, [&](const auto& m) { return m.first == member; });
    return json::write(value);
  };
  const auto with = [&](const std::string& member, json::Value replacement) {
    json::Value value = *json::parse(good);
    for (auto& [name, v] : value.as_object()) {
      if (name == member) v = std::move(replacement);
    }
    return json::write(value);
  };
  struct Case {
    std::string json;
    const char* error;
  };
  const Case cases[] = {
      {without("created_at"), "keypair decode: missing field `created_at`"},
      {without("x25519_secret_key"), "keypair decode: missing field `x25519_secret_key`"},
      // A secret blob's errors name kinds of values, never the values.
      {with("id", json::Value(std::uint64_t{7})), "keypair decode: field `id`: invalid type: integer, expected a string at "},
      {with("created_at", json::Value("yesterday")), "keypair decode: field `created_at`: "},
      {with("ml_dsa_signing_key", json::Array{json::Value(std::uint64_t{256})}),
       "keypair decode: field `ml_dsa_signing_key`: invalid value: integer, expected u8 at "},
      {with("ml_kem_decapsulation_key", json::Value("AAAA")),
       "keypair decode: field `ml_kem_decapsulation_key`: invalid type: string, expected a sequence at "},
      {"{\"id\":\"a\",\"id\":\"b\"}", "keypair decode: duplicate field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto pair = AmbrelKeyPair::from_secret_bytes(with_header("AMSK", 1, c.json));
    ASSERT_FALSE(pair.has_value());
    EXPECT_TRUE(pair.error().message.starts_with(c.error)) << pair.error().message;
  }
}

TEST(Blobs, KeyLengthsAreNotCheckedOnDecode) {
  const std::string json =
      R"({"id":"k","created_at":"2025-01-02T03:04:05Z","expires_at":null,"ml_dsa_signing_key":[1],)"
      R"("ml_dsa_verifying_key":[],"ml_kem_decapsulation_key":[2,3],"ml_kem_encapsulation_key":[],)"
      R"("ed25519_signing_key":[],"ed25519_verifying_key":[4],"x25519_secret_key":[],"x25519_public_key":[5],)"
      R"("future_member":{"a":[1,2]}})";
  const auto pair = AmbrelKeyPair::from_secret_bytes(with_header("AMSK", 1, json));
  ASSERT_TRUE(pair.has_value()) << pair.error().to_string();
  EXPECT_EQ(pair->ml_dsa_signing_key().bytes(), Bytes{1});
  EXPECT_EQ(pair->ml_kem_decapsulation_key().bytes(), (Bytes{2, 3}));
  EXPECT_TRUE(pair->ml_dsa_verifying_key().empty());
  EXPECT_EQ(pair->x25519_public_key(), Bytes{5});
  EXPECT_EQ(pair->created_at(), time_at(1735787045));
}

// ------------------------------------------------------------------ bundle

PublicKeyBundle small_bundle() {
  return PublicKeyBundle{"key \"1\"", {0, 9, 10}, {}, {99, 100, 255}, {7},
                         time_at(1735787045, 120000000), std::nullopt};
}

TEST(PublicKeyBundle, JsonIsCompactInFieldOrder) {
  PublicKeyBundle bundle = small_bundle();
  const std::string expected =
      R"({"id":"key \"1\"","ml_dsa_verifying_key":[0,9,10],"ml_kem_encapsulation_key":[],)"
      R"("ed25519_verifying_key":[99,100,255],"x25519_public_key":[7],"created_at":"2025-01-02T03:04:05.120Z",)"
      R"("expires_at":null})";
  EXPECT_EQ(bundle.to_json(), expected);
  bundle.expires_at = time_at(1767323045);
  EXPECT_TRUE(bundle.to_json().ends_with(R"("expires_at":"2026-01-02T03:04:05Z"})"));
  const Bytes blob = bundle.to_bytes();
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 5), text_bytes("AMPB\x01"));
  EXPECT_EQ(Bytes(blob.begin() + 5, blob.end()), text_bytes(bundle.to_json()));
}

TEST(PublicKeyBundle, RoundTripsThroughBlobAndJson) {
  const PublicKeyBundle bundle = AmbrelKeyPair::generate_with_expiry(60)->public_keys();
  EXPECT_EQ(PublicKeyBundle::from_bytes(bundle.to_bytes()).value_or(PublicKeyBundle{}), bundle);
  EXPECT_EQ(PublicKeyBundle::from_json(bundle.to_json()).value_or(PublicKeyBundle{}), bundle);
}

TEST(PublicKeyBundle, ReaderRules) {
  const std::string keys =
      R"("ml_dsa_verifying_key":[1],"ml_kem_encapsulation_key":[2],"ed25519_verifying_key":[3],)"
      R"("x25519_public_key":[4])";
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::optional<UtcTime>> expires_at;  // absent: must fail
    const char* error;
  };
  const UtcTime created = time_at(1735787045);
  const Case cases[] = {
      {"extra member", R"({"id":"k",)" + keys + R"(,"created_at":"2025-01-02T03:04:05Z","extra":[1,{}]})",
       std::optional<UtcTime>(), ""},
      {"expires_at missing", R"({"id":"k",)" + keys + R"(,"created_at":"2025-01-02T03:04:05Z"})",
       std::optional<UtcTime>(), ""},
      {"members reordered, offset times",
       R"({"expires_at":"2025-01-02T05:04:05+02:00","created_at":"2025-01-02T03:04:05Z",)" + keys + R"(,"id":"k"})",
       std::optional(time_at(1735787045)), ""},
      {"created_at missing", R"({"id":"k",)" + keys + R"(,"expires_at":null})", std::nullopt,
       "missing field `created_at`"},
      {"created_at null", R"({"id":"k",)" + keys + R"(,"created_at":null})", std::nullopt,
       "field `created_at`: invalid type: null, expected a string"},
      {"key missing", R"({"id":"k","created_at":"2025-01-02T03:04:05Z"})", std::nullopt,
       "missing field `ml_dsa_verifying_key`"},
      {"byte out of range",
       R"({"id":"k","ml_dsa_verifying_key":[1],"ml_kem_encapsulation_key":[2,300],"created_at":"2025-01-02T03:04:05Z"})",
       std::nullopt, "field `ml_kem_encapsulation_key`: invalid value: integer `300`, expected u8"},
      {"duplicate member", R"({"id":"k","id":"k",)" + keys + R"(,"created_at":"2025-01-02T03:04:05Z"})",
       std::nullopt, "duplicate field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bundle = PublicKeyBundle::from_json(c.json);
    if (c.expires_at) {
      ASSERT_TRUE(bundle.has_value()) << bundle.error().to_string();
      EXPECT_EQ(bundle->id, "k");
      EXPECT_EQ(bundle->x25519_public_key, Bytes{4});
      EXPECT_EQ(bundle->created_at, created);
      EXPECT_EQ(bundle->expires_at, *c.expires_at);
    } else {
      ASSERT_FALSE(bundle.has_value());
      EXPECT_EQ(bundle.error().kind, PqError::Kind::kSerialization);
      EXPECT_TRUE(bundle.error().message.starts_with(c.error)) << bundle.error().message;
    }
  }
}

// ------------------------------------------------------------ byte arrays

TEST(ByteArrays, WriterMatchesTheJsonWriterForEveryByte) {
  Bytes all(256);
  json::Array numbers;
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
    numbers.emplace_back(std::uint64_t{i});
  }
  std::string text = "prefix";
  append_byte_array(text, all);
  EXPECT_EQ(text, "prefix" + json::write(json::Value(numbers)));

  std::string empty;
  append_byte_array(empty, {});
  EXPECT_EQ(empty, "[]");
  RecordReader reader(std::string_view(text).substr(6));
  EXPECT_EQ(reader.read_bytes(), all);
}

// ------------------------------------------------------------ SecretBytes

TEST(SecretBytes, CopiesAndMoves) {
  SecretBytes a(Bytes{1, 2, 3});
  SecretBytes b = a;
  EXPECT_EQ(a, b);
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.bytes(), (Bytes{1, 2, 3}));
  b = SecretBytes(Bytes{9});
  EXPECT_EQ(b.bytes(), Bytes{9});
  b = c;
  EXPECT_EQ(b, c);
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.bytes(), (Bytes{1, 2, 3}));
}

// --------------------------------------------------------------- key file

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "ambrel_keys_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/key.amsk";
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  void write_file(const std::string& content, mode_t mode) {
    std::remove(path_.c_str());
    std::ofstream(path_) << content;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }

  static std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The names in `dir`, "." and ".." left out.
  static std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
  }

  std::string dir_, path_;
  mode_t old_umask_ = 0;
};

TEST_F(KeyFileTest, SaveAndLoadRoundTrip) {
  const AmbrelKeyPair pair = fixed_pair(time_at(1767323045, 5));
  ASSERT_TRUE(pair.save_to_file(path_).has_value());
  EXPECT_EQ(mode_of(path_), 0600u);
  const auto loaded = AmbrelKeyPair::load_from_file(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  expect_same_pair(pair, *loaded);
}

TEST_F(KeyFileTest, ExistingFileLosesGroupAndOtherBitsOnly) {
  const std::pair<mode_t, mode_t> cases[] = {
      {0644, 0600}, {0400, 0400}, {0640, 0600}, {0604, 0600}, {0700, 0700}, {0777, 0700}, {0600, 0600},
  };
  const AmbrelKeyPair pair = fixed_pair();
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    // Longer old content shows that the file is truncated.
    write_file(std::string(20000, 'x'), before);
    ASSERT_TRUE(pair.save_to_file(path_).has_value());
    EXPECT_EQ(mode_of(path_), after);
    const auto loaded = AmbrelKeyPair::load_from_file(path_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->id(), pair.id());
  }
}

TEST_F(KeyFileTest, FileErrors) {
  const std::string missing_dir = dir_ + "/no/such/dir/key";
  const auto saved = fixed_pair().save_to_file(missing_dir);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(),
            "serialization error: open key file " + missing_dir + ": No such file or directory");

  const auto loaded = AmbrelKeyPair::load_from_file(dir_ + "/absent");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(),
            "serialization error: read key file " + dir_ + "/absent: No such file or directory");

  const auto directory = AmbrelKeyPair::load_from_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "read key file " + dir_ + ": Is a directory");

  write_file(fixed_pair().public_keys().to_json(), 0600);
  const auto not_a_key = AmbrelKeyPair::load_from_file(path_);
  ASSERT_FALSE(not_a_key.has_value());
  EXPECT_EQ(not_a_key.error().message, "keypair magic mismatch (not a AMSK blob)");
}

TEST_F(KeyFileTest, ModeIgnoresTheUmask) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;  // none: no file at the path
    mode_t expected;
  };
  const Case cases[] = {
      {0, std::nullopt, 0600},    {077, std::nullopt, 0600}, {0277, std::nullopt, 0600},
      {0, 0644, 0600},            {0277, 0640, 0600},        {0277, 0400, 0400},
  };
  const AmbrelKeyPair pair = fixed_pair();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " existing "
                                    << (c.existing ? *c.existing : 0));
    std::remove(path_.c_str());
    if (c.existing) write_file("old", *c.existing);
    ::umask(c.umask);
    ASSERT_TRUE(pair.save_to_file(path_).has_value());
    ::umask(022);
    EXPECT_EQ(mode_of(path_), c.expected);
  }
}

TEST_F(KeyFileTest, SymlinkAtThePathIsReplacedNotFollowed) {
  const std::string target = dir_ + "/target";
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    std::remove(target.c_str());
    if (c.target_exists) {
      std::ofstream(target) << "not a key";
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);

    ASSERT_TRUE(fixed_pair().save_to_file(path_).has_value());

    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (c.target_exists) {
      EXPECT_EQ(read_text(target), "not a key");
      EXPECT_EQ(mode_of(target), 0644u);
    } else {
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link was followed";
    }
    EXPECT_TRUE(AmbrelKeyPair::load_from_file(path_).has_value());
  }
  std::remove(target.c_str());
}

TEST_F(KeyFileTest, DescriptorOpenOnTheOldFileNeverSeesTheNewKey) {
  write_file("old public content", 0644);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(fixed_pair().save_to_file(path_).has_value());

  char buffer[64] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "old public content");
  const auto loaded = AmbrelKeyPair::load_from_file(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->id(), fixed_pair().id());
}

TEST_F(KeyFileTest, NoTemporaryFileIsLeftBehind) {
  ASSERT_TRUE(fixed_pair().save_to_file(path_).has_value());
  ASSERT_TRUE(fixed_pair().save_to_file(path_).has_value());  // over an existing file
  EXPECT_EQ(entries(dir_), std::set<std::string>{"key.amsk"});
  std::remove(path_.c_str());

  // A failure root cannot bypass, after the temporary file was written: a
  // file cannot be renamed over a directory.
  const std::string directory = dir_ + "/a_directory";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const auto over_directory = fixed_pair().save_to_file(directory);
  ASSERT_FALSE(over_directory.has_value());
  EXPECT_EQ(over_directory.error().to_string(),
            "serialization error: write key file " + directory + ": Is a directory");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"a_directory"});
  EXPECT_TRUE(entries(directory).empty());
  ::rmdir(directory.c_str());
}

TEST_F(KeyFileTest, LoadRefusesFilesLargerThanOneMebibyte) {
  const std::string too_large = "read key file " + path_ + ": key file is larger than 1048576 bytes";
  struct Case {
    const char* name;
    off_t size;
    std::string expected;
  };
  const Case cases[] = {
      // At the limit the file is read, and fails as the non-key it is.
      {"1 MiB", off_t{1} << 20, "keypair magic mismatch (not a AMSK blob)"},
      {"1 MiB + 1", (off_t{1} << 20) + 1, too_large},
      // Sparse: refused at once, not read.
      {"4 GiB", off_t{1} << 32, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("", 0600);
    ASSERT_EQ(::truncate(path_.c_str(), c.size), 0);
    const auto loaded = AmbrelKeyPair::load_from_file(path_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, PqError::Kind::kSerialization);
    EXPECT_EQ(loaded.error().message, c.expected);
  }

  // A file that reads longer than its size says (here without end) is
  // refused once the one buffer is full, not read on and on.
  const auto endless = AmbrelKeyPair::load_from_file("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message, "read key file /dev/zero: key file is longer than its reported size");
}

}  // namespace
}  // namespace ambrel::pq
