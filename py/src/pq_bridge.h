// Adapters from the key, token, directory and channel components to shapes
// the Cython layer can declare (out-parameters, bools, std::string bytes).
// Each function calls one core operation; error texts are the core display
// texts, and the Cython layer adds the per-method prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

std::string to_str(const pq::Bytes& bytes);
pq::Bytes to_bytes(const std::string& text);
// Zeroes a buffer that held key material, before it is freed.
void wipe(std::string& secret);

// ------------------------------------------------------------------ key pair
KeyPairHandle keypair_generate();
bool keypair_generate_with_expiry(std::int64_t seconds, KeyPairHandle& out, std::string& error);
// The secret blob, wiped when the returned object goes away.
pq::SecretBytes keypair_to_secret_bytes(const pq::AmbrelKeyPair& pair);
bool keypair_from_secret_bytes(const std::string& blob, KeyPairHandle& out, std::string& error);
bool keypair_save(const pq::AmbrelKeyPair& pair, const std::string& path, std::string& error);
bool keypair_load(const std::string& path, KeyPairHandle& out, std::string& error);
bool keypair_signed_manifest(const pq::AmbrelKeyPair& pair, const std::vector<pq::PublicKeyBundle>& bundles,
                             std::string& out, std::string& error);
bool keypair_is_expired(const pq::AmbrelKeyPair& pair);

// ------------------------------------------------------------------- bundle
bool bundle_from_bytes(const std::string& blob, pq::PublicKeyBundle& out, std::string& error);
bool bundle_from_json(const std::string& text, pq::PublicKeyBundle& out, std::string& error);
std::string bundle_to_bytes(const pq::PublicKeyBundle& bundle);

// ------------------------------------------------------------------- signer
SignerHandle signer_pq_only(const std::string& seed, const std::string& verifying_key, const std::string& key_id);
SignerHandle signer_hybrid(const std::string& seed, const std::string& verifying_key, const std::string& ed_seed,
                           const std::string& ed_verifying_key, const std::string& key_id);
SignerHandle signer_from_keypair(const pq::AmbrelKeyPair& pair, bool hybrid,
                                 const std::optional<std::string>& key_id);
bool signer_sign(const pq::PqTokenSigner& signer, const PermitToken& token, std::string& out, std::string& error);
bool signer_verify(const pq::PqTokenSigner& signer, const PermitToken& token, const std::string& signature,
                   std::string& error);
void set_token_signer(GateOptions& options, const SignerHandle& signer);

// ---------------------------------------------------------------- directory
using DirectoryHandle = std::shared_ptr<pq::PublicKeyDirectory>;
DirectoryHandle directory_in_memory(const std::vector<pq::PublicKeyBundle>& bundles);
// A root key makes it a signed manifest file.
[[nodiscard]] Result<DirectoryHandle, pq::DirectoryError> directory_from_file(
    const std::string& path, const std::optional<std::string>& root_key);
std::string unsigned_manifest(const std::vector<pq::PublicKeyBundle>& bundles);
bool signed_manifest(const std::vector<pq::PublicKeyBundle>& bundles, const std::string& seed, std::string& out,
                     std::string& error);

// ----------------------------------------------------------------- verifier
std::shared_ptr<const pq::DirectoryTokenVerifier> verifier_new(const DirectoryHandle& directory, bool hybrid);
bool verifier_verify(const pq::DirectoryTokenVerifier& verifier, const PermitToken& token,
                     const std::string& signature, bool enforce_expiry, std::string& error);

// ------------------------------------------------------------------ channel
// max_message_age_secs: see pq::ChannelOptions; absent: no age check.
std::shared_ptr<pq::SecureChannel> channel_new(const pq::AmbrelKeyPair& local, const pq::PublicKeyBundle& remote,
                                               const std::optional<std::uint64_t>& max_message_age_secs);
bool channel_send_data(const pq::SecureChannel& channel, const std::string& data, std::string& out,
                       std::string& error);
bool channel_send_signed(const pq::SecureChannel& channel, const std::string& data, const std::string& context_id,
                         const std::string& correlation_id, std::string& out, std::string& error);
// 0: opened; 1: not a sealed payload (error = the reader's text); 2: opening failed.
int channel_receive_data(const pq::SecureChannel& channel, const std::string& sealed, std::string& out,
                         std::string& error);
int channel_receive_signed(pq::SecureChannel& channel, const std::string& sealed,
                           const std::string& expected_context_id, std::string& out, std::string& error);

}  // namespace ambrel::py
