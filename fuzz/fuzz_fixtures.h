// Fixed keys, token and payloads shared by the fuzz targets and by the seed
// corpus writer: every seed is valid under these keys.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/pq/audit.h"
#include "ambrel/pq/channel.h"
#include "ambrel/pq/directory.h"
#include "ambrel/pq/keys.h"
#include "ambrel/pq/token.h"
#include "testing/fixed_keys.h"

namespace ambrel::fuzz {

using pq::AmbrelKeyPair;
using pq::Bytes;
using pq::SecretBytes;

[[noreturn]] inline void fixture_failure(const std::string& what) {
  std::fprintf(stderr, "fuzz fixture: %s\n", what.c_str());
  std::abort();
}

inline SecretBytes pattern(std::size_t size, std::uint8_t start) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(start + 13 * i);
  return SecretBytes(std::move(out));
}

inline AmbrelKeyPair fixed_pair(const char* id, std::uint8_t salt) {
  auto pair = AmbrelKeyPair::from_seeds(id, pattern(32, salt), pattern(64, static_cast<std::uint8_t>(salt + 1)),
                                        pattern(32, static_cast<std::uint8_t>(salt + 2)),
                                        pattern(32, static_cast<std::uint8_t>(salt + 3)),
                                        *UtcTime::from_unix(1767225600), std::nullopt);
  if (!pair) fixture_failure("from_seeds: " + pair.error().to_string());
  return std::move(pair).value();
}

// The receiving side of every channel target.
inline const AmbrelKeyPair& local_pair() {
  static const AmbrelKeyPair pair = fixed_pair("ambrel-key-00000000-0000-4000-8000-0000000000a1", 5);
  return pair;
}
// The sending side; also the token signer's keys.
inline const AmbrelKeyPair& remote_pair() {
  static const AmbrelKeyPair pair = fixed_pair("ambrel-key-00000000-0000-4000-8000-0000000000b2", 71);
  return pair;
}
// Signs the directory manifests.
inline const AmbrelKeyPair& root_pair() {
  static const AmbrelKeyPair pair = fixed_pair("ambrel-key-00000000-0000-4000-8000-0000000000c3", 151);
  return pair;
}

// The tests' fixed token.
inline const PermitToken& fixed_token() {
  static const PermitToken token = pq::fixed_keys::token();
  return token;
}

inline const pq::PqTokenSigner& hybrid_signer() {
  static const pq::PqTokenSigner signer = pq::PqTokenSigner::from_keypair(remote_pair(), true);
  return signer;
}
inline const pq::PqTokenSigner& pq_only_signer() {
  static const pq::PqTokenSigner signer = pq::PqTokenSigner::from_keypair(remote_pair(), false);
  return signer;
}

// The hybrid signer's envelope for the fixed token.
inline const std::vector<std::uint8_t>& genuine_envelope() {
  static const std::vector<std::uint8_t> envelope = [] {
    auto bytes = hybrid_signer().sign(fixed_token());
    if (!bytes) fixture_failure("sign: " + bytes.error().to_string());
    return std::move(bytes).value();
  }();
  return envelope;
}

inline constexpr std::string_view kContext = "ctx-fuzz";

// The keys that verify the audit seeds (the local pair's public half).
inline const pq::PublicKeyBundle& audit_keys() {
  static const pq::PublicKeyBundle* const keys = new pq::PublicKeyBundle(local_pair().public_keys());
  return *keys;
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ambrel::fuzz

namespace ambrel::fuzz {

// The bundles of the directory seeds: two distinct keys and a later
// duplicate of the first id (which replaces it when loaded).
inline const std::vector<pq::PublicKeyBundle>& manifest_bundles() {
  static const std::vector<pq::PublicKeyBundle> bundles = [] {
    std::vector<pq::PublicKeyBundle> list{remote_pair().public_keys(), local_pair().public_keys()};
    pq::PublicKeyBundle replacement = root_pair().public_keys();
    replacement.id = remote_pair().id();
    replacement.expires_at = UtcTime::from_unix(1893456000);
    list.push_back(std::move(replacement));
    return list;
  }();
  return bundles;
}

// The root-signed manifests of the seed corpus, by bundle count.
inline std::string signed_manifest(std::size_t count) {
  const std::vector<pq::PublicKeyBundle> bundles(manifest_bundles().begin(),
                                                 manifest_bundles().begin() + static_cast<std::ptrdiff_t>(count));
  auto manifest = pq::build_signed_manifest(bundles, root_pair().ml_dsa_signing_key());
  if (!manifest) fixture_failure("build_signed_manifest: " + manifest.error().to_string());
  return std::move(manifest).value();
}

}  // namespace ambrel::fuzz
