#include "pq_bridge.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace ambrel::py {
namespace {

Result<KeyPairHandle, pq::PqError> shared(Result<pq::AmbrelKeyPair, pq::PqError>&& made) {
  AMBREL_ASSIGN_OR_RETURN(pq::AmbrelKeyPair pair, std::move(made));
  return std::make_shared<const pq::AmbrelKeyPair>(std::move(pair));
}

}  // namespace

std::string to_str(const pq::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
pq::Bytes to_bytes(const std::string& text) { return pq::Bytes(text.begin(), text.end()); }

std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

pq::SecretBytes secret_of(const std::string& text) {
  return pq::SecretBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.capacity()); }

KeyPairHandle keypair_generate() { return std::make_shared<const pq::AmbrelKeyPair>(pq::AmbrelKeyPair::generate()); }

Result<KeyPairHandle, pq::PqError> keypair_generate_with_expiry(std::int64_t seconds) {
  return shared(pq::AmbrelKeyPair::generate_with_expiry(seconds));
}

Result<KeyPairHandle, pq::PqError> keypair_from_secret_bytes(const std::string& blob) {
  return shared(pq::AmbrelKeyPair::from_secret_bytes(span_of(blob)));
}

Result<KeyPairHandle, pq::PqError> keypair_load(const std::string& path) {
  return shared(pq::AmbrelKeyPair::load_from_file(path));
}

SignerHandle signer_pq_only(const std::string& seed, const std::string& verifying_key, const std::string& key_id) {
  return std::make_shared<const pq::PqTokenSigner>(
      pq::PqTokenSigner::pq_only(secret_of(seed), to_bytes(verifying_key), key_id));
}

SignerHandle signer_hybrid(const std::string& seed, const std::string& verifying_key, const std::string& ed_seed,
                           const std::string& ed_verifying_key, const std::string& key_id) {
  return std::make_shared<const pq::PqTokenSigner>(pq::PqTokenSigner::hybrid(
      secret_of(seed), to_bytes(verifying_key), secret_of(ed_seed), to_bytes(ed_verifying_key), key_id));
}

SignerHandle signer_from_keypair(const pq::AmbrelKeyPair& pair, bool hybrid,
                                 const std::optional<std::string>& key_id) {
  return std::make_shared<const pq::PqTokenSigner>(pq::PqTokenSigner::from_keypair(pair, hybrid, key_id));
}

void set_token_signer(GateOptions& options, const SignerHandle& signer) { options.token_signer = signer; }

DirectoryHandle directory_in_memory(const std::vector<pq::PublicKeyBundle>& bundles) {
  return std::make_shared<pq::InMemoryPublicKeyDirectory>(bundles);
}

Result<DirectoryHandle, pq::DirectoryError> directory_from_file(const std::string& path,
                                                                const std::optional<std::string>& root_key) {
  std::optional<pq::Bytes> root;
  if (root_key) root = to_bytes(*root_key);
  AMBREL_ASSIGN_OR_RETURN(DirectoryHandle directory, pq::FilePublicKeyDirectory::open(path, std::move(root)));
  return directory;
}

std::shared_ptr<const pq::DirectoryTokenVerifier> verifier_new(const DirectoryHandle& directory, bool hybrid) {
  return std::make_shared<const pq::DirectoryTokenVerifier>(directory, hybrid);
}

std::shared_ptr<pq::SecureChannel> channel_new(const pq::AmbrelKeyPair& local, const pq::PublicKeyBundle& remote,
                                               const std::optional<std::uint64_t>& max_message_age_secs) {
  pq::ChannelOptions options;
  if (max_message_age_secs) {
    // Beyond the range of time stamps anyway: no payload is that old.
    options.max_message_age_secs =
        static_cast<std::int64_t>(std::min<std::uint64_t>(*max_message_age_secs, std::uint64_t{1} << 62));
  }
  return std::make_shared<pq::SecureChannel>(local, remote, options);
}

}  // namespace ambrel::py
