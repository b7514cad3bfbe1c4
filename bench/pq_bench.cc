// Speed of ambrel_pq next to the bare OpenSSL calls that do the same
// cryptographic work, so that the library's own overhead (checks, JSON,
// copies) shows as a ratio. One run prints every figure and, at the end, the
// ratios against their goals.
//
//   pq_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//   pq_bench --scanner=avx2 ...   (byte arrays read by the AVX2 block reader)
//
// Ratios use CPU time (medians when repeated): these benchmarks are single
// threaded, and CPU time is less disturbed by other work on the machine.
//
// Pairs (library / raw EVP, same keys and messages):
//   PqTokenSignerSign / RawHybridSign        one fixed token, deterministic
//   PqTokenSignerVerify / RawHybridVerify
//   SendSigned / RawSendSigned               fresh nonce and time per call,
//                                            so ML-DSA's rejection loop varies:
//                                            longer minimum time
//   ReceiveSigned / RawReceiveSigned         a fresh sealed payload per
//                                            iteration, built while paused
// The raw side keeps its keys, built once from the seeds: the fastest
// correct use of OpenSSL. BM_Paired*VsSeedPerCall measure against expanding
// the keys on every call instead (the library's habit before it kept them),
// and BM_PairedGate{Signed,Audited}VsRaw what a signed and an audited
// decision cost over one raw signature.
// The BM_Paired* benchmarks repeat the pairs with the two sides alternating
// call by call, which keeps the ratios steady when the machine is busy; they
// also count each side's minor page faults per call.
// Shares: Envelope{Encode,Decode} of sign/verify, Payload{Encode,Decode} of
// send/receive. Gate: GateEvaluateHybridSigner against GateEvaluateUnsigned
// plus PqTokenSignerSignFreshToken (fresh tokens, like the gate's).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ambrel/core/gate.h"
#include "ambrel/pq/audit.h"
#include "ambrel/pq/channel.h"
#include "ambrel/pq/directory.h"
#include "ambrel/pq/keys.h"
#include "ambrel/pq/token.h"
#include "compact_bytes.h"
#include "figures.h"
#include "signed_payload_internal.h"
#include "testing/fixed_keys.h"

namespace {

using namespace ambrel;
using namespace ambrel::pq;

// ------------------------------------------------------------------ fixtures

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pq_bench: %s\n", what.c_str());
  std::abort();
}

using fixed_keys::seed_pattern;

// Fixed seeds: every run signs the same bytes with the same keys.
AmbrelKeyPair fixed_pair(const std::string& id, std::uint8_t salt) {
  auto pair = AmbrelKeyPair::from_seeds(id, seed_pattern(32, salt), seed_pattern(64, static_cast<std::uint8_t>(salt + 1)),
                                        seed_pattern(32, static_cast<std::uint8_t>(salt + 2)),
                                        seed_pattern(32, static_cast<std::uint8_t>(salt + 3)),
                                        *UtcTime::from_unix(1767225600), std::nullopt);
  if (!pair) die("from_seeds: " + pair.error().to_string());
  return std::move(pair).value();
}

const AmbrelKeyPair& pair_a() {
  static const AmbrelKeyPair pair = fixed_pair("ambrel-key-00000000-0000-4000-8000-00000000000a", 11);
  return pair;
}
const AmbrelKeyPair& pair_b() {
  static const AmbrelKeyPair pair = fixed_pair("ambrel-key-00000000-0000-4000-8000-00000000000b", 97);
  return pair;
}

const std::shared_ptr<const PqTokenSigner>& hybrid_signer() {
  static const auto signer = std::make_shared<const PqTokenSigner>(PqTokenSigner::from_keypair(pair_a(), true));
  return signer;
}

const PermitToken& fixed_token() {
  static const PermitToken token = fixed_keys::token();
  return token;
}

const std::vector<std::uint8_t>& fixed_envelope() {
  static const std::vector<std::uint8_t> envelope = [] {
    auto signed_bytes = hybrid_signer()->sign(fixed_token());
    if (!signed_bytes) die("sign: " + signed_bytes.error().to_string());
    return std::move(signed_bytes).value();
  }();
  return envelope;
}

// Envelopes of distinct tokens. Decoding one text over and over lets the
// branch predictor learn its digits; real traffic never repeats a signature.
constexpr std::size_t kVariedCount = 64;

const std::vector<PermitToken>& varied_tokens() {
  static const std::vector<PermitToken> tokens = [] {
    std::vector<PermitToken> out;
    for (std::size_t i = 0; i < kVariedCount; ++i) {
      PermitToken t = fixed_token();
      t.token_id = Uuid::new_v4();
      out.push_back(std::move(t));
    }
    return out;
  }();
  return tokens;
}

const std::vector<std::vector<std::uint8_t>>& varied_envelopes() {
  static const std::vector<std::vector<std::uint8_t>> envelopes = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (const PermitToken& token : varied_tokens()) {
      auto signed_bytes = hybrid_signer()->sign(token);
      if (!signed_bytes) die("sign: " + signed_bytes.error().to_string());
      out.push_back(std::move(signed_bytes).value());
    }
    return out;
  }();
  return envelopes;
}

// What send_signed is asked to carry in every channel benchmark.
const Bytes& channel_data() {
  static const Bytes data = seed_pattern(256, 3).bytes();
  return data;
}
constexpr std::string_view kContext = "ctx-orders";
constexpr std::string_view kCorrelation = "corr-0001";

// A sealed signed payload from B to A.
Bytes sealed_b_to_a() {
  SecureChannel b(pair_b(), pair_a().public_keys());
  auto sealed = b.send_signed(channel_data(), kContext, kCorrelation);
  if (!sealed) die("send_signed: " + sealed.error().to_string());
  return std::move(sealed).value();
}

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// -------------------------------------------------------------- raw OpenSSL
// Minimal EVP sequences, one context per operation as the library does;
// algorithm objects are fetched once.

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

void check(bool ok, const char* what) {
  if (!ok) die(std::string("raw ") + what + " failed");
}

struct Algorithms {
  EVP_SIGNATURE* ml_dsa = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
};
const Algorithms& algorithms() {
  static const Algorithms algs;
  return algs;
}

Pkey raw_key_from_seed(const char* name, const char* param, std::span<const std::uint8_t> seed) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(param, const_cast<std::uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  check(EVP_PKEY_CTX_set_params(ctx.get(), params) == 1, "seed param");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_generate(ctx.get(), &key) == 1, "keygen");
  return Pkey(key);
}

// The fastest correct use of OpenSSL for signing: the keys built once and
// kept (a fresh context per call, which OpenSSL requires of threads that
// share a key).
struct RawKeys {
  Pkey ml_dsa;           // expanded from the seed
  Pkey ed25519;
  Pkey ml_dsa_public;    // parsed from the encoded verifying key
  Pkey ed25519_public;
};

RawKeys raw_keys_of(const AmbrelKeyPair& pair) {
  RawKeys keys{raw_key_from_seed("ML-DSA-65", OSSL_PKEY_PARAM_ML_DSA_SEED, pair.ml_dsa_signing_key().bytes()),
               Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.ed25519_signing_key().data(), 32)),
               Pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-DSA-65", nullptr, pair.ml_dsa_verifying_key().data(),
                                                   pair.ml_dsa_verifying_key().size())),
               Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pair.ed25519_verifying_key().data(), 32))};
  check(keys.ml_dsa && keys.ed25519 && keys.ml_dsa_public && keys.ed25519_public, "keys");
  return keys;
}

const RawKeys& raw_a() {
  static const RawKeys keys = raw_keys_of(pair_a());
  return keys;
}
const RawKeys& raw_b() {
  static const RawKeys keys = raw_keys_of(pair_b());
  return keys;
}

Bytes raw_ml_dsa_sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  int deterministic = 1;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_DETERMINISTIC, &deterministic),
                               OSSL_PARAM_construct_end()};
  check(ctx && EVP_PKEY_sign_message_init(ctx.get(), algorithms().ml_dsa, params) == 1, "ML-DSA sign init");
  Bytes signature(3309);
  std::size_t len = signature.size();
  check(EVP_PKEY_sign(ctx.get(), signature.data(), &len, message.data(), message.size()) == 1, "ML-DSA sign");
  return signature;
}

// What the library did before it kept its keys: the ML-DSA key expanded
// from the seed for every signature (and the Ed25519 key made from its seed).
Bytes raw_ml_dsa_sign_from_seed(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message) {
  const Pkey key = raw_key_from_seed("ML-DSA-65", OSSL_PKEY_PARAM_ML_DSA_SEED, seed);
  return raw_ml_dsa_sign(key.get(), message);
}

Bytes raw_ed25519_sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  MdCtx ctx(EVP_MD_CTX_new());
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1, "Ed25519 sign init");
  Bytes signature(64);
  std::size_t len = signature.size();
  check(EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) == 1, "Ed25519 sign");
  return signature;
}

Bytes raw_ed25519_sign_from_seed(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message) {
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  check(key != nullptr, "Ed25519 key");
  return raw_ed25519_sign(key.get(), message);
}

bool raw_ml_dsa_verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  check(ctx && EVP_PKEY_verify_message_init(ctx.get(), algorithms().ml_dsa, nullptr) == 1, "ML-DSA verify init");
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool raw_ed25519_verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  check(ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1, "Ed25519 verify init");
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Both signatures of `message` with kept keys, as a hybrid signer makes them.
void raw_hybrid_sign(const RawKeys& keys, std::span<const std::uint8_t> message) {
  benchmark::DoNotOptimize(raw_ml_dsa_sign(keys.ml_dsa.get(), message));
  benchmark::DoNotOptimize(raw_ed25519_sign(keys.ed25519.get(), message));
}

bool raw_hybrid_verify(const RawKeys& keys, std::span<const std::uint8_t> message, const Bytes& ml_dsa,
                       const Bytes& ed25519) {
  return raw_ml_dsa_verify(keys.ml_dsa_public.get(), message, ml_dsa) &&
         raw_ed25519_verify(keys.ed25519_public.get(), message, ed25519);
}

// ML-KEM-768 encapsulation to `ek`: ciphertext into `ct`, secret into `ss`.
void raw_encapsulate(std::span<const std::uint8_t> ek, Bytes& ct, std::uint8_t* ss) {
  Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-KEM-768", nullptr, ek.data(), ek.size()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  check(key && ctx && EVP_PKEY_encapsulate_init(ctx.get(), nullptr) == 1, "ML-KEM encapsulate init");
  ct.resize(1088);
  std::size_t ct_len = ct.size();
  std::size_t ss_len = 32;
  check(EVP_PKEY_encapsulate(ctx.get(), ct.data(), &ct_len, ss, &ss_len) == 1, "ML-KEM encapsulate");
}

void raw_decapsulate(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> ct, std::uint8_t* ss) {
  Pkey key = raw_key_from_seed("ML-KEM-768", OSSL_PKEY_PARAM_ML_KEM_SEED, seed);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  check(ctx && EVP_PKEY_decapsulate_init(ctx.get(), nullptr) == 1, "ML-KEM decapsulate init");
  std::size_t len = 32;
  check(EVP_PKEY_decapsulate(ctx.get(), ss, &len, ct.data(), ct.size()) == 1, "ML-KEM decapsulate");
}

void raw_x25519(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer, std::uint8_t* shared) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  check(key && peer_key && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) == 1,
        "X25519 init");
  std::size_t len = 32;
  check(EVP_PKEY_derive(ctx.get(), shared, &len) == 1, "X25519 derive");
}

// Fresh ephemeral X25519 key: its public half into `pub`.
Pkey raw_x25519_ephemeral(std::uint8_t* pub) {
  std::uint8_t secret[32];
  check(RAND_bytes(secret, sizeof secret) == 1, "RAND_bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, sizeof secret));
  std::size_t len = 32;
  check(key && EVP_PKEY_get_raw_public_key(key.get(), pub, &len) == 1, "X25519 public");
  return key;
}

void raw_x25519_derive(EVP_PKEY* key, std::span<const std::uint8_t> peer, std::uint8_t* shared) {
  Pkey peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  check(peer_key && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) == 1,
        "X25519 init");
  std::size_t len = 32;
  check(EVP_PKEY_derive(ctx.get(), shared, &len) == 1, "X25519 derive");
}

constexpr std::string_view kSalt = "ambrel-channel-v1";
constexpr std::string_view kInfo = "ambrel-hybrid-kem-aead-1";

void raw_hkdf(std::span<const std::uint8_t> ikm, std::uint8_t* out) {
  KdfCtx ctx(EVP_KDF_CTX_new(algorithms().hkdf));
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()), kInfo.size()),
      OSSL_PARAM_construct_end()};
  check(ctx && EVP_KDF_derive(ctx.get(), out, 32, params) == 1, "HKDF");
}

Bytes raw_seal(const std::uint8_t* key, const std::uint8_t* nonce, std::string_view aad,
               std::span<const std::uint8_t> plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  check(ctx && EVP_EncryptInit_ex2(ctx.get(), algorithms().chacha, key, nonce, nullptr) == 1, "AEAD init");
  Bytes out(plain.size() + 16);
  int n = 0;
  check(EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1,
        "AEAD seal");
  return out;
}

bool raw_open(const std::uint8_t* key, std::span<const std::uint8_t> nonce, std::string_view aad,
              std::span<const std::uint8_t> sealed, Bytes& plain) {
  const std::size_t body = sealed.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  check(ctx && EVP_DecryptInit_ex2(ctx.get(), algorithms().chacha, key, nonce.data(), nullptr) == 1, "AEAD init");
  std::uint8_t tag[16];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
  plain.resize(body);
  int n = 0;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(aad.data()),
                           static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), static_cast<int>(body)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + body, &n) == 1;
}

// ------------------------------------------------------------ token signing

void BM_RawHybridSign(benchmark::State& state) {
  for (auto _ : state) {
    // The signer builds the canonical bytes on every call; so does this.
    const std::vector<std::uint8_t> message = fixed_token().canonical_bytes();
    Bytes ml_dsa = raw_ml_dsa_sign(raw_a().ml_dsa.get(), message);
    Bytes ed25519 = raw_ed25519_sign(raw_a().ed25519.get(), message);
    benchmark::DoNotOptimize(ml_dsa.data());
    benchmark::DoNotOptimize(ed25519.data());
  }
}
BENCHMARK(BM_RawHybridSign)->Unit(benchmark::kMicrosecond);

void BM_PqTokenSignerSign(benchmark::State& state) {
  const PqTokenSigner& signer = *hybrid_signer();
  const PermitToken& token = fixed_token();
  // Same bytes as the raw calls produce: both signatures are deterministic.
  {
    auto envelope = SignedTokenEnvelope::from_json(as_text(fixed_envelope()));
    const auto message = token.canonical_bytes();
    if (!envelope || envelope->ml_dsa_signature != raw_ml_dsa_sign(raw_a().ml_dsa.get(), message) ||
        envelope->ed25519_signature != raw_ed25519_sign(raw_a().ed25519.get(), message) ||
        envelope->ml_dsa_signature != raw_ml_dsa_sign_from_seed(pair_a().ml_dsa_signing_key().bytes(), message)) {
      state.SkipWithError("library and raw signatures differ");
      return;
    }
  }
  for (auto _ : state) {
    auto envelope = signer.sign(token);
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_PqTokenSignerSign)->Unit(benchmark::kMicrosecond);

// A fresh token per call, as the gate signs: ML-DSA's rejection loop runs a
// message-dependent number of rounds, so this is the average signing cost.
void BM_PqTokenSignerSignFreshToken(benchmark::State& state) {
  const PqTokenSigner& signer = *hybrid_signer();
  const Uuid evaluation = Uuid::new_v4();
  for (auto _ : state) {
    auto envelope = signer.sign(PermitToken::make(evaluation, "tickets.update"));
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_PqTokenSignerSignFreshToken)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_RawHybridVerify(benchmark::State& state) {
  const auto message = fixed_token().canonical_bytes();
  const Bytes ml_dsa = raw_ml_dsa_sign(raw_a().ml_dsa.get(), message);
  const Bytes ed25519 = raw_ed25519_sign(raw_a().ed25519.get(), message);
  for (auto _ : state) {
    const std::vector<std::uint8_t> m = fixed_token().canonical_bytes();
    const bool ok = raw_hybrid_verify(raw_a(), m, ml_dsa, ed25519);
    if (!ok) state.SkipWithError("raw verify failed");
  }
}
BENCHMARK(BM_RawHybridVerify)->Unit(benchmark::kMicrosecond);

void BM_PqTokenSignerVerify(benchmark::State& state) {
  const PqTokenSigner& signer = *hybrid_signer();
  const std::vector<std::uint8_t>& envelope = fixed_envelope();
  for (auto _ : state) {
    if (!signer.verify(fixed_token(), envelope)) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_PqTokenSignerVerify)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeEncode(benchmark::State& state) {
  auto envelope = SignedTokenEnvelope::from_json(as_text(fixed_envelope()));
  if (!envelope) die("envelope: " + envelope.error());
  for (auto _ : state) {
    std::string text = envelope->to_json();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixed_envelope().size()));
}
BENCHMARK(BM_EnvelopeEncode)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeDecode(benchmark::State& state) {
  const std::string_view text = as_text(fixed_envelope());
  for (auto _ : state) {
    auto envelope = SignedTokenEnvelope::from_json(text);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EnvelopeDecode)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeDecodeVaried(benchmark::State& state) {
  const auto& envelopes = varied_envelopes();
  std::size_t next = 0;
  for (auto _ : state) {
    auto envelope = SignedTokenEnvelope::from_json(as_text(envelopes[next++ % envelopes.size()]));
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_EnvelopeDecodeVaried)->Unit(benchmark::kMicrosecond);

// ----------------------------------------------------------------- directory

std::shared_ptr<const InMemoryPublicKeyDirectory> memory_directory() {
  // A few bundles besides the signer's, as a real directory would hold.
  std::vector<PublicKeyBundle> bundles{pair_b().public_keys(), pair_a().public_keys()};
  for (int i = 0; i < 8; ++i) {
    PublicKeyBundle extra = pair_b().public_keys();
    extra.id = "ambrel-key-extra-" + std::to_string(i);
    bundles.push_back(std::move(extra));
  }
  return std::make_shared<const InMemoryPublicKeyDirectory>(bundles);
}

void BM_DirectoryVerify(benchmark::State& state) {
  const DirectoryTokenVerifier verifier(memory_directory(), true);
  const std::vector<std::uint8_t>& envelope = fixed_envelope();
  for (auto _ : state) {
    if (!verifier.verify(fixed_token(), envelope)) state.SkipWithError("directory verify failed");
  }
}
BENCHMARK(BM_DirectoryVerify)->Unit(benchmark::kMicrosecond);

void BM_DirectoryFetch(benchmark::State& state) {
  const auto directory = memory_directory();
  const std::string id = pair_a().id();
  for (auto _ : state) {
    auto bundle = directory->fetch(id);
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_DirectoryFetch);

// ------------------------------------------------------------------ channel

// The work of send_signed without the library: sign data ‖ nonce ‖ time with
// ML-DSA-65 and Ed25519, then the hybrid seal of a plaintext as large as the
// SignedBytes JSON that send_signed seals.
void BM_RawSendSigned(benchmark::State& state) {
  const PublicKeyBundle remote = pair_a().public_keys();
  std::size_t plaintext_size = 0;
  {
    SecureChannel a(pair_a(), pair_b().public_keys());
    auto opened = a.receive_data(sealed_b_to_a());
    if (!opened) die("receive_data: " + opened.error().to_string());
    plaintext_size = opened->size();
  }
  const Bytes plaintext(plaintext_size, 0x5a);
  std::uint8_t ikm[64];
  std::uint8_t key[32];
  std::uint8_t nonce[12];
  std::uint8_t ephemeral_public[32];
  Bytes kem_ciphertext;
  for (auto _ : state) {
    Bytes message = channel_data();
    const std::string uuid = Uuid::new_v4().to_string();
    const std::string when = UtcTime::now().to_rfc3339();
    message.insert(message.end(), uuid.begin(), uuid.end());
    message.insert(message.end(), when.begin(), when.end());
    Bytes ml_dsa = raw_ml_dsa_sign(raw_b().ml_dsa.get(), message);
    Bytes ed25519 = raw_ed25519_sign(raw_b().ed25519.get(), message);
    benchmark::DoNotOptimize(ml_dsa.data());
    benchmark::DoNotOptimize(ed25519.data());

    raw_encapsulate(remote.ml_kem_encapsulation_key, kem_ciphertext, ikm);
    Pkey ephemeral = raw_x25519_ephemeral(ephemeral_public);
    raw_x25519_derive(ephemeral.get(), remote.x25519_public_key, ikm + 32);
    raw_hkdf(ikm, key);
    check(RAND_bytes(nonce, sizeof nonce) == 1, "RAND_bytes");
    Bytes sealed = raw_seal(key, nonce, remote.id, plaintext);
    benchmark::DoNotOptimize(sealed.data());
  }
}
BENCHMARK(BM_RawSendSigned)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

void BM_SendSigned(benchmark::State& state) {
  SecureChannel b(pair_b(), pair_a().public_keys());
  for (auto _ : state) {
    auto sealed = b.send_signed(channel_data(), kContext, kCorrelation);
    if (!sealed) state.SkipWithError("send_signed failed");
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SendSigned)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

// The work of receive_signed without the library, on one payload parsed in
// advance. Each iteration pauses to build a payload it does not use, so that
// both receive benchmarks run after the same cache-disturbing work.
void BM_RawReceiveSigned(benchmark::State& state) {
  const AmbrelKeyPair& local = pair_a();
  const PublicKeyBundle remote = pair_b().public_keys();
  const Bytes sealed = sealed_b_to_a();
  auto payload = EncryptedPayload::from_json(as_text(sealed));
  if (!payload) die("payload: " + payload.error());
  SecureChannel a(pair_a(), pair_b().public_keys());
  auto opened = a.receive_data(*payload);
  if (!opened) die("receive_data: " + opened.error().to_string());
  auto inner = SignedBytes::from_json(as_text(opened->bytes()));
  if (!inner) die("signed bytes: " + inner.error());
  const SignedPayload& signed_payload = inner->signed_payload;
  const Bytes signable = signed_payload.signable_bytes();

  std::uint8_t ikm[64];
  std::uint8_t key[32];
  Bytes plain;
  for (auto _ : state) {
    state.PauseTiming();
    benchmark::DoNotOptimize(sealed_b_to_a());
    state.ResumeTiming();
    raw_decapsulate(local.ml_kem_decapsulation_key().bytes(), payload->kem_ciphertext, ikm);
    raw_x25519(local.x25519_secret_key().bytes(), payload->ephemeral_x25519_pk, ikm + 32);
    raw_hkdf(ikm, key);
    const bool ok = raw_open(key, payload->nonce, payload->recipient_key_id, payload->encrypted_data, plain) &&
                    raw_hybrid_verify(raw_b(), signable, signed_payload.ml_dsa_signature, *signed_payload.ed25519_signature);
    if (!ok) state.SkipWithError("raw receive failed");
  }
}
BENCHMARK(BM_RawReceiveSigned)->Unit(benchmark::kMicrosecond);

void BM_ReceiveSigned(benchmark::State& state) {
  // A fresh channel per run: its replay cache (100000 nonces) outlasts any
  // run, and every payload carries a new nonce.
  SecureChannel a(pair_a(), pair_b().public_keys());
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes sealed = sealed_b_to_a();
    state.ResumeTiming();
    auto data = a.receive_signed(sealed, kContext);
    if (!data) state.SkipWithError(("receive_signed failed: " + data.error().to_string()).c_str());
  }
}
BENCHMARK(BM_ReceiveSigned)->Unit(benchmark::kMicrosecond);

void BM_PayloadEncode(benchmark::State& state) {
  const Bytes sealed = sealed_b_to_a();
  auto payload = EncryptedPayload::from_json(as_text(sealed));
  if (!payload) die("payload: " + payload.error());
  for (auto _ : state) {
    std::string text = payload->to_json();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed.size()));
}
BENCHMARK(BM_PayloadEncode)->Unit(benchmark::kMicrosecond);

void BM_PayloadDecode(benchmark::State& state) {
  const Bytes sealed = sealed_b_to_a();
  for (auto _ : state) {
    auto payload = EncryptedPayload::from_json(as_text(sealed));
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed.size()));
}
BENCHMARK(BM_PayloadDecode)->Unit(benchmark::kMicrosecond);

void BM_PayloadDecodeVaried(benchmark::State& state) {
  std::vector<Bytes> sealed;
  for (int i = 0; i < 32; ++i) sealed.push_back(sealed_b_to_a());
  std::size_t next = 0;
  for (auto _ : state) {
    auto payload = EncryptedPayload::from_json(as_text(sealed[next++ % sealed.size()]));
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_PayloadDecodeVaried)->Unit(benchmark::kMicrosecond);

// Two parts of receive_signed, to show where its time goes.
void BM_ReceiveDataDecoded(benchmark::State& state) {
  auto payload = EncryptedPayload::from_json(as_text(sealed_b_to_a()));
  if (!payload) die("payload: " + payload.error());
  const SecureChannel a(pair_a(), pair_b().public_keys());
  for (auto _ : state) {
    auto opened = a.receive_data(*payload);
    if (!opened) state.SkipWithError("receive_data failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_ReceiveDataDecoded)->Unit(benchmark::kMicrosecond);

void BM_RawReceiveDataDecoded(benchmark::State& state) {
  const AmbrelKeyPair& local = pair_a();
  auto payload = EncryptedPayload::from_json(as_text(sealed_b_to_a()));
  if (!payload) die("payload: " + payload.error());
  std::uint8_t ikm[64];
  std::uint8_t key[32];
  Bytes plain;
  for (auto _ : state) {
    raw_decapsulate(local.ml_kem_decapsulation_key().bytes(), payload->kem_ciphertext, ikm);
    raw_x25519(local.x25519_secret_key().bytes(), payload->ephemeral_x25519_pk, ikm + 32);
    raw_hkdf(ikm, key);
    if (!raw_open(key, payload->nonce, payload->recipient_key_id, payload->encrypted_data, plain)) {
      state.SkipWithError("raw open failed");
    }
  }
}
BENCHMARK(BM_RawReceiveDataDecoded)->Unit(benchmark::kMicrosecond);

void BM_SignedBytesDecode(benchmark::State& state) {
  const SecureChannel a(pair_a(), pair_b().public_keys());
  auto opened = a.receive_data(sealed_b_to_a());
  if (!opened) die("receive_data: " + opened.error().to_string());
  const Bytes inner = opened->bytes();
  for (auto _ : state) {
    auto decoded = SignedBytes::from_json(as_text(inner));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inner.size()));
}
BENCHMARK(BM_SignedBytesDecode)->Unit(benchmark::kMicrosecond);

// --------------------------------------------------------------------- gate

// The gate of every gate benchmark; with a token signer when
// `signed_tokens`, with an audit chain (hybrid, signing every decision) when
// `audit` is given.
std::shared_ptr<const Gate> small_gate(bool signed_tokens, std::shared_ptr<SignedAuditChain> audit = nullptr) {
  auto policies = policy_set_from_toml(
      "[[policies]]\nname = \"allow-all\"\neffect = \"permit\"\npriority = 100\nconditions = []\n");
  if (!policies) die("policy");
  GateOptions options;
  options.enable_drift = true;
  if (signed_tokens) options.token_signer = hybrid_signer();
  if (audit) options.audit_hook = make_audit_hook(std::move(audit));
  return assemble(*policies, options).gate;
}

ActionContext gate_request() {
  SessionState session = SessionState::make_new();
  session.action_count = 12;
  session.origin_ip = IpAddr::parse("192.0.2.10");
  session.origin_device = DeviceFingerprint{"dev-1", std::nullopt};
  return ActionContext::make("agent-42", PrincipalKind::kAgent, {"ops"}, "tickets.update", "/queues/support/42",
                             Params{{"priority", json::Value(3.0)}}, session, IpAddr::parse("192.0.2.10"),
                             std::nullopt, DeviceFingerprint{"dev-1", std::nullopt});
}

void run_gate(benchmark::State& state, bool signed_tokens) {
  const auto gate = small_gate(signed_tokens);
  const ActionContext context = gate_request();
  const Verdict first = gate->evaluate(context);
  if (!is_permit(first) || std::get<Permit>(first).token.signature.has_value() != signed_tokens) {
    state.SkipWithError("the request is not permitted as expected");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(gate->evaluate(context));
  }
}

void BM_GateEvaluateUnsigned(benchmark::State& state) { run_gate(state, false); }
BENCHMARK(BM_GateEvaluateUnsigned)->Unit(benchmark::kMicrosecond);

void BM_GateEvaluateHybridSigner(benchmark::State& state) { run_gate(state, true); }
BENCHMARK(BM_GateEvaluateHybridSigner)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// ------------------------------------------------------------------- paired
// The pairs above again, alternating the two sides call by call inside one
// benchmark and timing each with the thread's CPU clock: a change in machine
// load hits both sides alike, so these ratios hold up on a busy machine.
// Counters: lib_us and raw_us per call, ratio = lib / raw.

double thread_cpu_seconds() { return bench::clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

// Minor page faults of this thread so far. On a virtual machine each one
// costs several microseconds, and the allocator's trimming of the heap can
// make one side fault more than the other; the counts show when it does.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

struct Timed {
  double seconds = 0;
  long faults = 0;

  template <typename F>
  void add(F&& f) {
    const long faults_before = minor_faults();
    const double start = thread_cpu_seconds();
    f();
    seconds += thread_cpu_seconds() - start;
    faults += minor_faults() - faults_before;
  }
};

// Runs lib and raw once each per iteration, in alternating order; `prepare`
// runs untimed (paused) before each pair.
template <typename Prepare, typename Lib, typename Raw>
void run_paired(benchmark::State& state, Prepare&& prepare, Lib&& lib, Raw&& raw) {
  Timed lib_side, raw_side;
  bool lib_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    if (lib_first) {
      lib_side.add(lib);
      raw_side.add(raw);
    } else {
      raw_side.add(raw);
      lib_side.add(lib);
    }
    lib_first = !lib_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lib_us"] = lib_side.seconds / n * 1e6;
  state.counters["raw_us"] = raw_side.seconds / n * 1e6;
  state.counters["ratio"] = raw_side.seconds > 0 ? lib_side.seconds / raw_side.seconds : 0;
  state.counters["lib_faults"] = static_cast<double>(lib_side.faults) / n;
  state.counters["raw_faults"] = static_cast<double>(raw_side.faults) / n;
}

void nothing() {}

void BM_PairedSign(benchmark::State& state) {
  const PqTokenSigner& signer = *hybrid_signer();
  run_paired(
      state, nothing, [&] { benchmark::DoNotOptimize(signer.sign(fixed_token())); },
      [&] {
        const auto message = fixed_token().canonical_bytes();
        raw_hybrid_sign(raw_a(), message);
      });
}
BENCHMARK(BM_PairedSign)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_PairedVerify(benchmark::State& state) {
  const PqTokenSigner& signer = *hybrid_signer();
  const auto message = fixed_token().canonical_bytes();
  const Bytes ml_dsa = raw_ml_dsa_sign(raw_a().ml_dsa.get(), message);
  const Bytes ed25519 = raw_ed25519_sign(raw_a().ed25519.get(), message);
  run_paired(
      state, nothing, [&] { benchmark::DoNotOptimize(signer.verify(fixed_token(), fixed_envelope())); },
      [&] {
        const auto m = fixed_token().canonical_bytes();
        benchmark::DoNotOptimize(raw_hybrid_verify(raw_a(), m, ml_dsa, ed25519));
      });
}
BENCHMARK(BM_PairedVerify)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same over 64 distinct tokens, as real traffic would be.
void BM_PairedVerifyVaried(benchmark::State& state) {
  const PqTokenSigner& signer = *hybrid_signer();
  std::vector<Bytes> ml_dsa, ed25519;
  for (const PermitToken& token : varied_tokens()) {
    const auto message = token.canonical_bytes();
    ml_dsa.push_back(raw_ml_dsa_sign(raw_a().ml_dsa.get(), message));
    ed25519.push_back(raw_ed25519_sign(raw_a().ed25519.get(), message));
  }
  std::size_t lib_next = 0, raw_next = 0;
  run_paired(
      state, nothing,
      [&] {
        const std::size_t i = lib_next++ % kVariedCount;
        benchmark::DoNotOptimize(signer.verify(varied_tokens()[i], varied_envelopes()[i]));
      },
      [&] {
        const std::size_t i = raw_next++ % kVariedCount;
        const auto m = varied_tokens()[i].canonical_bytes();
        benchmark::DoNotOptimize(raw_hybrid_verify(raw_a(), m, ml_dsa[i], ed25519[i]));
      });
}
BENCHMARK(BM_PairedVerifyVaried)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The ML-DSA half of a verify on its own: the library's checked routine
// against the bare EVP call.
void BM_PairedVerifyMlDsa(benchmark::State& state) {
  const AmbrelKeyPair& pair = pair_a();
  const auto message = fixed_token().canonical_bytes();
  const Bytes signature = raw_ml_dsa_sign(raw_a().ml_dsa.get(), message);
  const VerifyingKeys keys(pair.ml_dsa_verifying_key(), nullptr, false);  // parsed once, as verifiers keep them
  run_paired(
      state, nothing,
      [&] {
        if (!verify_signatures(keys, message, signature, std::nullopt, kTokenTexts)) {
          state.SkipWithError("verify failed");
        }
      },
      [&] { benchmark::DoNotOptimize(raw_ml_dsa_verify(raw_a().ml_dsa_public.get(), message, signature)); });
}
BENCHMARK(BM_PairedVerifyMlDsa)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// lib: the directory verifier; raw: the signer's verify.
void BM_PairedDirectoryVerify(benchmark::State& state) {
  const DirectoryTokenVerifier verifier(memory_directory(), true);
  const PqTokenSigner& signer = *hybrid_signer();
  run_paired(
      state, nothing, [&] { benchmark::DoNotOptimize(verifier.verify(fixed_token(), fixed_envelope())); },
      [&] { benchmark::DoNotOptimize(signer.verify(fixed_token(), fixed_envelope())); });
}
BENCHMARK(BM_PairedDirectoryVerify)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_PairedSendSigned(benchmark::State& state) {
  const SecureChannel b(pair_b(), pair_a().public_keys());
  const PublicKeyBundle remote = pair_a().public_keys();
  const std::size_t plaintext_size = [] {
    SecureChannel a(pair_a(), pair_b().public_keys());
    return a.receive_data(sealed_b_to_a())->size();
  }();
  const Bytes plaintext(plaintext_size, 0x5a);
  run_paired(
      state, nothing, [&] { benchmark::DoNotOptimize(b.send_signed(channel_data(), kContext, kCorrelation)); },
      [&] {
        Bytes message = channel_data();
        const std::string uuid = Uuid::new_v4().to_string();
        const std::string when = UtcTime::now().to_rfc3339();
        message.insert(message.end(), uuid.begin(), uuid.end());
        message.insert(message.end(), when.begin(), when.end());
        raw_hybrid_sign(raw_b(), message);
        std::uint8_t ikm[64], key[32], nonce[12], ephemeral_public[32];
        Bytes kem_ciphertext;
        raw_encapsulate(remote.ml_kem_encapsulation_key, kem_ciphertext, ikm);
        Pkey ephemeral = raw_x25519_ephemeral(ephemeral_public);
        raw_x25519_derive(ephemeral.get(), remote.x25519_public_key, ikm + 32);
        raw_hkdf(ikm, key);
        check(RAND_bytes(nonce, sizeof nonce) == 1, "RAND_bytes");
        benchmark::DoNotOptimize(raw_seal(key, nonce, remote.id, plaintext));
      });
}
BENCHMARK(BM_PairedSendSigned)->Unit(benchmark::kMicrosecond)->MinTime(6.0);

void BM_PairedReceiveSigned(benchmark::State& state) {
  SecureChannel a(pair_a(), pair_b().public_keys());
  const AmbrelKeyPair& local = pair_a();
  const PublicKeyBundle remote = pair_b().public_keys();
  Bytes sealed;
  EncryptedPayload payload;
  SignedBytes inner;
  Bytes signable;
  // Each pair gets a fresh payload; the raw side works on its parsed form.
  auto prepare = [&] {
    sealed = sealed_b_to_a();
    payload = *EncryptedPayload::from_json(as_text(sealed));
    inner = *SignedBytes::from_json(as_text(a.receive_data(payload)->bytes()));
    signable = inner.signed_payload.signable_bytes();
  };
  Bytes plain;
  run_paired(
      state, prepare,
      [&] {
        if (!a.receive_signed(sealed, kContext)) state.SkipWithError("receive_signed failed");
      },
      [&] {
        std::uint8_t ikm[64], key[32];
        raw_decapsulate(local.ml_kem_decapsulation_key().bytes(), payload.kem_ciphertext, ikm);
        raw_x25519(local.x25519_secret_key().bytes(), payload.ephemeral_x25519_pk, ikm + 32);
        raw_hkdf(ikm, key);
        const bool ok =
            raw_open(key, payload.nonce, payload.recipient_key_id, payload.encrypted_data, plain) &&
            raw_hybrid_verify(raw_b(), signable, inner.signed_payload.ml_dsa_signature, *inner.signed_payload.ed25519_signature);
        if (!ok) state.SkipWithError("raw receive failed");
      });
}
BENCHMARK(BM_PairedReceiveSigned)->Unit(benchmark::kMicrosecond);

// lib: the signing gate; raw: the plain gate plus signing a fresh token.
void BM_PairedGate(benchmark::State& state) {
  const auto signed_gate = small_gate(true);
  const auto plain_gate = small_gate(false);
  const PqTokenSigner& signer = *hybrid_signer();
  const ActionContext context = gate_request();
  run_paired(
      state, nothing, [&] { benchmark::DoNotOptimize(signed_gate->evaluate(context)); },
      [&] {
        benchmark::DoNotOptimize(plain_gate->evaluate(context));
        benchmark::DoNotOptimize(signer.sign(PermitToken::make(context.evaluation_id, context.action_name)));
      });
}
BENCHMARK(BM_PairedGate)->Unit(benchmark::kMicrosecond)->MinTime(6.0);

// The bytes an audit chain signs for an entry like the ones the audited gate
// below appends, at the chain's next place (format 2: the entry's place,
// mode, key id, JSON, nonce and time), for the raw side.
Bytes audit_signable(const ActionContext& context, const SignedAuditChain& chain) {
  AuditEntry entry;
  entry.id = Uuid::new_v4();
  entry.evaluation_id = context.evaluation_id;
  entry.timestamp = UtcTime::now();
  entry.principal_id = context.principal_id;
  entry.action_name = context.action_name;
  entry.resource = context.resource;
  entry.verdict = "permit";
  entry.verdict_detail = "permitted by policy 'allow-all'";
  entry.decided_by = "policy";
  entry.session_id = context.session.session_id;
  SignedAuditEntry signed_entry;
  signed_entry.format = chain.format();
  signed_entry.index = chain.length();
  signed_entry.previous_hash = chain.head_hash();
  const std::string text = audit_entry_json(entry);
  SignedPayload& payload = signed_entry.signed_payload;
  payload.data.assign(text.begin(), text.end());
  payload.key_id = pair_a().id();
  payload.nonce = Uuid::new_v4().to_string();
  payload.signed_at = UtcTime::now();
  return chain.format() == EntryFormat::kOriginal ? payload.signable_bytes() : signed_entry.link_bytes(true);
}

// What a signed and an audited decision cost against one raw hybrid
// signature (kept keys) on top of the plain gate: lib is the gate with a
// token signer, or with an audit chain; raw is the plain gate plus the
// signature of a message of the same size.
// lib: the signing gate; raw: the plain gate, then `sign` of a fresh token's
// canonical bytes.
template <typename Sign>
void run_signing_gate_against(benchmark::State& state, Sign&& sign) {
  const auto signed_gate = small_gate(true);
  const auto plain_gate = small_gate(false);
  const ActionContext context = gate_request();
  run_paired(
      state, nothing, [&] { benchmark::DoNotOptimize(signed_gate->evaluate(context)); },
      [&] {
        benchmark::DoNotOptimize(plain_gate->evaluate(context));
        sign(PermitToken::make(context.evaluation_id, context.action_name).canonical_bytes());
      });
}

void BM_PairedGateSignedVsRaw(benchmark::State& state) {
  run_signing_gate_against(state, [](std::span<const std::uint8_t> message) { raw_hybrid_sign(raw_a(), message); });
}
BENCHMARK(BM_PairedGateSignedVsRaw)->Unit(benchmark::kMicrosecond)->MinTime(6.0);

void BM_PairedGateAuditedVsRaw(benchmark::State& state) {
  auto chain = std::make_shared<SignedAuditChain>(pair_a());
  const auto audited_gate = small_gate(false, chain);
  const auto plain_gate = small_gate(false);
  const ActionContext context = gate_request();
  // Entries are dropped between pairs, so the chain's memory stays flat.
  run_paired(
      state, [&] { chain->prune_before(chain->length()); },
      [&] { benchmark::DoNotOptimize(audited_gate->evaluate(context)); },
      [&] {
        benchmark::DoNotOptimize(plain_gate->evaluate(context));
        raw_hybrid_sign(raw_a(), audit_signable(context, *chain));
      });
}
BENCHMARK(BM_PairedGateAuditedVsRaw)->Unit(benchmark::kMicrosecond)->MinTime(6.0);

// Against the habit of expanding the keys from their seeds for every
// signature, which the library had before it kept them: lib is the signer
// and the signing gate as they are, raw the same work with the keys made
// from the seeds on each call.
void raw_hybrid_sign_from_seeds(const AmbrelKeyPair& pair, std::span<const std::uint8_t> message) {
  benchmark::DoNotOptimize(raw_ml_dsa_sign_from_seed(pair.ml_dsa_signing_key().bytes(), message));
  benchmark::DoNotOptimize(raw_ed25519_sign_from_seed(pair.ed25519_signing_key().bytes(), message));
}

// Over the 64 distinct tokens, both sides the same one per pair: ML-DSA's
// rejection loop runs a message-dependent number of rounds, and the key's
// expansion is a fixed cost, so one fixed token would skew the ratio.
void BM_PairedSignVsSeedPerCall(benchmark::State& state) {
  const PqTokenSigner& signer = *hybrid_signer();
  std::size_t lib_next = 0, raw_next = 0;
  run_paired(
      state, nothing,
      [&] { benchmark::DoNotOptimize(signer.sign(varied_tokens()[lib_next++ % kVariedCount])); },
      [&] { raw_hybrid_sign_from_seeds(pair_a(), varied_tokens()[raw_next++ % kVariedCount].canonical_bytes()); });
}
BENCHMARK(BM_PairedSignVsSeedPerCall)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

void BM_PairedGateVsSeedPerCall(benchmark::State& state) {
  run_signing_gate_against(
      state, [](std::span<const std::uint8_t> message) { raw_hybrid_sign_from_seeds(pair_a(), message); });
}
BENCHMARK(BM_PairedGateVsSeedPerCall)->Unit(benchmark::kMicrosecond)->MinTime(6.0);

// ------------------------------------------------------------------- ratios

// Whether a run ended by SkipWithError (or a skip), so has no figures.
// Google Benchmark 1.8 replaced Run::error_occurred (1.7) by Run::skipped.
template <typename Run>
bool skipped(const Run& run) {
  if constexpr (requires { run.skipped; }) {
    return static_cast<int>(run.skipped) != 0;
  } else {
    return run.error_occurred;
  }
}

// The console output, plus each benchmark's CPU time in nanoseconds (the
// median when repetitions are aggregated) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (skipped(run)) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.function_name;
      if (median || !medians_.contains(name)) {
        cpu_ns_[name] = run.GetAdjustedCPUTime() * to_ns(run.time_unit);
        if (auto it = run.counters.find("ratio"); it != run.counters.end()) paired_[name] = it->second.value;
        if (median) medians_[name] = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    // Each side of these ratios is timed in its own run, minutes apart on a
    // shared machine whose speed drifts; the paired ratios are the measure.
    std::printf("\nRatios of separate runs (CPU time%s; they drift with the machine's load):\n",
                medians_.empty() ? "" : ", medians");
    within("PqTokenSignerSign / RawHybridSign", get("BM_PqTokenSignerSign"), get("BM_RawHybridSign"), 1.05);
    within("PqTokenSignerVerify / RawHybridVerify", get("BM_PqTokenSignerVerify"), get("BM_RawHybridVerify"),
           1.05);
    within("SendSigned / RawSendSigned", get("BM_SendSigned"), get("BM_RawSendSigned"), 1.05);
    within("ReceiveSigned / RawReceiveSigned", get("BM_ReceiveSigned"), get("BM_RawReceiveSigned"), 1.05);
    within("EnvelopeEncode / PqTokenSignerSign", get("BM_EnvelopeEncode"), get("BM_PqTokenSignerSign"), 0.03);
    within("EnvelopeDecode / PqTokenSignerVerify", get("BM_EnvelopeDecode"), get("BM_PqTokenSignerVerify"), 0.03);
    within("PayloadEncode / SendSigned", get("BM_PayloadEncode"), get("BM_SendSigned"), 0.03);
    within("PayloadDecode / ReceiveSigned", get("BM_PayloadDecode"), get("BM_ReceiveSigned"), 0.03);
    // Distinct inputs, which the branch predictor cannot learn.
    within("EnvelopeDecodeVaried / PqTokenSignerVerify", get("BM_EnvelopeDecodeVaried"),
           get("BM_PqTokenSignerVerify"), 0.03);
    within("PayloadDecodeVaried / ReceiveSigned", get("BM_PayloadDecodeVaried"), get("BM_ReceiveSigned"), 0.03);
    // Where receive_signed's time goes: opening matches the raw steps, and the
    // two decodes (outer payload, inner SignedBytes) make up most of the rest.
    within("  ReceiveDataDecoded / RawReceiveDataDecoded", get("BM_ReceiveDataDecoded"),
           get("BM_RawReceiveDataDecoded"), 1.05);
    within("  (PayloadDecode + SignedBytesDecode) / ReceiveSigned",
           get("BM_PayloadDecode") + get("BM_SignedBytesDecode"), get("BM_ReceiveSigned"), 0.03);
    const double unsigned_gate = get("BM_GateEvaluateUnsigned");
    const double fresh_sign = get("BM_PqTokenSignerSignFreshToken");
    const double expected = unsigned_gate > 0 && fresh_sign > 0 ? unsigned_gate + fresh_sign : 0;
    const double gate = get("BM_GateEvaluateHybridSigner");
    if (gate > 0 && expected > 0) {
      const double r = gate / expected;
      std::printf("  %-52s %8.3f  goal 0.950..1.050  %s\n", "GateEvaluateHybridSigner / (Unsigned + SignFresh)", r,
                  r >= 0.95 && r <= 1.05 ? "met" : "MISSED");
    }
    within("DirectoryVerify / PqTokenSignerVerify", get("BM_DirectoryVerify"), get("BM_PqTokenSignerVerify"), 1.05);
    if (const double fetch = get("BM_DirectoryFetch"); fetch > 0) {
      std::printf("  %-52s %8.1f ns  goal < 1000 ns  %s\n", "DirectoryFetch", fetch,
                  fetch < 1000 ? "met" : "MISSED");
    }
    if (paired_.empty()) return;
    std::printf("\nPaired ratios (lib / raw, alternating calls, thread CPU time):\n");
    const auto paired = [&](const char* name, const char* label, double low, double high) {
      auto it = paired_.find(name);
      if (it == paired_.end()) return;
      const double r = it->second;
      const std::string goal = low > 0 ? std::to_string(low).substr(0, 5) + ".." + std::to_string(high).substr(0, 5)
                                       : "<= " + std::to_string(high).substr(0, 5);
      std::printf("  %-52s %8.3f  goal %-16s %s\n", label, r, goal.c_str(), r >= low && r <= high ? "met" : "MISSED");
    };
    paired("BM_PairedSign", "PqTokenSigner::sign / raw hybrid sign", 0, 1.05);
    paired("BM_PairedVerify", "PqTokenSigner::verify / raw hybrid verify", 0, 1.05);
    paired("BM_PairedVerifyVaried", "  the same over 64 distinct tokens", 0, 1.05);
    paired("BM_PairedVerifyMlDsa", "  its ML-DSA check / raw ML-DSA verify", 0, 1.05);
    paired("BM_PairedSendSigned", "send_signed / raw send", 0, 1.05);
    paired("BM_PairedReceiveSigned", "receive_signed / raw receive", 0, 1.05);
    paired("BM_PairedGate", "signing gate / (plain gate + sign fresh token)", 0.95, 1.05);
    paired("BM_PairedDirectoryVerify", "DirectoryTokenVerifier / PqTokenSigner::verify", 0, 1.05);
    // What one decision costs over one raw hybrid signature (kept keys).
    paired("BM_PairedGateSignedVsRaw", "signing gate / (plain gate + raw signature)", 0, 1.05);
    paired("BM_PairedGateAuditedVsRaw", "audited gate / (plain gate + raw signature)", 0, 1.05);

    // Speed-ups over expanding the keys from their seeds on every call.
    std::printf("\nKept keys against keys from the seeds on every call (speed-up = seed per call / kept):\n");
    const auto speed_up = [&](const char* name, const char* label) {
      auto it = paired_.find(name);
      if (it == paired_.end() || it->second <= 0) return;
      const double r = 1 / it->second;
      std::printf("  %-52s %8.3f  goal >= 1.200       %s\n", label, r, r >= 1.2 ? "met" : "MISSED");
    };
    speed_up("BM_PairedSignVsSeedPerCall", "hybrid sign");
    speed_up("BM_PairedGateVsSeedPerCall", "signing gate");
  }

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  double get(const std::string& name) const {
    auto it = cpu_ns_.find(name);
    return it == cpu_ns_.end() ? 0 : it->second;
  }
  // Prints numerator / denominator against an upper bound; skipped when
  // either benchmark did not run (filtered out or failed).
  static void within(const char* label, double numerator, double denominator, double bound) {
    if (numerator <= 0 || denominator <= 0) return;
    const double r = numerator / denominator;
    std::printf("  %-52s %8.3f  goal <= %.3f       %s\n", label, r, bound, r <= bound ? "met" : "MISSED");
  }

  std::map<std::string, double> cpu_ns_;
  std::map<std::string, bool> medians_;
  std::map<std::string, double> paired_;
};

}  // namespace

int main(int argc, char** argv) {
  // --scanner=avx2 or --scanner=none reads byte arrays with that block
  // reader instead of the best one the CPU has.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--scanner=")) continue;
    const std::string_view name = arg.substr(10);
    ambrel::pq::detail::use_scanner(name == "avx2"   ? ambrel::pq::detail::Scanner::kAvx2
                                    : name == "none" ? ambrel::pq::detail::Scanner::kNone
                                                     : ambrel::pq::detail::Scanner::kAvx512);
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Which libcrypto gives these figures: its version sets the signing speed.
  std::printf("libcrypto: %s\n", OpenSSL_version(OPENSSL_VERSION));
  RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
