#include "ambrel/pq/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/core/clock.h"
#include "ambrel/core/gate.h"
#include "ambrel/core/json.h"
#include "testing/fixed_keys.h"

namespace ambrel::pq {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const UtcTime kIssued = *UtcTime::from_unix(1767268800);  // 2026-01-01T12:00:00Z

constexpr char kMlDsaForged[] = "signature verification failed: ML-DSA-65: signature error";

PermitToken make_token(std::string action = "files.delete", std::uint32_t nanos = 0) {
  PermitToken token;
  token.token_id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  token.evaluation_id = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  token.issued_at = *UtcTime::from_unix(kIssued.unix_seconds(), nanos);
  token.expires_at = *UtcTime::from_unix(kIssued.unix_seconds() + 30, nanos);
  token.action_name = std::move(action);
  return token;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Parses an envelope, lets `edit` change it and writes it back.
std::vector<std::uint8_t> edited(const std::vector<std::uint8_t>& envelope,
                                 const std::function<void(SignedTokenEnvelope&)>& edit) {
  auto parsed = SignedTokenEnvelope::from_json(text_of(envelope));
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  edit(*parsed);
  return bytes_of(parsed->to_json());
}

// An exact text, or only its start when it ends in ": " (the JSON reader's
// own wording follows there).
void expect_text(const std::string& actual, const std::string& expected) {
  if (expected.ends_with(": ")) {
    EXPECT_THAT(actual, ::testing::StartsWith(expected));
  } else {
    EXPECT_EQ(actual, expected);
  }
}

std::string verify_error(const PqTokenSigner& signer, const PermitToken& token,
                         const std::vector<std::uint8_t>& envelope) {
  const auto verified = signer.verify(token, envelope);
  if (verified) return "ok";
  EXPECT_EQ(verified.error().kind, GateError::Kind::kSerialization);
  return verified.error().text;
}

class PqTokenSignerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new AmbrelKeyPair(AmbrelKeyPair::generate());
    other_ = new AmbrelKeyPair(AmbrelKeyPair::generate());
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete other_;
  }

  static const AmbrelKeyPair* pair_;
  static const AmbrelKeyPair* other_;
  PqTokenSigner pq_ = PqTokenSigner::from_keypair(*pair_, false);
  PqTokenSigner hybrid_ = PqTokenSigner::from_keypair(*pair_, true);
};

const AmbrelKeyPair* PqTokenSignerTest::pair_ = nullptr;
const AmbrelKeyPair* PqTokenSignerTest::other_ = nullptr;

// ---------------------------------------------------------------- envelope

TEST(SignedTokenEnvelope, WritesCompactJsonInMemberOrderOmittingAbsentEd25519) {
  SignedTokenEnvelope envelope{"ambrel-key-\"x\"", "ml-dsa-65", {0, 7, 255}, std::nullopt};
  EXPECT_EQ(envelope.to_json(), R"({"key_id":"ambrel-key-\"x\"","algorithm":"ml-dsa-65","ml_dsa_signature":[0,7,255]})");
  envelope.algorithm = "ml-dsa-65+ed25519";
  envelope.ed25519_signature = Bytes{};
  EXPECT_EQ(envelope.to_json(),
            R"({"key_id":"ambrel-key-\"x\"","algorithm":"ml-dsa-65+ed25519","ml_dsa_signature":[0,7,255],)"
            R"("ed25519_signature":[]})");
}

TEST(SignedTokenEnvelope, Reader) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<SignedTokenEnvelope> expected;  // absent: must fail
    const char* error = "";                       // exact error, when given
  };
  const SignedTokenEnvelope pq{"k", "ml-dsa-65", {1, 2}, std::nullopt};
  const SignedTokenEnvelope hybrid{"k", "ml-dsa-65+ed25519", {1, 2}, Bytes{3}};
  const Case cases[] = {
      {"any member order", R"({"ml_dsa_signature":[1,2],"algorithm":"ml-dsa-65","key_id":"k"})", pq},
      {"unknown members ignored", R"({"key_id":"k","v":2,"algorithm":"ml-dsa-65","ml_dsa_signature":[1,2],"x":{}})",
       pq},
      {"null ed25519 is absent", R"({"key_id":"k","algorithm":"ml-dsa-65","ml_dsa_signature":[1,2],"ed25519_signature":null})",
       pq},
      {"hybrid", R"({"key_id":"k","algorithm":"ml-dsa-65+ed25519","ml_dsa_signature":[1,2],"ed25519_signature":[3]})",
       hybrid},
      {"missing key_id", R"({"algorithm":"ml-dsa-65","ml_dsa_signature":[1,2]})", std::nullopt,
       "missing field `key_id`"},
      {"missing algorithm", R"({"key_id":"k","ml_dsa_signature":[1,2]})", std::nullopt, "missing field `algorithm`"},
      {"missing ml_dsa_signature", R"({"key_id":"k","algorithm":"ml-dsa-65"})", std::nullopt,
       "missing field `ml_dsa_signature`"},
      {"null ml_dsa_signature", R"({"key_id":"k","algorithm":"ml-dsa-65","ml_dsa_signature":null})", std::nullopt},
      {"key_id not a string", R"({"key_id":7,"algorithm":"ml-dsa-65","ml_dsa_signature":[]})", std::nullopt,
       "field `key_id`: invalid type: integer `7`, expected a string at line 1 column 11"},
      {"byte out of range", R"({"key_id":"k","algorithm":"ml-dsa-65","ml_dsa_signature":[256]})", std::nullopt},
      {"signature as text", R"({"key_id":"k","algorithm":"ml-dsa-65","ml_dsa_signature":"AQI="})", std::nullopt},
      {"member twice", R"({"key_id":"k","key_id":"j","algorithm":"ml-dsa-65","ml_dsa_signature":[]})", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = SignedTokenEnvelope::from_json(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->key_id, c.expected->key_id);
      EXPECT_EQ(parsed->algorithm, c.expected->algorithm);
      EXPECT_EQ(parsed->ml_dsa_signature, c.expected->ml_dsa_signature);
      EXPECT_EQ(parsed->ed25519_signature, c.expected->ed25519_signature);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_FALSE(parsed.error().empty());
      if (*c.error != '\0') {
        EXPECT_EQ(parsed.error(), c.error);
      }
    }
  }
}

// ----------------------------------------------------------------- signing

TEST_F(PqTokenSignerTest, SignsDeterministicallyAndVerifiesInBothModes) {
  const PermitToken token = make_token();
  for (const PqTokenSigner* signer : {&pq_, &hybrid_}) {
    SCOPED_TRACE(signer->is_hybrid() ? "hybrid" : "pq-only");
    EXPECT_EQ(signer->key_id(), pair_->id());
    const auto first = signer->sign(token);
    const auto second = signer->sign(token);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(verify_error(*signer, token, *first), "ok");

    const auto envelope = SignedTokenEnvelope::from_json(text_of(*first));
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->key_id, pair_->id());
    EXPECT_EQ(envelope->ml_dsa_signature.size(), 3309u);
    if (signer->is_hybrid()) {
      EXPECT_EQ(envelope->algorithm, "ml-dsa-65+ed25519");
      ASSERT_TRUE(envelope->ed25519_signature.has_value());
      EXPECT_EQ(envelope->ed25519_signature->size(), 64u);
    } else {
      EXPECT_EQ(envelope->algorithm, "ml-dsa-65");
      EXPECT_THAT(text_of(*first), Not(HasSubstr("ed25519_signature")));
    }
  }

  // The hint-encoding check must accept every genuine signature.
  for (int i = 0; i < 64; ++i) {
    const PermitToken varied = make_token("action-" + std::to_string(i));
    const auto envelope = pq_.sign(varied);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(verify_error(pq_, varied, *envelope), "ok") << i;
  }
}

// Signatures of fixed seeds over a fixed token, pinned from the signer that
// expanded its key from the seed on every call: keeping the expanded keys
// changes no byte.
TEST(PqTokenSignerPinned, FixedSeedsGiveTheSameEnvelopes) {
  const AmbrelKeyPair pair = fixed_keys::pair();
  const PermitToken token = fixed_keys::token();
  const struct {
    bool hybrid;
    std::string_view sha256;
  } kCases[] = {
      {true, "5696b169c11326a74042d8aa044599b850c1325e3559159f75b9d56b677c35df"},
      {false, "8e9a8167fcf6fd9386e0bb21a253f8ae72be7a13c0cbec9f92f5e38d39dab8a3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hybrid ? "hybrid" : "pq-only");
    const auto envelope = PqTokenSigner::from_keypair(pair, c.hybrid).sign(token);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().to_string();
    EXPECT_EQ(fixed_keys::sha256_hex(*envelope), c.sha256);
  }
}

// One signer serves every evaluation of a gate, on whatever threads they
// run: signing and verifying at once on many threads (with the signer and
// copies of it, which share its keys) gives exactly what one thread gets.
TEST_F(PqTokenSignerTest, OneSignerSignsOnManyThreadsAtOnce) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kPerThread = 6;
  std::vector<PermitToken> tokens;
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::size_t i = 0; i < kThreads * kPerThread; ++i) {
    tokens.push_back(make_token("action-" + std::to_string(i)));
    expected.push_back(hybrid_.sign(tokens.back()).value());
  }
  const PqTokenSigner copy = hybrid_;
  std::vector<std::vector<std::uint8_t>> signed_envelopes(tokens.size());
  std::vector<std::string> verified(tokens.size());
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        const PqTokenSigner& signer = t % 2 == 0 ? hybrid_ : copy;
        for (std::size_t i = t; i < tokens.size(); i += kThreads) {
          signed_envelopes[i] = signer.sign(tokens[i]).value_or(std::vector<std::uint8_t>{});
          verified[i] = verify_error(signer, tokens[i], expected[i]);
        }
      });
    }
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(signed_envelopes[i], expected[i]) << i;
    EXPECT_EQ(verified[i], "ok") << i;
  }
}

TEST_F(PqTokenSignerTest, KeyIdCanBeOverriddenAndIsNotComparedOnVerify) {
  const PqTokenSigner named = PqTokenSigner::from_keypair(*pair_, true, "gate-east");
  EXPECT_EQ(named.key_id(), "gate-east");
  const PermitToken token = make_token();
  const auto envelope = named.sign(token);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_THAT(text_of(*envelope), StartsWith(R"({"key_id":"gate-east","algorithm":"ml-dsa-65+ed25519",)"));
  EXPECT_EQ(verify_error(hybrid_, token, *envelope), "ok");
}

TEST_F(PqTokenSignerTest, CanonicalBytesIgnoreFractionsAndTheSignatureField) {
  EXPECT_EQ(make_token("").canonical_bytes().size(), 48u);

  const PermitToken whole = make_token();
  PermitToken fractional = make_token("files.delete", 999'999'999);
  fractional.signature = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(fractional.canonical_bytes(), whole.canonical_bytes());

  for (const PqTokenSigner* signer : {&pq_, &hybrid_}) {
    const auto envelope = signer->sign(fractional);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(*envelope, *signer->sign(whole));
    EXPECT_EQ(verify_error(*signer, whole, *envelope), "ok");
  }
}

TEST_F(PqTokenSignerTest, AnyChangedTokenFieldFailsOnTheMlDsaSignature) {
  struct Case {
    const char* field;
    std::function<void(PermitToken&)> change;
  };
  const Case cases[] = {
      {"token_id", [](PermitToken& t) { t.token_id = Uuid::new_v4(); }},
      {"evaluation_id", [](PermitToken& t) { t.evaluation_id = Uuid::new_v4(); }},
      {"issued_at", [](PermitToken& t) { t.issued_at = *t.issued_at.plus_seconds(1); }},
      {"expires_at", [](PermitToken& t) { t.expires_at = *t.expires_at.plus_seconds(-1); }},
      {"action_name", [](PermitToken& t) { t.action_name = "files.deletE"; }},
      {"action_name extended", [](PermitToken& t) { t.action_name.push_back('\0'); }},
      {"action_name emptied", [](PermitToken& t) { t.action_name.clear(); }},
  };
  const PermitToken token = make_token();
  for (const PqTokenSigner* signer : {&pq_, &hybrid_}) {
    const auto envelope = signer->sign(token);
    ASSERT_TRUE(envelope.has_value());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.field) + (signer->is_hybrid() ? " hybrid" : " pq-only"));
      PermitToken changed = token;
      c.change(changed);
      EXPECT_EQ(verify_error(*signer, changed, *envelope), kMlDsaForged);
    }
  }
}

TEST_F(PqTokenSignerTest, AlgorithmGateRejectsTheOtherModeBeforeAnySignatureCheck) {
  const PermitToken token = make_token();
  const auto pq_envelope = *pq_.sign(token);
  const auto hybrid_envelope = *hybrid_.sign(token);
  EXPECT_EQ(verify_error(hybrid_, token, pq_envelope), "hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'");
  EXPECT_EQ(verify_error(pq_, token, hybrid_envelope),
            "PQ-only verifier expected 'ml-dsa-65', got 'ml-dsa-65+ed25519'");
  // Exact, case-sensitive comparison, even over an otherwise valid envelope.
  const auto upper = edited(pq_envelope, [](SignedTokenEnvelope& e) { e.algorithm = "ML-DSA-65"; });
  EXPECT_EQ(verify_error(pq_, token, upper), "PQ-only verifier expected 'ml-dsa-65', got 'ML-DSA-65'");
}

TEST_F(PqTokenSignerTest, EnvelopeFaultsInCheckOrder) {
  const PermitToken token = make_token();
  const auto pq_envelope = *pq_.sign(token);
  const auto hybrid_envelope = *hybrid_.sign(token);
  const auto forged_ml_dsa = [](SignedTokenEnvelope& e) { e.ml_dsa_signature[100] ^= 1; };
  struct Case {
    const char* name;
    const PqTokenSigner* signer;
    std::vector<std::uint8_t> envelope;
    std::string expected;
  };
  const Case cases[] = {
      {"not JSON", &hybrid_, bytes_of("not json"), "token envelope parse: "},
      {"ML-DSA signature one byte short", &pq_,
       edited(pq_envelope, [](SignedTokenEnvelope& e) { e.ml_dsa_signature.pop_back(); }),
       "signature verification failed: ML-DSA sig encoding: could not convert slice to array"},
      {"ML-DSA hint out of order", &pq_,
       edited(pq_envelope, [](SignedTokenEnvelope& e) { e.ml_dsa_signature.back() = 0xff; }),
       "signature verification failed: ML-DSA signature decode failed"},
      {"ML-DSA forged", &pq_, edited(pq_envelope, forged_ml_dsa), kMlDsaForged},
      {"signed by another key", &pq_, *PqTokenSigner::from_keypair(*other_, false).sign(token), kMlDsaForged},
      {"Ed25519 removed after a good ML-DSA", &hybrid_,
       edited(hybrid_envelope, [](SignedTokenEnvelope& e) { e.ed25519_signature.reset(); }),
       "hybrid envelope missing Ed25519 signature"},
      {"Ed25519 removed and ML-DSA forged", &hybrid_,
       edited(hybrid_envelope,
              [&](SignedTokenEnvelope& e) {
                forged_ml_dsa(e);
                e.ed25519_signature.reset();
              }),
       kMlDsaForged},
      {"Ed25519 signature 63 bytes", &hybrid_,
       edited(hybrid_envelope, [](SignedTokenEnvelope& e) { e.ed25519_signature->pop_back(); }),
       "signature verification failed: Ed25519 sig must be 64 bytes, got 63"},
      {"Ed25519 forged", &hybrid_,
       edited(hybrid_envelope, [](SignedTokenEnvelope& e) { (*e.ed25519_signature)[5] ^= 1; }),
       "signature verification failed: Ed25519: signature error: Verification equation was not satisfied"},
      {"PQ-only ignores a stray Ed25519 signature", &pq_,
       edited(pq_envelope, [](SignedTokenEnvelope& e) { e.ed25519_signature = Bytes{1, 2, 3}; }), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_text(verify_error(*c.signer, token, c.envelope), c.expected);
  }
}

TEST_F(PqTokenSignerTest, SignerKeyFaultsSurfaceAsPqErrorText) {
  const PermitToken token = make_token();
  const auto hybrid_envelope = *hybrid_.sign(token);
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  const Bytes short_vk(pair_->ml_dsa_verifying_key().begin(), pair_->ml_dsa_verifying_key().end() - 1);
  const SecretBytes seed = pair_->ml_dsa_signing_key();
  const SecretBytes ed_seed = pair_->ed25519_signing_key();
  const SecretBytes seed31(Bytes(31, 1));

  struct Case {
    const char* name;
    PqTokenSigner signer;
    std::string sign_error;    // "ok" when signing works
    std::string verify_error;  // of the good hybrid envelope
  };
  const Case cases[] = {
      {"31-byte ML-DSA seed", PqTokenSigner::hybrid(seed31, pair_->ml_dsa_verifying_key(), ed_seed,
                                                    pair_->ed25519_verifying_key(), "k"),
       "key generation failed: ML-DSA seed must be 32 bytes, got 31", "ok"},
      {"31-byte Ed25519 seed", PqTokenSigner::hybrid(seed, pair_->ml_dsa_verifying_key(), seed31,
                                                     pair_->ed25519_verifying_key(), "k"),
       "signing failed: Ed25519 seed must be 32 bytes, got 31", "ok"},
      {"ML-DSA verifying key 1951 bytes",
       PqTokenSigner::hybrid(seed, short_vk, ed_seed, pair_->ed25519_verifying_key(), "k"), "ok",
       "key generation failed: invalid ML-DSA VK bytes: could not convert slice to array"},
      {"Ed25519 verifying key 31 bytes",
       PqTokenSigner::hybrid(seed, pair_->ml_dsa_verifying_key(), ed_seed, Bytes(31, 9), "k"), "ok",
       "signature verification failed: Ed25519 VK must be 32 bytes, got 31"},
      {"Ed25519 verifying key off the curve",
       PqTokenSigner::hybrid(seed, pair_->ml_dsa_verifying_key(), ed_seed, not_a_point, "k"), "ok",
       "signature verification failed: Ed25519 VK: signature error: Cannot decompress Edwards point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signed_token = c.signer.sign(token);
    if (c.sign_error == "ok") {
      EXPECT_TRUE(signed_token.has_value()) << signed_token.error().to_string();
    } else {
      ASSERT_FALSE(signed_token.has_value());
      EXPECT_EQ(signed_token.error().kind, GateError::Kind::kSerialization);
      EXPECT_EQ(signed_token.error().text, c.sign_error);
    }
    EXPECT_EQ(verify_error(c.signer, token, hybrid_envelope), c.verify_error);
  }

  // The identity point as verifying key accepts (R = identity, S = 0) for
  // any message: small-order keys are refused as keys.
  Bytes identity(32, 0);
  identity[0] = 1;
  auto forged = *SignedTokenEnvelope::from_json(
      std::string_view(reinterpret_cast<const char*>(hybrid_envelope.data()), hybrid_envelope.size()));
  forged.ed25519_signature = Bytes(64, 0);
  (*forged.ed25519_signature)[0] = 1;
  const std::string forged_text = forged.to_json();
  const PqTokenSigner identity_signer =
      PqTokenSigner::hybrid(seed, pair_->ml_dsa_verifying_key(), ed_seed, identity, "k");
  EXPECT_EQ(verify_error(identity_signer, token, Bytes(forged_text.begin(), forged_text.end())),
            "signature verification failed: Ed25519 VK: signature error: small-order point");
}

// -------------------------------------------------------------- the gate

TEST_F(PqTokenSignerTest, GateSignsPermitsAndRefusesWhenTheSignerFails) {
  auto clock = std::make_shared<FixedClock>(kIssued);
  ActionContext context;
  context.principal_id = "agent-7";
  context.action_name = "files.delete";
  context.session = SessionState::make_new();
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = kIssued;

  auto signer = std::make_shared<const PqTokenSigner>(hybrid_);
  const Verdict permitted = Gate({}, false, clock).with_token_signer(signer).evaluate(context);
  ASSERT_TRUE(is_permit(permitted));
  const PermitToken& token = std::get<Permit>(permitted).token;
  ASSERT_TRUE(token.signature.has_value());
  EXPECT_EQ(verify_error(*signer, token, *token.signature), "ok");
  EXPECT_EQ(verify_error(pq_, token, *token.signature),
            "PQ-only verifier expected 'ml-dsa-65', got 'ml-dsa-65+ed25519'");

  auto broken = std::make_shared<const PqTokenSigner>(
      PqTokenSigner::pq_only(SecretBytes(Bytes(31, 0)), pair_->ml_dsa_verifying_key(), "k"));
  EXPECT_EQ(Gate({}, false, clock).with_token_signer(broken).evaluate(context),
            Verdict(Refuse{"gate", "serialization error: key generation failed: ML-DSA seed must be 32 bytes, got 31",
                           RefuseCode::kIdentityFailed}));
}

}  // namespace
}  // namespace ambrel::pq
