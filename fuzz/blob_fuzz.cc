// The key blob decoders on arbitrary bytes: AmbrelKeyPair::from_secret_bytes,
// PublicKeyBundle::from_bytes and, after the 5-byte header, from_json. Decoded
// keys of any length are then used, as a decoded blob may carry them: the
// pair's verifying keys check a genuine envelope, and a decoded bundle is
// sealed to.
//
// Checks: decoded values survive their encoders unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_fixtures.h"

namespace {

using namespace ambrel;
using namespace ambrel::fuzz;

bool same(const AmbrelKeyPair& a, const AmbrelKeyPair& b) {
  return a.id() == b.id() && a.ml_dsa_signing_key() == b.ml_dsa_signing_key() &&
         a.ml_kem_decapsulation_key() == b.ml_kem_decapsulation_key() &&
         a.ed25519_signing_key() == b.ed25519_signing_key() && a.x25519_secret_key() == b.x25519_secret_key() &&
         a.public_keys() == b.public_keys();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> blob(data, size);

  if (auto pair = AmbrelKeyPair::from_secret_bytes(blob)) {
    const SecretBytes encoded = pair->to_secret_bytes();
    auto again = AmbrelKeyPair::from_secret_bytes(encoded.bytes());
    if (!again || !same(*pair, *again)) fixture_failure("key pair does not survive to_secret_bytes");
    const pq::PqTokenSigner signer = pq::PqTokenSigner::from_keypair(*pair, true);
    const bool verified = signer.verify(fixed_token(), genuine_envelope()).has_value();
    if (verified && (pair->ml_dsa_verifying_key() != remote_pair().ml_dsa_verifying_key() ||
                     pair->ed25519_verifying_key() != remote_pair().ed25519_verifying_key())) {
      fixture_failure("a genuine envelope verified under other keys");
    }
  }

  if (auto bundle = pq::PublicKeyBundle::from_bytes(blob)) {
    auto again = pq::PublicKeyBundle::from_bytes(bundle->to_bytes());
    if (!again || !(*again == *bundle)) fixture_failure("bundle does not survive to_bytes");
    auto from_text = pq::PublicKeyBundle::from_json(bundle->to_json());
    if (!from_text || !(*from_text == *bundle)) fixture_failure("bundle does not survive to_json");
    const pq::SecureChannel channel(local_pair(), *bundle);
    (void)channel.send_data(std::span<const std::uint8_t>(data, size < 64 ? size : 64));
  }

  if (size > 5) (void)pq::PublicKeyBundle::from_json(text_of(data + 5, size - 5));
  return 0;
}
