#include "ambrel/pq/directory.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ambrel/core/json.h"
#include "primitives.h"
#include "testing/fixed_keys.h"

namespace ambrel::pq {
namespace {

using ::testing::StartsWith;
using Kind = DirectoryError::Kind;
using VerifyKind = DirectoryVerifyError::Kind;

const UtcTime kNow = *UtcTime::from_unix(1767268800);  // 2026-01-01T12:00:00Z

constexpr char kForgedMlDsa[] =
    "signature verification failed: ML-DSA-65: signature verification failed: ML-DSA-65: signature error";

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

PermitToken make_token() {
  PermitToken token;
  token.token_id = Uuid::new_v4();
  token.evaluation_id = Uuid::new_v4();
  token.issued_at = kNow;
  token.expires_at = *kNow.plus_seconds(30);
  token.action_name = "payments.refund";
  return token;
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

// A file under the test's temporary directory, removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_((std::filesystem::temp_directory_path() /
               ("ambrel_directory_test_" + std::to_string(::getpid()) + "_" + name))
                  .string()) {}
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& text) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  std::string path_;
};

// Forwards to a directory and counts the lookups.
class CountingDirectory final : public PublicKeyDirectory {
 public:
  explicit CountingDirectory(std::shared_ptr<const PublicKeyDirectory> inner) : inner_(std::move(inner)) {}
  Result<PublicKeyBundle, DirectoryError> fetch(std::string_view key_id) const override {
    ++fetches;
    return inner_->fetch(key_id);
  }
  std::size_t size() const override { return inner_->size(); }
  Kind kind() const override { return inner_->kind(); }
  Result<void, DirectoryError> reload() override { return {}; }
  mutable std::atomic<int> fetches{0};

 private:
  std::shared_ptr<const PublicKeyDirectory> inner_;
};

class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new AmbrelKeyPair(AmbrelKeyPair::generate());
    b_ = new AmbrelKeyPair(AmbrelKeyPair::generate());
    root_ = new AmbrelKeyPair(AmbrelKeyPair::generate());
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete root_;
  }

  static std::string signed_manifest(const std::vector<PublicKeyBundle>& bundles) {
    auto manifest = build_signed_manifest(bundles, root_->ml_dsa_signing_key());
    EXPECT_TRUE(manifest.has_value()) << manifest.error().to_string();
    return *manifest;
  }

  static const AmbrelKeyPair* a_;
  static const AmbrelKeyPair* b_;
  static const AmbrelKeyPair* root_;
};

const AmbrelKeyPair* DirectoryTest::a_ = nullptr;
const AmbrelKeyPair* DirectoryTest::b_ = nullptr;
const AmbrelKeyPair* DirectoryTest::root_ = nullptr;

// ------------------------------------------------------------------ errors

TEST(DirectoryError, DisplayTexts) {
  struct Case {
    DirectoryError error;
    const char* expected;
  };
  const Case cases[] = {
      {{Kind::kNotFound, "ambrel-key-1"}, "public key not found for id 'ambrel-key-1'"},
      {{Kind::kBackendUnavailable, "read /x: gone"}, "public key directory unavailable: read /x: gone"},
      {{Kind::kRootSignatureInvalid, ""}, "public key directory: root signature invalid"},
      {{Kind::kCorrupt, "bundles: bad"}, "public key directory corrupt: bundles: bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.expected);
}

TEST(DirectoryVerifyError, DisplayTexts) {
  const auto expired = [](std::uint32_t nanos) {
    return DirectoryVerifyError{VerifyKind::kExpired, "k1", std::nullopt,
                                UtcTime::from_unix(1746093600, nanos)};  // 2025-05-01T10:00:00Z
  };
  struct Case {
    DirectoryVerifyError error;
    const char* expected;
  };
  const Case cases[] = {
      {{VerifyKind::kEnvelopeParse, "eof", std::nullopt, std::nullopt}, "token envelope parse: eof"},
      {{VerifyKind::kAlgorithmMismatch, "x", std::nullopt, std::nullopt}, "algorithm mismatch: x"},
      {{VerifyKind::kDirectory, "", DirectoryError{Kind::kNotFound, "k9"}, std::nullopt},
       "public key not found for id 'k9'"},
      {{VerifyKind::kSignatureInvalid, "y", std::nullopt, std::nullopt}, "signature verification failed: y"},
      {expired(0), "keypair expired: bundle 'k1' expired at 2025-05-01 10:00:00 UTC"},
      {expired(120'000'000), "keypair expired: bundle 'k1' expired at 2025-05-01 10:00:00.120 UTC"},
      {expired(123'456'000), "keypair expired: bundle 'k1' expired at 2025-05-01 10:00:00.123456 UTC"},
      {expired(123'456'700), "keypair expired: bundle 'k1' expired at 2025-05-01 10:00:00.123456700 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.expected);
}

// --------------------------------------------------------------- in memory

TEST_F(DirectoryTest, InMemoryInsertReplacesAndRemoveReports) {
  PublicKeyBundle first = a_->public_keys();
  PublicKeyBundle second = first;
  second.expires_at = kNow;
  InMemoryPublicKeyDirectory directory({first, b_->public_keys(), second});
  EXPECT_EQ(directory.size(), 2u);
  EXPECT_EQ(directory.fetch(a_->id()), second);  // later duplicates win

  directory.insert(first);
  EXPECT_EQ(directory.size(), 2u);
  EXPECT_EQ(directory.fetch(a_->id()), first);

  EXPECT_TRUE(directory.remove(a_->id()));
  EXPECT_FALSE(directory.remove(a_->id()));
  EXPECT_EQ(directory.size(), 1u);
  const auto missing = directory.fetch(a_->id());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::kNotFound);
  EXPECT_EQ(missing.error().to_string(), "public key not found for id '" + a_->id() + "'");
}

TEST_F(DirectoryTest, EveryKindAnswersThroughTheOneInterface) {
  TempFile file("interface.json");
  file.write(build_unsigned_manifest({a_->public_keys()}));
  std::shared_ptr<PublicKeyDirectory> from_file = *FilePublicKeyDirectory::open(file.path());
  std::shared_ptr<PublicKeyDirectory> in_memory =
      std::make_shared<InMemoryPublicKeyDirectory>(std::vector<PublicKeyBundle>{a_->public_keys()});
  EXPECT_EQ(from_file->kind(), PublicKeyDirectory::Kind::kFile);
  EXPECT_EQ(in_memory->kind(), PublicKeyDirectory::Kind::kInMemory);

  file.write(build_unsigned_manifest({b_->public_keys()}));
  ASSERT_TRUE(in_memory->reload().has_value());  // nothing to re-read
  EXPECT_EQ(in_memory->fetch(a_->id()), a_->public_keys());
  ASSERT_TRUE(from_file->reload().has_value());
  EXPECT_EQ(from_file->fetch(b_->id()), b_->public_keys());
  EXPECT_EQ(from_file->size(), 1u);
}

// -------------------------------------------------------------------- file

TEST_F(DirectoryTest, UnsignedFileLoadsLaterDuplicatesWinAndReloadSwaps) {
  EXPECT_EQ(build_unsigned_manifest({}), "[]");
  PublicKeyBundle renamed = b_->public_keys();
  renamed.expires_at = kNow;
  const std::string text = build_unsigned_manifest({b_->public_keys(), a_->public_keys(), renamed});
  EXPECT_EQ(text, "[" + b_->public_keys().to_json() + "," + a_->public_keys().to_json() + "," +
                      renamed.to_json() + "]");

  TempFile file("unsigned.json");
  file.write(text);
  auto opened = FilePublicKeyDirectory::open(file.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const auto& directory = *opened;
  EXPECT_EQ(directory->size(), 2u);
  EXPECT_EQ(directory->fetch(b_->id()), renamed);

  file.write(build_unsigned_manifest({root_->public_keys()}));
  EXPECT_EQ(directory->fetch(root_->id()).error().kind, Kind::kNotFound);  // fetch never reads the file
  ASSERT_TRUE(directory->reload().has_value());
  EXPECT_EQ(directory->size(), 1u);
  EXPECT_EQ(directory->fetch(root_->id()), root_->public_keys());
  EXPECT_EQ(directory->fetch(a_->id()).error().kind, Kind::kNotFound);
}

TEST_F(DirectoryTest, FailedReloadKeepsThePreviousBundles) {
  TempFile file("reload.json");
  file.write(build_unsigned_manifest({a_->public_keys()}));
  auto directory = *FilePublicKeyDirectory::open(file.path());

  struct Case {
    const char* name;
    std::function<void()> damage;
    Kind kind;
    std::string expected;
  };
  const Case cases[] = {
      {"invalid JSON", [&] { file.write("[{"); }, Kind::kCorrupt, "public key directory corrupt: bundles: "},
      {"file removed", [&] { std::filesystem::remove(file.path()); }, Kind::kBackendUnavailable,
       "public key directory unavailable: read " + file.path() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto reloaded = directory->reload();
    ASSERT_FALSE(reloaded.has_value());
    EXPECT_EQ(reloaded.error().kind, c.kind);
    expect_text(reloaded.error().to_string(), c.expected);
    EXPECT_EQ(directory->size(), 1u);
    EXPECT_EQ(directory->fetch(a_->id()), a_->public_keys());
  }
}

TEST_F(DirectoryTest, SignedManifestLoadsOnlyWhenTheRootSignatureCoversTheExactText) {
  const std::vector<PublicKeyBundle> bundles = {a_->public_keys(), b_->public_keys()};
  const std::string manifest = signed_manifest(bundles);
  const std::string inner = build_unsigned_manifest(bundles);
  std::string escaped;
  json::write_string(escaped, inner);
  ASSERT_THAT(manifest, StartsWith("{\"bundles_json\":" + escaped + ",\"signature\":["));
  EXPECT_EQ(build_signed_manifest(bundles, root_->ml_dsa_signing_key()), manifest);  // deterministic

  const auto parsed = json::parse(manifest);
  ASSERT_TRUE(parsed.has_value());
  const json::Value* signature = parsed->find("signature");
  ASSERT_NE(signature, nullptr);
  const std::string signature_text = json::write(*signature);
  const auto with = [&](const std::string& bundles_json, const std::string& signature_json) {
    std::string out = "{\"bundles_json\":";
    json::write_string(out, bundles_json);
    return out + ",\"signature\":" + signature_json + "}";
  };
  // The same bundles re-serialised with a space: valid JSON, different text.
  std::string spaced = inner;
  spaced.insert(1, " ");
  const Bytes root_key = root_->ml_dsa_verifying_key();

  // Signed by the root, but not a bundle array.
  const std::string not_bundles = "{\"id\":1}";
  const auto not_bundles_signature = prim::ml_dsa_sign(
      std::span<const std::uint8_t, 32>(root_->ml_dsa_signing_key().data(), 32),
      std::span(reinterpret_cast<const std::uint8_t*>(not_bundles.data()), not_bundles.size()));
  ASSERT_TRUE(not_bundles_signature.has_value());
  std::string not_bundles_signature_json;
  append_byte_array(not_bundles_signature_json, *not_bundles_signature);

  struct Case {
    const char* name;
    std::string file;
    Bytes root;
    std::string expected;  // "ok", an exact text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"as built", manifest, root_key, "ok"},
      {"reformatted around bundles_json",
       "{\n  \"signature\" : " + signature_text + ",\n  \"note\": 1,\n  \"bundles_json\" : " + escaped + "\n}\n",
       root_key, "ok"},
      {"whitespace added inside bundles_json", with(spaced, signature_text), root_key,
       "public key directory: root signature invalid"},
      {"pinned to another root", manifest, a_->ml_dsa_verifying_key(),
       "public key directory: root signature invalid"},
      {"signature one byte short", with(inner, json::write(json::Value([&] {
                                                 json::Array bytes = signature->as_array();
                                                 bytes.pop_back();
                                                 return bytes;
                                               }()))),
       root_key, "public key directory: root signature invalid"},
      {"root key one byte short", manifest, Bytes(root_key.begin(), root_key.end() - 1),
       "public key directory corrupt: root VK: key generation failed: invalid ML-DSA VK bytes: could not convert "
       "slice to array"},
      {"root key too short and signature edited", with(spaced, signature_text), Bytes(32, 0),
       "public key directory corrupt: root VK: key generation failed: invalid ML-DSA VK bytes: could not convert "
       "slice to array"},
      {"signed text is not a bundle array", with(not_bundles, not_bundles_signature_json), root_key,
       "public key directory corrupt: bundles_json: "},
      {"unsigned array given as a manifest", inner, root_key, "public key directory corrupt: manifest: "},
      {"missing signature", "{\"bundles_json\":" + escaped + "}", root_key,
       "public key directory corrupt: manifest: missing field `signature`"},
      {"missing bundles_json", "{\"signature\":" + signature_text + "}", root_key,
       "public key directory corrupt: manifest: missing field `bundles_json`"},
  };
  TempFile file("signed.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.write(c.file);
    const auto opened = FilePublicKeyDirectory::open(file.path(), c.root);
    if (c.expected == "ok") {
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      EXPECT_EQ((*opened)->size(), 2u);
      EXPECT_EQ((*opened)->fetch(b_->id()), b_->public_keys());
    } else {
      ASSERT_FALSE(opened.has_value());
      expect_text(opened.error().to_string(), c.expected);
    }
  }
}

// Pinned from the builder that expanded the root's key from its seed on
// every call: keeping the expanded key changes no byte.
TEST(SignedManifest, FixedSeedGivesTheSameManifest) {
  const AmbrelKeyPair pair = fixed_keys::pair();
  const auto manifest = build_signed_manifest({pair.public_keys()}, pair.ml_dsa_signing_key());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  EXPECT_EQ(fixed_keys::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(manifest->data()), manifest->size())),
            "6dc828009e7411c3d86768a5e13395528ea1684d9cbba711deefccd3e9d21b5d");
}

TEST_F(DirectoryTest, SignedManifestNeedsA32ByteSeed) {
  const auto built = build_signed_manifest({a_->public_keys()}, SecretBytes(Bytes(31, 0)));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, PqError::Kind::kKeyGeneration);
  EXPECT_EQ(built.error().to_string(), "key generation failed: ML-DSA seed must be 32 bytes, got 31");
}

TEST_F(DirectoryTest, FailedReloadOfASignedFileKeepsTheVerifiedSet) {
  TempFile file("signed_reload.json");
  file.write(signed_manifest({a_->public_keys()}));
  auto directory = *FilePublicKeyDirectory::open(file.path(), root_->ml_dsa_verifying_key());

  // An attacker's set, signed by a key that is not the pinned root.
  file.write(*build_signed_manifest({b_->public_keys()}, b_->ml_dsa_signing_key()));
  EXPECT_EQ(directory->reload().error().kind, Kind::kRootSignatureInvalid);
  EXPECT_EQ(directory->fetch(a_->id()), a_->public_keys());
  EXPECT_EQ(directory->fetch(b_->id()).error().kind, Kind::kNotFound);
}

// ---------------------------------------------------------------- verifier

class DirectoryVerifierTest : public DirectoryTest {
 protected:
  void SetUp() override {
    expired_ = b_->public_keys();
    expired_.expires_at = UtcTime::from_unix(kNow.unix_seconds() - 1, 500'000'000);
    directory_ = std::make_shared<CountingDirectory>(
        std::make_shared<InMemoryPublicKeyDirectory>(std::vector<PublicKeyBundle>{a_->public_keys(), expired_}));
  }

  std::string verify(bool hybrid, const std::vector<std::uint8_t>& envelope, bool enforce_expiry = true,
                     UtcTime now = kNow) const {
    const auto verified = DirectoryTokenVerifier(directory_, hybrid).verify(token_, envelope, enforce_expiry, now);
    return verified ? "ok" : verified.error().to_string();
  }

  static std::vector<std::uint8_t> edited(const std::vector<std::uint8_t>& envelope,
                                          const std::function<void(SignedTokenEnvelope&)>& edit) {
    auto parsed = SignedTokenEnvelope::from_json(text_of(envelope));
    edit(*parsed);
    return bytes_of(parsed->to_json());
  }

  std::vector<std::uint8_t> sign(const AmbrelKeyPair& pair, bool hybrid) const {
    return *PqTokenSigner::from_keypair(pair, hybrid).sign(token_);
  }

  PermitToken token_ = make_token();
  PublicKeyBundle expired_;
  std::shared_ptr<CountingDirectory> directory_;
};

TEST_F(DirectoryVerifierTest, ChecksInOrder) {
  const auto hybrid_a = sign(*a_, true);
  const auto pq_a = sign(*a_, false);
  const auto forge_ml_dsa = [](SignedTokenEnvelope& e) { e.ml_dsa_signature[7] ^= 0x40; };
  const std::string not_found = "public key not found for id '" + root_->id() + "'";

  struct Case {
    const char* name;
    bool hybrid;
    std::vector<std::uint8_t> envelope;
    std::string expected;
    int fetches;
  };
  const Case cases[] = {
      {"hybrid", true, hybrid_a, "ok", 1},
      {"PQ-only", false, pq_a, "ok", 1},
      {"PQ-only ignores the Ed25519 signature", false,
       edited(hybrid_a, [](SignedTokenEnvelope& e) { e.algorithm = "ml-dsa-65"; (*e.ed25519_signature)[0] ^= 1; }),
       "ok", 1},
      {"not an envelope", true, bytes_of("{}"), "token envelope parse: missing field `key_id`", 0},
      {"PQ-only envelope, hybrid verifier", true, pq_a,
       "algorithm mismatch: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'", 0},
      {"same, key unknown", true, sign(*root_, false),
       "algorithm mismatch: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'", 0},
      {"hybrid envelope, PQ-only verifier", false, hybrid_a,
       "algorithm mismatch: PQ-only verifier expected 'ml-dsa-65', got 'ml-dsa-65+ed25519'", 0},
      {"key unknown", true, sign(*root_, true), not_found, 1},
      {"ML-DSA forged", true, edited(hybrid_a, forge_ml_dsa), kForgedMlDsa, 1},
      {"ML-DSA signature truncated", false,
       edited(pq_a, [](SignedTokenEnvelope& e) { e.ml_dsa_signature.resize(100); }),
       "signature verification failed: ML-DSA-65: signature verification failed: ML-DSA sig encoding: could not "
       "convert slice to array",
       1},
      {"Ed25519 missing", true, edited(hybrid_a, [](SignedTokenEnvelope& e) { e.ed25519_signature.reset(); }),
       "signature verification failed: hybrid envelope missing Ed25519 signature", 1},
      {"Ed25519 missing and ML-DSA forged", true,
       edited(hybrid_a,
              [&](SignedTokenEnvelope& e) {
                forge_ml_dsa(e);
                e.ed25519_signature.reset();
              }),
       kForgedMlDsa, 1},
      {"Ed25519 forged", true, edited(hybrid_a, [](SignedTokenEnvelope& e) { (*e.ed25519_signature)[0] ^= 1; }),
       "signature verification failed: Ed25519: signature verification failed: Ed25519: signature error: Verification equation was not satisfied", 1},
      {"key of an expired bundle", true,
       edited(hybrid_a, [](SignedTokenEnvelope& e) { e.key_id = b_->id(); }),
       "keypair expired: bundle '" + b_->id() + "' expired at 2026-01-01 11:59:59.500 UTC", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    directory_->fetches = 0;
    EXPECT_EQ(verify(c.hybrid, c.envelope), c.expected);
    EXPECT_EQ(directory_->fetches, c.fetches);
  }
}

TEST_F(DirectoryVerifierTest, ExpiryComesBeforeTheSignaturesOnlyWhenEnforced) {
  const auto forged = edited(sign(*b_, true), [](SignedTokenEnvelope& e) { e.ml_dsa_signature[7] ^= 0x40; });
  const std::string expired_text = "keypair expired: bundle '" + b_->id() + "' expired at 2026-01-01 11:59:59.500 UTC";
  const UtcTime at_expiry = *expired_.expires_at;
  const UtcTime after = *UtcTime::from_unix(at_expiry.unix_seconds(), at_expiry.subsec_nanos() + 1);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> envelope;
    bool enforce;
    UtcTime now;
    std::string expected;
  };
  const Case cases[] = {
      {"forged, enforced", forged, true, kNow, expired_text},
      {"forged, not enforced", forged, false, kNow, kForgedMlDsa},
      {"valid, one nanosecond past expiry", sign(*b_, true), true, after,
       "keypair expired: bundle '" + b_->id() + "' expired at 2026-01-01 11:59:59.500 UTC"},
      {"valid, at the expiry instant", sign(*b_, true), true, at_expiry, "ok"},
      {"valid, not enforced", sign(*b_, true), false, kNow, "ok"},
      {"no expires_at, far future", sign(*a_, true), true, *UtcTime::from_unix(UtcTime::kMaxUnixSeconds), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(true, c.envelope, c.enforce, c.now), c.expected);
  }
}

TEST_F(DirectoryVerifierTest, ResolvesKeysThroughASignedFile) {
  TempFile file("verifier.json");
  file.write(signed_manifest({a_->public_keys()}));
  auto opened = FilePublicKeyDirectory::open(file.path(), root_->ml_dsa_verifying_key());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const DirectoryTokenVerifier verifier(*opened);
  EXPECT_TRUE(verifier.verify(token_, sign(*a_, true)).has_value());

  const auto miss = verifier.verify(token_, sign(*b_, true));
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().kind, VerifyKind::kDirectory);
  ASSERT_TRUE(miss.error().directory.has_value());
  EXPECT_EQ(miss.error().directory->kind, Kind::kNotFound);
}

// The directories keep each bundle's keys parsed beside it: a verifier
// must always check with the keys of the bundle held now, in either mode,
// after an insert, a removal or a reload replaced it.
TEST_F(DirectoryVerifierTest, VerifiesWithTheKeysOfTheBundleHeldNow) {
  // b's keys under a's id: envelopes signed by b then carry a's key id.
  PublicKeyBundle b_as_a = b_->public_keys();
  b_as_a.id = a_->id();
  const auto signed_by = [&](const AmbrelKeyPair& pair, bool hybrid) {
    return *PqTokenSigner::from_keypair(pair, hybrid, a_->id()).sign(token_);
  };
  const auto outcome = [&](const std::shared_ptr<const PublicKeyDirectory>& directory, const AmbrelKeyPair& pair,
                           bool hybrid) {
    const auto verified = DirectoryTokenVerifier(directory, hybrid).verify(token_, signed_by(pair, hybrid), true, kNow);
    return verified ? std::string("ok") : verified.error().to_string();
  };
  const std::string forged =
      "signature verification failed: ML-DSA-65: signature verification failed: ML-DSA-65: signature error";
  const std::string missing = "public key not found for id '" + a_->id() + "'";

  const auto memory = std::make_shared<InMemoryPublicKeyDirectory>(std::vector<PublicKeyBundle>{a_->public_keys()});
  TempFile file("swapped.json");
  file.write(build_unsigned_manifest({a_->public_keys()}));
  const std::shared_ptr<FilePublicKeyDirectory> on_file = FilePublicKeyDirectory::open(file.path()).value();
  for (const bool hybrid : {true, false}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "pq-only");
    EXPECT_EQ(outcome(memory, *a_, hybrid), "ok");
    EXPECT_EQ(outcome(on_file, *a_, hybrid), "ok");
  }

  memory->insert(b_as_a);
  file.write(build_unsigned_manifest({b_as_a}));
  ASSERT_TRUE(on_file->reload().has_value());
  for (const std::shared_ptr<const PublicKeyDirectory>& directory :
       {std::shared_ptr<const PublicKeyDirectory>(memory), std::shared_ptr<const PublicKeyDirectory>(on_file)}) {
    for (const bool hybrid : {true, false}) {
      SCOPED_TRACE(hybrid ? "hybrid" : "pq-only");
      EXPECT_EQ(outcome(directory, *a_, hybrid), forged);
      EXPECT_EQ(outcome(directory, *b_, hybrid), "ok");
    }
  }

  ASSERT_TRUE(memory->remove(a_->id()));
  EXPECT_EQ(outcome(memory, *b_, true), missing);
}

}  // namespace
}  // namespace ambrel::pq
