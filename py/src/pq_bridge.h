// What the Cython layer needs around the key, token, directory and channel
// components and cannot write itself: byte conversions between its
// std::string bytes and the core's byte types, and shared handles over what
// the core returns by value. The Cython layer calls every other core
// operation directly and adds each method's error prefix to the core's
// display text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrel/core/gate.h"
#include "ambrel/pq/channel.h"
#include "ambrel/pq/directory.h"
#include "ambrel/pq/keys.h"
#include "ambrel/pq/token.h"

namespace ambrel::py {

using KeyPairHandle = std::shared_ptr<const pq::AmbrelKeyPair>;
using SignerHandle = std::shared_ptr<const pq::PqTokenSigner>;
using DirectoryHandle = std::shared_ptr<pq::PublicKeyDirectory>;

// ------------------------------------------------------------------- bytes
std::string to_str(const pq::Bytes& bytes);
pq::Bytes to_bytes(const std::string& text);
// A view of `text`, valid while it lives.
std::span<const std::uint8_t> span_of(const std::string& text);
// A copy that wipes itself; the caller still wipes `text`.
pq::SecretBytes secret_of(const std::string& text);
// Zeroes a buffer that held key material, before it is freed.
void wipe(std::string& secret);

// ------------------------------------------------------------------ key pair
KeyPairHandle keypair_generate();
[[nodiscard]] Result<KeyPairHandle, pq::PqError> keypair_generate_with_expiry(std::int64_t seconds);
[[nodiscard]] Result<KeyPairHandle, pq::PqError> keypair_from_secret_bytes(const std::string& blob);
[[nodiscard]] Result<KeyPairHandle, pq::PqError> keypair_load(const std::string& path);

// ------------------------------------------------------------------- signer
SignerHandle signer_pq_only(const std::string& seed, const std::string& verifying_key, const std::string& key_id);
SignerHandle signer_hybrid(const std::string& seed, const std::string& verifying_key, const std::string& ed_seed,
                           const std::string& ed_verifying_key, const std::string& key_id);
SignerHandle signer_from_keypair(const pq::AmbrelKeyPair& pair, bool hybrid,
                                 const std::optional<std::string>& key_id);
void set_token_signer(GateOptions& options, const SignerHandle& signer);

// ---------------------------------------------------------------- directory
DirectoryHandle directory_in_memory(const std::vector<pq::PublicKeyBundle>& bundles);
// A root key makes it a signed manifest file.
[[nodiscard]] Result<DirectoryHandle, pq::DirectoryError> directory_from_file(
    const std::string& path, const std::optional<std::string>& root_key);

// ----------------------------------------------------------------- verifier
std::shared_ptr<const pq::DirectoryTokenVerifier> verifier_new(const DirectoryHandle& directory, bool hybrid);

// ------------------------------------------------------------------ channel
// max_message_age_secs: see pq::ChannelOptions; absent: no age check.
std::shared_ptr<pq::SecureChannel> channel_new(const pq::AmbrelKeyPair& local, const pq::PublicKeyBundle& remote,
                                               const std::optional<std::uint64_t>& max_message_age_secs);

}  // namespace ambrel::py
