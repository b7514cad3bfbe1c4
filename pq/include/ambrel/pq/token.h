// PqTokenSigner: signs permit tokens' canonical bytes with ML-DSA-65, or in
// hybrid mode with ML-DSA-65 and Ed25519, and verifies them. Signatures
// travel as the compact JSON SignedTokenEnvelope. It is the gate's token
// signer: errors reach the gate as GateError kind Serialization.
//
// The signer expands its seeds into OpenSSL keys once, when it is built, and
// parses its verifying keys then too; it keeps those, not the seeds. Keys
// that are not usable are accepted at construction and reported by each
// sign/verify. Thread safety: immutable, shareable; any number of threads
// may sign and verify with one signer at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel/core/gate_hooks.h"
#include "ambrel/pq/keys.h"
#include "ambrel/pq/signed_payload.h"  // the algorithm names

namespace ambrel::pq {

class SigningKeys;
class VerifyingKeys;

struct SignedTokenEnvelope {
  std::string key_id;
  std::string algorithm;
  Bytes ml_dsa_signature;
  std::optional<Bytes> ed25519_signature;  // omitted from the JSON when absent

  std::string to_json() const;
  // The error is the JSON reader's description.
  [[nodiscard]] static Result<SignedTokenEnvelope, std::string> from_json(std::string_view text);
};

class PqTokenSigner final : public TokenSigner {
 public:
  static PqTokenSigner pq_only(SecretBytes ml_dsa_seed, Bytes ml_dsa_verifying_key, std::string key_id);
  static PqTokenSigner hybrid(SecretBytes ml_dsa_seed, Bytes ml_dsa_verifying_key, SecretBytes ed25519_seed,
                              Bytes ed25519_verifying_key, std::string key_id);
  // key_id defaults to the pair's id.
  static PqTokenSigner from_keypair(const AmbrelKeyPair& pair, bool hybrid,
                                    std::optional<std::string> key_id = std::nullopt);

  // The envelope bytes, or the failure as "serialization error"-kind text.
  [[nodiscard]] Result<std::vector<std::uint8_t>, GateError> sign(const PermitToken& token) const override;
  [[nodiscard]] Result<void, GateError> verify(const PermitToken& token,
                                               const std::vector<std::uint8_t>& signature) const override;

  const std::string& key_id() const { return key_id_; }
  bool is_hybrid() const { return hybrid_; }

 private:
  PqTokenSigner(const SecretBytes& ml_dsa_seed, const Bytes& ml_dsa_verifying_key, const SecretBytes* ed25519_seed,
                const Bytes* ed25519_verifying_key, std::string key_id, bool hybrid);

  // Shared by copies of the signer; never null.
  std::shared_ptr<const SigningKeys> signing_keys_;
  std::shared_ptr<const VerifyingKeys> verifying_keys_;
  std::string key_id_;
  bool hybrid_ = false;
};

}  // namespace ambrel::pq
