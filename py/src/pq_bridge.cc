#include "pq_bridge.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "bridge_result.h"

namespace ambrel::py {
namespace {

std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

pq::SecretBytes secret_of(const std::string& text) {
  return pq::SecretBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool take_pair(Result<pq::AmbrelKeyPair, pq::PqError>&& result, KeyPairHandle& out, std::string& error) {
  if (!result) {
    error = result.error().to_string();
    return false;
  }
  out = std::make_shared<const pq::AmbrelKeyPair>(std::move(result).value());
  return true;
}

}  // namespace

std::string to_str(const pq::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
pq::Bytes to_bytes(const std::string& text) { return pq::Bytes(text.begin(), text.end()); }

void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.capacity()); }

KeyPairHandle keypair_generate() { return std::make_shared<const pq::AmbrelKeyPair>(pq::AmbrelKeyPair::generate()); }

bool keypair_generate_with_expiry(std::int64_t seconds, KeyPairHandle& out, std::string& error) {
  return take_pair(pq::AmbrelKeyPair::generate_with_expiry(seconds), out, error);
}

pq::SecretBytes keypair_to_secret_bytes(const pq::AmbrelKeyPair& pair) { return pair.to_secret_bytes(); }

bool keypair_from_secret_bytes(const std::string& blob, KeyPairHandle& out, std::string& error) {
  return take_pair(pq::AmbrelKeyPair::from_secret_bytes(span_of(blob)), out, error);
}

bool keypair_save(const pq::AmbrelKeyPair& pair, const std::string& path, std::string& error) {
  return check(pair.save_to_file(path), error);
}

bool keypair_load(const std::string& path, KeyPairHandle& out, std::string& error) {
  return take_pair(pq::AmbrelKeyPair::load_from_file(path), out, error);
}

bool keypair_signed_manifest(const pq::AmbrelKeyPair& pair, const std::vector<pq::PublicKeyBundle>& bundles,
                             std::string& out, std::string& error) {
  return take(pq::build_signed_manifest(bundles, pair.ml_dsa_signing_key()), out, error);
}

bool keypair_is_expired(const pq::AmbrelKeyPair& pair) { return pair.is_expired(); }

bool bundle_from_bytes(const std::string& blob, pq::PublicKeyBundle& out, std::string& error) {
  return take(pq::PublicKeyBundle::from_bytes(span_of(blob)), out, error);
}

bool bundle_from_json(const std::string& text, pq::PublicKeyBundle& out, std::string& error) {
  return take(pq::PublicKeyBundle::from_json(text), out, error);
}

std::string bundle_to_bytes(const pq::PublicKeyBundle& bundle) { return to_str(bundle.to_bytes()); }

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

bool signer_sign(const pq::PqTokenSigner& signer, const PermitToken& token, std::string& out, std::string& error) {
  pq::Bytes envelope;
  if (!take(signer.sign(token), envelope, error)) return false;
  out = to_str(envelope);
  return true;
}

bool signer_verify(const pq::PqTokenSigner& signer, const PermitToken& token, const std::string& signature,
                   std::string& error) {
  return check(signer.verify(token, to_bytes(signature)), error);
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

std::string unsigned_manifest(const std::vector<pq::PublicKeyBundle>& bundles) {
  return pq::build_unsigned_manifest(bundles);
}

bool signed_manifest(const std::vector<pq::PublicKeyBundle>& bundles, const std::string& seed, std::string& out,
                     std::string& error) {
  return take(pq::build_signed_manifest(bundles, secret_of(seed)), out, error);
}

std::shared_ptr<const pq::DirectoryTokenVerifier> verifier_new(const DirectoryHandle& directory, bool hybrid) {
  return std::make_shared<const pq::DirectoryTokenVerifier>(directory, hybrid);
}

bool verifier_verify(const pq::DirectoryTokenVerifier& verifier, const PermitToken& token,
                     const std::string& signature, bool enforce_expiry, std::string& error) {
  return check(verifier.verify(token, span_of(signature), enforce_expiry), error);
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

bool channel_send_data(const pq::SecureChannel& channel, const std::string& data, std::string& out,
                       std::string& error) {
  pq::Bytes sealed;
  if (!take(channel.send_data(span_of(data)), sealed, error)) return false;
  out = to_str(sealed);
  return true;
}

bool channel_send_signed(const pq::SecureChannel& channel, const std::string& data, const std::string& context_id,
                         const std::string& correlation_id, std::string& out, std::string& error) {
  pq::Bytes sealed;
  if (!take(channel.send_signed(span_of(data), context_id, correlation_id), sealed, error)) return false;
  out = to_str(sealed);
  return true;
}

namespace {

// Parses first, so that bytes which are no sealed payload get their own
// message; then opens the parsed payload.
template <typename Open>
int receive(const std::string& sealed, std::string& out, std::string& error, Open open) {
  auto payload = pq::EncryptedPayload::from_json(sealed);
  if (!payload) {
    error = payload.error();
    return 1;
  }
  auto opened = open(*payload);
  if (!opened) {
    error = opened.error().to_string();
    return 2;
  }
  out.assign(reinterpret_cast<const char*>(opened->data()), opened->size());
  return 0;
}

}  // namespace

int channel_receive_data(const pq::SecureChannel& channel, const std::string& sealed, std::string& out,
                         std::string& error) {
  return receive(sealed, out, error,
                 [&](const pq::EncryptedPayload& payload) { return channel.receive_data(payload); });
}

int channel_receive_signed(pq::SecureChannel& channel, const std::string& sealed,
                           const std::string& expected_context_id, std::string& out, std::string& error) {
  return receive(sealed, out, error, [&](const pq::EncryptedPayload& payload) {
    return channel.receive_signed(payload, expected_context_id);
  });
}

}  // namespace ambrel::py
