#include "ambrel/pq/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/core/json.h"
#include "ambrel/core/uuid.h"
#include "ambrel/pq/replay_cache.h"
#include "channel_internal.h"
#include "signed_payload_internal.h"
#include "primitives.h"
#include "testing/fixed_keys.h"
#include "testing/log_capture.h"

namespace ambrel::pq {
namespace {

using Kind = PqError::Kind;
namespace ci = channel_internal;

constexpr std::string_view kAeadFailure = "decryption failed: AEAD decrypt: authentication tag mismatch";
constexpr std::string_view kCacheCleared = "nonce cache cleared, consider increasing max_tracked_nonces";
// A nonce of the form senders write.
constexpr std::string_view kNonce = "6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5f";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

template <typename T>
void expect_error(const Result<T, PqError>& result, Kind kind, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected: " << text;
  EXPECT_EQ(result.error().kind, kind) << result.error().to_string();
  EXPECT_EQ(result.error().to_string(), text);
}

// Key generation costs milliseconds: the pairs are made once for the file.
struct Keys {
  AmbrelKeyPair alice = AmbrelKeyPair::generate();
  AmbrelKeyPair bob = AmbrelKeyPair::generate();
  AmbrelKeyPair carol = AmbrelKeyPair::generate();
};

const Keys& keys() {
  static const Keys* const instance = new Keys();
  return *instance;
}

EncryptedPayload parse(const Bytes& sealed) {
  auto payload = EncryptedPayload::from_json(text_of(sealed));
  EXPECT_TRUE(payload.has_value()) << payload.error();
  return payload.value_or(EncryptedPayload{});
}

Bytes serialise(const EncryptedPayload& payload) { return bytes_of(payload.to_json()); }

// Seals `signed_bytes` for bob exactly as alice's channel would.
Bytes seal_for_bob(const SignedBytes& signed_bytes) {
  const std::string text = signed_bytes.to_json();
  auto payload = ci::seal({keys().bob.ml_kem_encapsulation_key(), keys().bob.id(), &keys().bob.x25519_public_key()},
                          bytes_of(text));
  EXPECT_TRUE(payload.has_value());
  return serialise(*payload);
}

SignedPayload signed_by(const AmbrelKeyPair& pair, std::string_view data, std::string nonce,
                        UtcTime signed_at = UtcTime::now()) {
  const SigningKeys signing_keys(pair.ml_dsa_signing_key(), &pair.ed25519_signing_key());
  auto payload = sign_payload({signing_keys, pair.id(), true}, bytes_of(data), std::move(nonce), signed_at);
  EXPECT_TRUE(payload.has_value());
  return *payload;
}

// --------------------------------------------------------------- JSON forms

constexpr std::string_view kPayloadJson =
    R"({"kem_ciphertext":[1,2],"encrypted_data":[3,255],"nonce":[4],"auth_tag":[],)"
    R"("ephemeral_x25519_pk":[],"recipient_key_id":"ambrel-key-b","payload_id":"p-1"})";

TEST(EncryptedPayloadJson, WritesMembersInOrderAndReadsBack) {
  const EncryptedPayload payload{{1, 2}, {3, 255}, {4}, {}, {}, "ambrel-key-b", "p-1"};
  EXPECT_EQ(payload.to_json(), kPayloadJson);

  const auto read = EncryptedPayload::from_json(kPayloadJson);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->to_json(), kPayloadJson);

  const auto shuffled = EncryptedPayload::from_json(
      R"({"payload_id":"p-1","extra":{"x":[1]},"recipient_key_id":"ambrel-key-b","ephemeral_x25519_pk":[],)"
      R"("auth_tag":[],"nonce":[4],"encrypted_data":[3,255],"kem_ciphertext":[1,2]})");
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error();
  EXPECT_EQ(shuffled->to_json(), kPayloadJson);
}

TEST(EncryptedPayloadJson, RejectsMissingAndMistypedMembers) {
  for (const std::string member : {"kem_ciphertext", "encrypted_data", "nonce", "auth_tag", "ephemeral_x25519_pk",
                                   "recipient_key_id", "payload_id"}) {
    SCOPED_TRACE(member);
    auto value = json::parse(kPayloadJson);
    ASSERT_TRUE(value.has_value());
    std::erase_if(value->as_object(), [&](const auto& m) { return m.first == member; });
    const auto read = EncryptedPayload::from_json(json::write(*value));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "missing field `" + member + "`");
  }

  const struct {
    std::string_view json;
    std::string_view error_start;
  } kCases[] = {
      {"[]", "invalid type: "},
      {R"({"kem_ciphertext":[1,2],"kem_ciphertext":[1]})", "duplicate field `kem_ciphertext`"},
      {R"({"kem_ciphertext":[256],"encrypted_data":[],"nonce":[],"auth_tag":[],"ephemeral_x25519_pk":[],)"
       R"("recipient_key_id":"b","payload_id":"p"})",
       "field `kem_ciphertext`: "},
      {R"({"kem_ciphertext":[],"encrypted_data":[],"nonce":[],"auth_tag":[],"ephemeral_x25519_pk":[],)"
       R"("recipient_key_id":7,"payload_id":"p"})",
       "field `recipient_key_id`: invalid type: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    const auto read = EncryptedPayload::from_json(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
  }
}

SignedBytes fixture_signed_bytes() {
  SignedBytes fixture;
  fixture.signed_payload.data = bytes_of("hi");
  fixture.signed_payload.ml_dsa_signature = {9};
  fixture.signed_payload.key_id = "k";
  fixture.signed_payload.signed_at = *UtcTime::from_unix(1735787045, 120'000'000);
  fixture.signed_payload.nonce = "n";
  fixture.context_id = "ctx";
  fixture.correlation_id = "corr";
  return fixture;
}

constexpr std::string_view kSignedBytesJson =
    R"({"signed_payload":{"data":[104,105],"ml_dsa_signature":[9],"ed25519_signature":null,"key_id":"k",)"
    R"("signed_at":"2025-01-02T03:04:05.120Z","nonce":"n"},"context_id":"ctx","correlation_id":"corr"})";

TEST(SignedBytesJson, WritesMembersInOrderWithNullEd25519) {
  SignedBytes fixture = fixture_signed_bytes();
  EXPECT_EQ(fixture.to_json(), kSignedBytesJson);

  fixture.signed_payload.ed25519_signature = Bytes{0, 7};
  EXPECT_EQ(fixture.to_json(),
            R"({"signed_payload":{"data":[104,105],"ml_dsa_signature":[9],"ed25519_signature":[0,7],"key_id":"k",)"
            R"("signed_at":"2025-01-02T03:04:05.120Z","nonce":"n"},"context_id":"ctx","correlation_id":"corr"})");
}

TEST(SignedBytesJson, ReadsBackAndTreatsMissingEd25519AsAbsent) {
  const auto read = SignedBytes::from_json(kSignedBytesJson);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->to_json(), kSignedBytesJson);
  EXPECT_FALSE(read->signed_payload.ed25519_signature.has_value());

  // Any order, unknown members, no ed25519_signature, a time with an offset.
  const auto other = SignedBytes::from_json(
      R"({"correlation_id":"corr","context_id":"ctx","more":1,"signed_payload":{"nonce":"n",)"
      R"("signed_at":"2025-01-02T04:04:05.12+01:00","key_id":"k","ml_dsa_signature":[9],"data":[104,105]}})");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->to_json(), kSignedBytesJson);
}

TEST(SignedBytesJson, RejectsMissingMembers) {
  const struct {
    std::string_view remove_from;  // "" = the outer object
    std::string member;
    std::string error;
  } kCases[] = {
      {"", "signed_payload", "missing field `signed_payload`"},
      {"", "context_id", "missing field `context_id`"},
      {"", "correlation_id", "missing field `correlation_id`"},
      {"signed_payload", "data", "field `signed_payload`: missing field `data`"},
      {"signed_payload", "ml_dsa_signature", "field `signed_payload`: missing field `ml_dsa_signature`"},
      {"signed_payload", "key_id", "field `signed_payload`: missing field `key_id`"},
      {"signed_payload", "signed_at", "field `signed_payload`: missing field `signed_at`"},
      {"signed_payload", "nonce", "field `signed_payload`: missing field `nonce`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.member);
    auto value = json::parse(kSignedBytesJson);
    ASSERT_TRUE(value.has_value());
    json::Object& object = c.remove_from.empty() ? value->as_object() : value->as_object().front().second.as_object();
    std::erase_if(object, [&](const auto& m) { return m.first == c.member; });
    const auto read = SignedBytes::from_json(json::write(*value));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(SignedPayload, SignableBytesUseTheNumericUtcOffset) {
  const struct {
    std::string_view data;
    std::uint32_t nanos;
    std::string_view expected;
  } kCases[] = {
      {"hi", 120'000'000, "hin2025-01-02T03:04:05.120+00:00"},
      {"hi", 0, "hin2025-01-02T03:04:05+00:00"},
      {"", 123'456'700, "n2025-01-02T03:04:05.123456700+00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    SignedPayload payload = fixture_signed_bytes().signed_payload;
    payload.data = bytes_of(c.data);
    payload.signed_at = *UtcTime::from_unix(1735787045, c.nanos);
    EXPECT_EQ(text_of(payload.signable_bytes()), c.expected);
  }
}

// ------------------------------------------------------------- data flow

TEST(SecureChannel, RoundTripsBothFlowsInBothDirections) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel bob(k.bob, k.alice.public_keys());
  EXPECT_EQ(alice.local_key_id(), k.alice.id());
  EXPECT_EQ(alice.remote_key_id(), k.bob.id());

  Bytes large(70000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  for (const Bytes& data : {Bytes{}, bytes_of("hello"), large}) {
    SCOPED_TRACE(data.size());
    for (auto [from, to] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
      auto sealed = from->send_data(data);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
      auto opened = to->receive_data(*sealed);
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      EXPECT_EQ(opened->bytes(), data);

      auto signed_sealed = from->send_signed(data, "ctx", "corr");
      ASSERT_TRUE(signed_sealed.has_value()) << signed_sealed.error().to_string();
      auto received = to->receive_signed(*signed_sealed, "ctx");
      ASSERT_TRUE(received.has_value()) << received.error().to_string();
      EXPECT_EQ(received->bytes(), data);
    }
  }
}

TEST(SecureChannel, SealedPayloadHasTheDocumentedShape) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  const auto first = alice.send_data(bytes_of("hello"));
  const auto second = alice.send_data(bytes_of("hello"));
  ASSERT_TRUE(first.has_value() && second.has_value());

  const EncryptedPayload payload = parse(*first);
  EXPECT_EQ(payload.kem_ciphertext.size(), 1088u);
  EXPECT_EQ(payload.encrypted_data.size(), 5u + 16u);
  EXPECT_EQ(payload.nonce.size(), 12u);
  EXPECT_TRUE(payload.auth_tag.empty());
  EXPECT_EQ(payload.ephemeral_x25519_pk.size(), 32u);
  EXPECT_EQ(payload.recipient_key_id, k.bob.id());
  const auto uuid = Uuid::parse(payload.payload_id);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->to_string(), payload.payload_id);
  EXPECT_EQ(uuid->bytes()[6] >> 4, 4);
  EXPECT_EQ(text_of(*first), payload.to_json());  // compact, in member order

  // Fresh randomness every time.
  const EncryptedPayload again = parse(*second);
  EXPECT_NE(again.kem_ciphertext, payload.kem_ciphertext);
  EXPECT_NE(again.nonce, payload.nonce);
  EXPECT_NE(again.ephemeral_x25519_pk, payload.ephemeral_x25519_pk);
  EXPECT_NE(again.payload_id, payload.payload_id);
}

// The HKDF labels and the key schedule are wire format: a payload must open
// with a derivation written out independently of the channel.
TEST(SecureChannel, KeyScheduleIsMlKemThenX25519IntoHkdfWithFixedLabels) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  const auto sealed = alice.send_data(bytes_of("wire"));
  ASSERT_TRUE(sealed.has_value());
  const EncryptedPayload payload = parse(*sealed);

  auto kem = prim::ml_kem_decapsulate(
      std::span<const std::uint8_t, 64>(k.bob.ml_kem_decapsulation_key().data(), 64),
      std::span<const std::uint8_t, 1088>(payload.kem_ciphertext.data(), 1088));
  auto dh = prim::x25519_shared(std::span<const std::uint8_t, 32>(k.bob.x25519_secret_key().data(), 32),
                                std::span<const std::uint8_t, 32>(payload.ephemeral_x25519_pk.data(), 32));
  ASSERT_TRUE(kem.has_value() && dh.has_value());
  Bytes ikm = kem->bytes();
  ikm.insert(ikm.end(), dh->bytes().begin(), dh->bytes().end());
  const Bytes salt = bytes_of("ambrel-channel-v1");
  const Bytes info = bytes_of("ambrel-hybrid-kem-aead-1");
  auto key = prim::hkdf_sha256(salt, ikm, info);
  ASSERT_TRUE(key.has_value());
  const Bytes aad = bytes_of(k.bob.id());
  auto plain = prim::aead_open(std::span<const std::uint8_t, 32>(key->data(), 32),
                               std::span<const std::uint8_t, 12>(payload.nonce.data(), 12), aad,
                               payload.encrypted_data);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(text_of(plain->bytes()), "wire");
}

TEST(SecureChannel, RecipientMismatchIsReportedBeforeAnyDecryption) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel carol(k.carol, k.alice.public_keys());
  const std::string expected = "decryption failed: recipient key id mismatch: payload targeted '" + k.bob.id() +
                               "', decryptor holds '" + k.carol.id() + "'";

  const auto sealed = alice.send_signed(bytes_of("x"), "ctx", "corr");
  ASSERT_TRUE(sealed.has_value());
  expect_error(carol.receive_data(*sealed), Kind::kDecryption, expected);
  expect_error(carol.receive_signed(*sealed, "ctx"), Kind::kDecryption, expected);

  // Malformed crypto fields do not get a say before the recipient check.
  EncryptedPayload broken = parse(*sealed);
  broken.kem_ciphertext.clear();
  broken.nonce.clear();
  expect_error(carol.receive_data(serialise(broken)), Kind::kDecryption, expected);
}

TEST(SecureChannel, OpeningRejectsTamperingInTheAeadStep) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel bob(k.bob, k.alice.public_keys());
  const auto sealed = alice.send_data(bytes_of("attack at dawn"));
  ASSERT_TRUE(sealed.has_value());
  const EncryptedPayload original = parse(*sealed);

  const struct {
    std::string_view name;
    std::function<void(EncryptedPayload&)> change;
    std::string_view error;  // "" = opens
  } kCases[] = {
      {"first ciphertext byte", [](auto& p) { p.encrypted_data.front() ^= 1; }, kAeadFailure},
      {"tag byte", [](auto& p) { p.encrypted_data.back() ^= 0x80; }, kAeadFailure},
      {"nonce byte", [](auto& p) { p.nonce[5] ^= 1; }, kAeadFailure},
      {"kem ciphertext byte", [](auto& p) { p.kem_ciphertext[100] ^= 1; }, kAeadFailure},
      {"ephemeral key byte", [](auto& p) { p.ephemeral_x25519_pk[3] ^= 1; }, kAeadFailure},
      // Opened as PQ-only: the key misses the X25519 secret it was sealed with.
      {"ephemeral key emptied", [](auto& p) { p.ephemeral_x25519_pk.clear(); }, kAeadFailure},
      {"data shorter than the tag", [](auto& p) { p.encrypted_data.resize(15); },
       "decryption failed: AEAD decrypt: sealed data of 15 bytes is shorter than the tag"},
      {"kem ciphertext size", [](auto& p) { p.kem_ciphertext.pop_back(); },
       "decryption failed: ML-KEM ciphertext size: could not convert slice to array"},
      {"ephemeral key size", [](auto& p) { p.ephemeral_x25519_pk.pop_back(); },
       "decryption failed: X25519 public key must be 32 bytes, got 31"},
      {"nonce size", [](auto& p) { p.nonce.push_back(0); }, "decryption failed: nonce must be 12 bytes, got 13"},
      {"payload id", [](auto& p) { p.payload_id = "anything"; }, ""},
      {"auth tag", [](auto& p) { p.auth_tag = {1, 2, 3}; }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EncryptedPayload changed = original;
    c.change(changed);
    const auto opened = bob.receive_data(serialise(changed));
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      EXPECT_EQ(text_of(opened->bytes()), "attack at dawn");
    } else {
      expect_error(opened, Kind::kDecryption, c.error);
    }
  }
}

TEST(SecureChannel, RecipientKeyIdIsAuthenticatedData) {
  // A twin of bob under another id: the id check passes, the AAD differs.
  const Keys& k = keys();
  std::string twin_id = k.bob.id();
  twin_id.back() = twin_id.back() == '0' ? '1' : '0';
  auto twin = AmbrelKeyPair::from_seeds(twin_id, k.bob.ml_dsa_signing_key(), k.bob.ml_kem_decapsulation_key(),
                                        k.bob.ed25519_signing_key(), k.bob.x25519_secret_key(), k.bob.created_at(),
                                        std::nullopt);
  ASSERT_TRUE(twin.has_value()) << twin.error().to_string();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel twin_channel(*twin, k.alice.public_keys());

  const auto sealed = alice.send_data(bytes_of("x"));
  ASSERT_TRUE(sealed.has_value());
  EncryptedPayload payload = parse(*sealed);
  payload.recipient_key_id = twin_id;
  expect_error(twin_channel.receive_data(serialise(payload)), Kind::kDecryption, kAeadFailure);
}

TEST(SecureChannel, UnparsableSealedBytesAreSerializationErrors) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel bob(k.bob, k.alice.public_keys());
  for (const Bytes& sealed : {bytes_of("not json"), bytes_of("{}"), Bytes{0xff, 0xfe}}) {
    const auto opened = bob.receive_data(sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, Kind::kSerialization);
    EXPECT_TRUE(opened.error().to_string().starts_with("serialization error: ")) << opened.error().to_string();
  }
  EXPECT_EQ(bob.receive_signed(bytes_of("{}"), "ctx").error().to_string(),
            "serialization error: missing field `kem_ciphertext`");

  // A data payload opens, but its plaintext is no SignedBytes.
  const auto sealed = alice.send_data(bytes_of("plain"));
  ASSERT_TRUE(sealed.has_value());
  const auto received = bob.receive_signed(*sealed, "ctx");
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().kind, Kind::kSerialization);
}

TEST(SecureChannel, SealingChecksTheRemoteKeys) {
  const Keys& k = keys();
  const struct {
    std::string_view name;
    std::function<void(PublicKeyBundle&)> change;
    Kind kind;
    std::string_view error;
  } kCases[] = {
      {"short ML-KEM key", [](auto& b) { b.ml_kem_encapsulation_key.pop_back(); }, Kind::kKeyGeneration,
       "key generation failed: invalid ML-KEM EK bytes: could not convert slice to array"},
      // Every 12-bit coefficient 0xfff is above q, which the FIPS 203 check refuses.
      {"ML-KEM key out of range", [](auto& b) { std::ranges::fill(b.ml_kem_encapsulation_key, 0xff); },
       Kind::kKeyGeneration, "key generation failed: ML-KEM EK init: InvalidKey"},
      {"short X25519 key", [](auto& b) { b.x25519_public_key.pop_back(); }, Kind::kDecryption,
       "decryption failed: X25519 public key must be 32 bytes, got 31"},
      {"empty X25519 key", [](auto& b) { b.x25519_public_key.clear(); }, Kind::kDecryption,
       "decryption failed: X25519 public key must be 32 bytes, got 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PublicKeyBundle bob = k.bob.public_keys();
    c.change(bob);
    SecureChannel alice(k.alice, bob);
    expect_error(alice.send_data(bytes_of("x")), c.kind, c.error);
    expect_error(alice.send_signed(bytes_of("x"), "ctx", "corr"), c.kind, c.error);
  }
}

TEST(SecureChannel, DecryptorKeyChecks) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  const auto sealed = alice.send_data(bytes_of("x"));
  ASSERT_TRUE(sealed.has_value());
  const EncryptedPayload payload = parse(*sealed);

  const SecretBytes short_seed(k.bob.ml_kem_decapsulation_key().data(), 63);
  const SecretBytes short_secret(k.bob.x25519_secret_key().data(), 31);
  const struct {
    std::string_view name;
    ci::Decryptor decryptor;
    Kind kind;
    std::string_view error;
  } kCases[] = {
      {"short ML-KEM seed", {short_seed, k.bob.id(), &k.bob.x25519_secret_key()}, Kind::kKeyGeneration,
       "key generation failed: invalid ML-KEM DK seed: could not convert slice to array"},
      {"no X25519 secret", {k.bob.ml_kem_decapsulation_key(), k.bob.id(), nullptr}, Kind::kDecryption,
       "decryption failed: payload uses hybrid mode but decryptor has no X25519 key"},
      {"short X25519 secret", {k.bob.ml_kem_decapsulation_key(), k.bob.id(), &short_secret}, Kind::kDecryption,
       "decryption failed: X25519 secret key must be 32 bytes, got 31"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_error(ci::open(c.decryptor, payload), c.kind, c.error);
  }
}

TEST(SecureChannel, PqOnlyPayloadsUseTheMlKemSecretAlone) {
  const Keys& k = keys();
  auto payload = ci::seal({k.bob.ml_kem_encapsulation_key(), k.bob.id(), nullptr}, bytes_of("pq only"));
  ASSERT_TRUE(payload.has_value()) << payload.error().to_string();
  EXPECT_TRUE(payload->ephemeral_x25519_pk.empty());

  // The hybrid channel opens it, and so does a decryptor without X25519.
  SecureChannel bob(k.bob, k.alice.public_keys());
  auto opened = bob.receive_data(serialise(*payload));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(text_of(opened->bytes()), "pq only");
  auto pq_opened = ci::open({k.bob.ml_kem_decapsulation_key(), k.bob.id(), nullptr}, *payload);
  ASSERT_TRUE(pq_opened.has_value()) << pq_opened.error().to_string();
  EXPECT_EQ(text_of(pq_opened->bytes()), "pq only");
}

TEST(SecureChannel, ReceiveDataKeepsNoReplayState) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel bob(k.bob, k.alice.public_keys());
  const auto sealed = alice.send_signed(bytes_of("twice"), "ctx", "corr-7");
  ASSERT_TRUE(sealed.has_value());
  for (int i = 0; i < 2; ++i) {
    const auto opened = bob.receive_data(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // receive_data hands back the SignedBytes of a signed payload as they are.
    const auto signed_bytes = SignedBytes::from_json(text_of(opened->bytes()));
    ASSERT_TRUE(signed_bytes.has_value()) << signed_bytes.error();
    EXPECT_EQ(signed_bytes->context_id, "ctx");
    EXPECT_EQ(signed_bytes->correlation_id, "corr-7");
    EXPECT_EQ(signed_bytes->signed_payload.key_id, k.alice.id());
    EXPECT_EQ(signed_bytes->signed_payload.ml_dsa_signature.size(), 3309u);
    ASSERT_TRUE(signed_bytes->signed_payload.ed25519_signature.has_value());
    EXPECT_EQ(signed_bytes->signed_payload.ed25519_signature->size(), 64u);
  }
  // The data flow has not touched the replay cache.
  EXPECT_TRUE(bob.receive_signed(*sealed, "ctx").has_value());
}

// ------------------------------------------------------------- signed flow

std::string nonce_of(const Keys& k, const Bytes& sealed) {
  SecureChannel peek(k.bob, k.alice.public_keys());
  const auto opened = peek.receive_data(sealed);
  EXPECT_TRUE(opened.has_value());
  return SignedBytes::from_json(text_of(opened->bytes()))->signed_payload.nonce;
}

TEST(SecureChannel, SecondDeliveryIsAReplay) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel bob(k.bob, k.alice.public_keys());
  const auto sealed = alice.send_signed(bytes_of("once"), "ctx", "corr");
  ASSERT_TRUE(sealed.has_value());
  const std::string nonce = nonce_of(k, *sealed);

  EXPECT_TRUE(bob.receive_signed(*sealed, "ctx").has_value());
  expect_error(bob.receive_signed(*sealed, "ctx"), Kind::kReplayDetected,
               "replay detected: nonce " + nonce + " already seen");

  // Nonces are tracked per channel object, even for the same keys.
  SecureChannel bob_again(k.bob, k.alice.public_keys());
  EXPECT_TRUE(bob_again.receive_signed(*sealed, "ctx").has_value());
}

TEST(SecureChannel, WrongContextStillSpendsTheNonce) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel bob(k.bob, k.alice.public_keys());
  const auto sealed = alice.send_signed(bytes_of("x"), "payments", "corr");
  ASSERT_TRUE(sealed.has_value());

  expect_error(bob.receive_signed(*sealed, "refunds"), Kind::kVerification,
               "signature verification failed: signed payload context is 'payments', expected 'refunds'");
  expect_error(bob.receive_signed(*sealed, "payments"), Kind::kReplayDetected,
               "replay detected: nonce " + nonce_of(k, *sealed) + " already seen");
}

TEST(SecureChannel, RejectedSignaturesDoNotSpendTheNonce) {
  const Keys& k = keys();
  SecureChannel bob(k.bob, k.alice.public_keys());
  SignedBytes genuine{signed_by(k.alice, "pay 10", std::string(kNonce)), "ctx", "corr"};
  SignedBytes forged = genuine;
  forged.signed_payload.data = bytes_of("pay 99");

  expect_error(bob.receive_signed(seal_for_bob(forged), "ctx"), Kind::kVerification,
               "signature verification failed: ML-DSA: signature error");
  const auto accepted = bob.receive_signed(seal_for_bob(genuine), "ctx");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_EQ(text_of(accepted->bytes()), "pay 10");
}

// Data and nonce meet in the signable bytes without a length, so characters
// moved from the end of the data to the front of the nonce leave the
// signatures valid. Only nonces of the one form senders write are accepted,
// which makes the split unique.
TEST(SecureChannel, RefusesNoncesOfAnyOtherForm) {
  const Keys& k = keys();
  SignedBytes genuine{signed_by(k.alice, R"({"amount":1000})", std::string(kNonce)), "ctx", "corr"};
  SignedBytes shifted = genuine;
  shifted.signed_payload.data = bytes_of(R"({"amount":1)");
  shifted.signed_payload.nonce = "000}" + std::string(kNonce);
  ASSERT_EQ(shifted.signed_payload.signable_bytes(), genuine.signed_payload.signable_bytes());

  constexpr std::string_view kRefused =
      "signature verification failed: signed payload nonce is not a lower-case hyphenated version 4 UUID";
  SecureChannel bob(k.bob, k.alice.public_keys());
  expect_error(bob.receive_signed(seal_for_bob(shifted), "ctx"), Kind::kVerification, kRefused);

  for (const std::string_view nonce : {
           "6F1C9B0E-2A4D-4C3B-9E8F-0A1B2C3D4E5F",    // upper case
           "6f1c9b0e2a4d4c3b9e8f0a1b2c3d4e5f",        // no hyphens
           "{6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5f}",  // braces
           "6f1c9b0e-2a4d-1c3b-9e8f-0a1b2c3d4e5f",    // version 1
           "6f1c9b0e-2a4d-4c3b-ce8f-0a1b2c3d4e5f",    // not the RFC 9562 variant
           "6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5",     // one digit short
           "6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5g",    // not hexadecimal
           "",
       }) {
    SCOPED_TRACE(nonce);
    SecureChannel fresh(k.bob, k.alice.public_keys());
    expect_error(fresh.receive_signed(seal_for_bob({signed_by(k.alice, "x", std::string(nonce)), "ctx", "corr"}),
                                      "ctx"),
                 Kind::kVerification, kRefused);
  }
  const auto accepted = bob.receive_signed(seal_for_bob(genuine), "ctx");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_EQ(text_of(accepted->bytes()), R"({"amount":1000})");
}

TEST(SecureChannel, VerifiesBothSignaturesOfTheSignedPayload) {
  const Keys& k = keys();
  constexpr std::string_view kMlDsaFailure = "signature verification failed: ML-DSA: signature error";
  const struct {
    std::string_view name;
    std::function<void(SignedBytes&)> change;
    std::string_view error;  // "" = accepted
  } kCases[] = {
      {"data", [](auto& s) { s.signed_payload.data.push_back('!'); }, kMlDsaFailure},
      {"nonce", [](auto& s) { s.signed_payload.nonce.back() = s.signed_payload.nonce.back() == 'f' ? 'e' : 'f'; },
       kMlDsaFailure},
      {"signed_at by 1 ns",
       [](auto& s) {
         const UtcTime t = s.signed_payload.signed_at;
         s.signed_payload.signed_at = *UtcTime::from_unix(t.unix_seconds(), (t.subsec_nanos() + 1) % 1'000'000'000);
       },
       kMlDsaFailure},
      {"signed by someone else", [&](auto& s) { s.signed_payload = signed_by(k.carol, "hello", std::string(kNonce)); },
       kMlDsaFailure},
      {"short ML-DSA signature", [](auto& s) { s.signed_payload.ml_dsa_signature.pop_back(); },
       "signature verification failed: invalid ML-DSA signature encoding: could not convert slice to array"},
      // The last hint byte counts the hints of the last row: 255 > omega.
      {"malformed ML-DSA hint", [](auto& s) { s.signed_payload.ml_dsa_signature.back() = 0xff; },
       "signature verification failed: ML-DSA signature decode failed"},
      {"null Ed25519 signature", [](auto& s) { s.signed_payload.ed25519_signature.reset(); },
       "signature verification failed: hybrid mode requires Ed25519 signature"},
      {"short Ed25519 signature", [](auto& s) { s.signed_payload.ed25519_signature->pop_back(); },
       "signature verification failed: Ed25519 signature must be 64 bytes, got 63"},
      {"Ed25519 R byte", [](auto& s) { (*s.signed_payload.ed25519_signature)[0] ^= 1; },
       "signature verification failed: Ed25519: signature error: Verification equation was not satisfied"},
      {"Ed25519 S above the group order", [](auto& s) { (*s.signed_payload.ed25519_signature)[63] |= 0xf0; },
       "signature verification failed: Ed25519: signature error: Cannot use scalar with high-bit set"},
      // Outside the signatures: carried, never checked.
      {"key id", [](auto& s) { s.signed_payload.key_id = "someone"; }, ""},
      {"correlation id", [](auto& s) { s.correlation_id = "other"; }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SecureChannel bob(k.bob, k.alice.public_keys());
    SignedBytes signed_bytes{signed_by(k.alice, "hello", std::string(kNonce)), "ctx", "corr"};
    c.change(signed_bytes);
    const auto received = bob.receive_signed(seal_for_bob(signed_bytes), "ctx");
    if (c.error.empty()) {
      ASSERT_TRUE(received.has_value()) << received.error().to_string();
      EXPECT_EQ(text_of(received->bytes()), "hello");
    } else {
      expect_error(received, Kind::kVerification, c.error);
    }
  }
}

TEST(SecureChannel, VerifierChecksTheRemoteKeys) {
  const Keys& k = keys();
  // 32 bytes whose y has no x on the curve.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  while (prim::ed25519_point_valid(std::span<const std::uint8_t, 32>(not_a_point.data(), 32))) ++not_a_point[0];
  const struct {
    std::string_view name;
    std::function<void(PublicKeyBundle&)> change;
    Kind kind;
    std::string_view error;
  } kCases[] = {
      {"short ML-DSA key", [](auto& b) { b.ml_dsa_verifying_key.pop_back(); }, Kind::kKeyGeneration,
       "key generation failed: invalid ML-DSA VK bytes: could not convert slice to array"},
      {"short Ed25519 key", [](auto& b) { b.ed25519_verifying_key.pop_back(); }, Kind::kVerification,
       "signature verification failed: Ed25519 verifying key must be 32 bytes, got 31"},
      {"Ed25519 key off the curve", [&](auto& b) { b.ed25519_verifying_key = not_a_point; }, Kind::kVerification,
       "signature verification failed: Ed25519 VK: signature error: Cannot decompress Edwards point"},
      {"someone else's Ed25519 key", [&](auto& b) { b.ed25519_verifying_key = k.carol.ed25519_verifying_key(); },
       Kind::kVerification,
       "signature verification failed: Ed25519: signature error: Verification equation was not satisfied"},
  };
  SecureChannel alice(k.alice, k.bob.public_keys());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PublicKeyBundle remote = k.alice.public_keys();
    c.change(remote);
    SecureChannel bob(k.bob, remote);
    const auto sealed = alice.send_signed(bytes_of("x"), "ctx", "corr");
    ASSERT_TRUE(sealed.has_value());
    expect_error(bob.receive_signed(*sealed, "ctx"), c.kind, c.error);
  }
}

TEST(SecureChannel, SignerChecksAndPqOnlyVerification) {
  const Keys& k = keys();
  const AmbrelKeyPair& a = k.alice;
  const SecretBytes short_seed(a.ml_dsa_signing_key().data(), 31);
  const SecretBytes short_ed25519(a.ed25519_signing_key().data(), 31);
  const UtcTime when = *UtcTime::from_unix(1735787045);
  const SigningKeys short_ml_dsa_keys(short_seed, &a.ed25519_signing_key());
  const SigningKeys pq_only_keys(a.ml_dsa_signing_key(), nullptr);
  const SigningKeys short_ed25519_keys(a.ml_dsa_signing_key(), &short_ed25519);
  const SigningKeys hybrid_keys(a.ml_dsa_signing_key(), &a.ed25519_signing_key());
  const struct {
    std::string_view name;
    Signer signer;
    Kind kind;
    std::string_view error;
  } kCases[] = {
      {"short ML-DSA seed", {short_ml_dsa_keys, a.id(), true}, Kind::kKeyGeneration,
       "key generation failed: ML-DSA seed must be 32 bytes, got 31"},
      {"hybrid without Ed25519", {pq_only_keys, a.id(), true}, Kind::kSigning,
       "signing failed: hybrid signer missing Ed25519 key"},
      {"short Ed25519 seed", {short_ed25519_keys, a.id(), true}, Kind::kSigning,
       "signing failed: Ed25519 seed must be 32 bytes, got 31"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_error(sign_payload(c.signer, bytes_of("x"), std::string(kNonce), when), c.kind, c.error);
  }

  // Signing is deterministic for given nonce and time.
  const Signer hybrid{hybrid_keys, a.id(), true};
  const auto first = sign_payload(hybrid, bytes_of("x"), std::string(kNonce), when);
  const auto second = sign_payload(hybrid, bytes_of("x"), std::string(kNonce), when);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->ml_dsa_signature, second->ml_dsa_signature);
  EXPECT_EQ(first->ed25519_signature, second->ed25519_signature);

  // A PQ-only signer leaves the Ed25519 half out; a PQ-only verifier ignores
  // it, a hybrid one insists on it, and one without a key says so.
  const auto pq_only = sign_payload({pq_only_keys, a.id(), false}, bytes_of("x"), std::string(kNonce), when);
  ASSERT_TRUE(pq_only.has_value());
  EXPECT_FALSE(pq_only->ed25519_signature.has_value());
  EXPECT_TRUE(verify_payload({a.ml_dsa_verifying_key(), nullptr, false}, *pq_only).has_value());
  SignedPayload garbage_ed25519 = *pq_only;
  garbage_ed25519.ed25519_signature = Bytes{1, 2, 3};
  EXPECT_TRUE(verify_payload({a.ml_dsa_verifying_key(), nullptr, false}, garbage_ed25519).has_value());
  expect_error(verify_payload({a.ml_dsa_verifying_key(), &a.ed25519_verifying_key(), true}, *pq_only),
               Kind::kVerification, "signature verification failed: hybrid mode requires Ed25519 signature");
  expect_error(verify_payload({a.ml_dsa_verifying_key(), nullptr, true}, *first), Kind::kVerification,
               "signature verification failed: hybrid verifier missing Ed25519 key");
}

// A signed payload of fixed seeds, nonce and time, pinned from the signer
// that expanded its keys from the seeds on every call (format-1 audit entries
// are signed this way too): keeping the expanded keys changes no byte.
TEST(SecureChannel, SignedPayloadOfFixedSeedsIsPinned) {
  const AmbrelKeyPair pair = fixed_keys::pair();
  const SigningKeys signing_keys(pair.ml_dsa_signing_key(), &pair.ed25519_signing_key());
  const auto payload = sign_payload({signing_keys, pair.id(), true}, bytes_of("audit entry"),
                                    "3b241101-e2bb-4255-8caf-4136c566a962", *UtcTime::from_unix(1767225600, 120000000));
  ASSERT_TRUE(payload.has_value()) << payload.error().to_string();
  Bytes signatures = payload->ml_dsa_signature;
  signatures.insert(signatures.end(), payload->ed25519_signature->begin(), payload->ed25519_signature->end());
  EXPECT_EQ(fixed_keys::sha256_hex(signatures), "a25452d883962cfcf25a13b1f1e7adc0a153820996e81cb6a52c5fd5afc52da3");
}

// One channel per peer serves every thread of a service: sending and
// receiving signed payloads on many threads at once stays correct.
TEST(SecureChannel, OneChannelSignsAndVerifiesOnManyThreadsAtOnce) {
  const Keys& k = keys();
  const SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel bob(k.bob, k.alice.public_keys());
  constexpr int kThreads = 6;
  constexpr int kPerThread = 4;
  std::atomic<int> received = 0;
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string data = "payload " + std::to_string(t) + "/" + std::to_string(i);
          const auto sealed = alice.send_signed(bytes_of(data), "ctx", "corr");
          if (!sealed) continue;
          const auto opened = bob.receive_signed(*sealed, "ctx");
          if (opened && opened->bytes() == bytes_of(data)) ++received;
        }
      });
    }
  }
  EXPECT_EQ(received.load(), kThreads * kPerThread);
}

TEST(SecureChannel, ConcurrentDoubleDeliveryAcceptsExactlyOnce) {
  const Keys& k = keys();
  SecureChannel alice(k.alice, k.bob.public_keys());
  SecureChannel bob(k.bob, k.alice.public_keys());
  constexpr int kThreads = 4;
  for (int round = 0; round < 3; ++round) {
    const auto sealed = alice.send_signed(bytes_of("once"), "ctx", "corr");
    ASSERT_TRUE(sealed.has_value());
    std::atomic<int> accepted = 0;
    std::atomic<int> replays = 0;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        const auto received = bob.receive_signed(*sealed, "ctx");
        if (received.has_value()) {
          ++accepted;
        } else if (received.error().kind == Kind::kReplayDetected) {
          ++replays;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(replays.load(), kThreads - 1);
  }
}

// ------------------------------------------------------------ replay cache

TEST(ReplayCache, ClearsEverythingOnceItExceedsItsBound) {
  const struct {
    std::size_t max;
    std::vector<std::string> nonces;
    std::string outcomes;  // per nonce: '+' accepted, 'r' replay
    std::size_t final_size;
    std::size_t clearings;
  } kCases[] = {
      // The fourth distinct nonce clears the set, itself included, so "a"
      // is new again afterwards.
      {3, {"a", "b", "c", "a", "d", "a", "a"}, "+++r++r", 1, 1},
      {1, {"a", "a", "b", "a", "b"}, "+r+++", 0, 2},
      {0, {"a", "a"}, "++", 0, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outcomes);
    testing::LogCapture capture;
    ReplayCache cache(c.max);
    std::string outcomes;
    for (const std::string& nonce : c.nonces) {
      const auto result = cache.check_and_insert(nonce);
      if (result.has_value()) {
        outcomes += '+';
      } else {
        EXPECT_EQ(result.error().kind, Kind::kReplayDetected);
        EXPECT_EQ(result.error().to_string(), "replay detected: nonce " + nonce + " already seen");
        outcomes += 'r';
      }
    }
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(cache.size(), c.final_size);

    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.clearings);
    for (const auto& event : events) {
      EXPECT_EQ(event.level, log::Level::kWarn);
      EXPECT_EQ(event.target, "ambrel_pq::verdict");
      EXPECT_EQ(event.message, kCacheCleared);
      EXPECT_TRUE(event.fields.empty());
    }
  }
}

TEST(ReplayCache, DefaultBoundIsOneHundredThousand) {
  testing::LogCapture capture;
  ReplayCache cache;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(cache.check_and_insert("nonce-" + std::to_string(i)).has_value()) << i;
  }
  EXPECT_EQ(cache.size(), 100000u);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(cache.check_and_insert("nonce-0").has_value());

  EXPECT_TRUE(cache.check_and_insert("nonce-100000").has_value());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(capture.with_message(kCacheCleared).size(), 1u);
  EXPECT_TRUE(cache.check_and_insert("nonce-0").has_value());
}

// With a maximum age, a nonce is kept as long as its payload could be
// accepted, and a full cache drops its oldest nonce rather than all of them.
TEST(ReplayCache, WithAMaximumAgeNoncesExpireByAge) {
  testing::LogCapture capture;
  ReplayCache cache(3, 60);
  const UtcTime t0 = *UtcTime::from_unix(1767225600);
  const auto at = [&](std::int64_t seconds) { return *t0.plus_seconds(seconds); };
  ASSERT_TRUE(cache.check_and_insert("a", at(0), at(0)).has_value());
  ASSERT_TRUE(cache.check_and_insert("b", at(10), at(10)).has_value());
  EXPECT_FALSE(cache.check_and_insert("a", at(0), at(59)).has_value());
  // At 61 s "a" is older than the window: forgotten, "b" still held.
  EXPECT_TRUE(cache.check_and_insert("c", at(61), at(61)).has_value());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.check_and_insert("b", at(10), at(61)).has_value());

  ASSERT_TRUE(cache.check_and_insert("d", at(62), at(62)).has_value());
  EXPECT_TRUE(capture.events().empty());
  ASSERT_TRUE(cache.check_and_insert("e", at(63), at(63)).has_value());  // a fourth: "b" goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(capture.with_message("nonce cache full, oldest nonce dropped, consider increasing max_tracked_nonces")
                .size(),
            1u);
  for (const std::string_view kept : {"c", "d", "e"}) {
    EXPECT_FALSE(cache.check_and_insert(kept, at(63), at(63)).has_value()) << kept;
  }
}

TEST(SecureChannel, AMaximumMessageAgeRefusesStaleAndFutureSignatures) {
  const Keys& k = keys();
  const UtcTime now = UtcTime::now();
  const auto signed_at = [&](std::int64_t offset) {
    return seal_for_bob({signed_by(k.alice, "x", Uuid::new_v4().to_string(), *now.plus_seconds(offset)), "ctx", "corr"});
  };
  SecureChannel bob(k.bob, k.alice.public_keys(), {.max_message_age_secs = 60});
  expect_error(bob.receive_signed(signed_at(-90), "ctx"), Kind::kVerification,
               "signature verification failed: signed payload is older than 60 seconds");
  expect_error(bob.receive_signed(signed_at(45), "ctx"), Kind::kVerification,
               "signature verification failed: signed payload is dated more than 30 seconds ahead of the clock");
  const Bytes fresh = signed_at(-5);
  EXPECT_TRUE(bob.receive_signed(fresh, "ctx").has_value());
  EXPECT_EQ(bob.receive_signed(fresh, "ctx").error().kind, Kind::kReplayDetected);
  EXPECT_TRUE(bob.receive_signed(signed_at(20), "ctx").has_value());

  // Without a maximum age the signing time is not looked at, and a new
  // channel (a restarted service) knows none of the old nonces.
  SecureChannel unbounded(k.bob, k.alice.public_keys());
  EXPECT_TRUE(unbounded.receive_signed(signed_at(-90), "ctx").has_value());
  EXPECT_TRUE(unbounded.receive_signed(fresh, "ctx").has_value());
}

TEST(ReplayCache, ConcurrentInsertsOfOneNonceAdmitOne) {
  constexpr int kThreads = 8;
  ReplayCache cache;
  for (int round = 0; round < 20; ++round) {
    const std::string nonce = "n" + std::to_string(round);
    std::atomic<int> accepted = 0;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (cache.check_and_insert(nonce).has_value()) ++accepted;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1) << nonce;
  }
}

}  // namespace
}  // namespace ambrel::pq
