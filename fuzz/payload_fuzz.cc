// The channel's receiving side on arbitrary bytes, two ways:
//  - as sealed bytes: EncryptedPayload::from_json, then receive_data and
//    receive_signed of the parsed payload;
//  - as the plaintext inside a sealed payload: SignedBytes::from_json and,
//    when it parses, receive_signed of the input sealed by the peer, which
//    reaches the signature checks, the replay cache and the context check.
//
// Checks: decoded records survive to_json / from_json; data accepted by
// receive_signed is the data of a SignedBytes that parses from the input.
#include <cstddef>
#include <cstdint>

#include "fuzz_fixtures.h"

namespace {

using namespace ambrel;
using namespace ambrel::fuzz;

bool same(const pq::EncryptedPayload& a, const pq::EncryptedPayload& b) {
  return a.kem_ciphertext == b.kem_ciphertext && a.encrypted_data == b.encrypted_data && a.nonce == b.nonce &&
         a.auth_tag == b.auth_tag && a.ephemeral_x25519_pk == b.ephemeral_x25519_pk &&
         a.recipient_key_id == b.recipient_key_id && a.payload_id == b.payload_id;
}

bool same(const pq::SignedBytes& a, const pq::SignedBytes& b) {
  const pq::SignedPayload& x = a.signed_payload;
  const pq::SignedPayload& y = b.signed_payload;
  return x.data == y.data && x.ml_dsa_signature == y.ml_dsa_signature && x.ed25519_signature == y.ed25519_signature &&
         x.key_id == y.key_id && x.signed_at == y.signed_at && x.nonce == y.nonce && a.context_id == b.context_id &&
         a.correlation_id == b.correlation_id;
}

// Local receives from remote; the replay cache lives as long as the process.
pq::SecureChannel& receiver() {
  static pq::SecureChannel channel(local_pair(), remote_pair().public_keys());
  return channel;
}
const pq::SecureChannel& sender() {
  static const pq::SecureChannel channel(remote_pair(), local_pair().public_keys());
  return channel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto payload = pq::EncryptedPayload::from_json(text)) {
    auto again = pq::EncryptedPayload::from_json(payload->to_json());
    if (!again || !same(*payload, *again)) fixture_failure("EncryptedPayload does not survive to_json / from_json");
    (void)receiver().receive_data(*payload);
    (void)receiver().receive_signed(*payload, kContext);
  }

  auto inner = pq::SignedBytes::from_json(text);
  if (!inner) return 0;
  auto again = pq::SignedBytes::from_json(inner->to_json());
  if (!again || !same(*inner, *again)) fixture_failure("SignedBytes does not survive to_json / from_json");
  // Sealed properly, so that opening succeeds and the plaintext is the input.
  auto sealed = sender().send_data(bytes);
  if (!sealed) fixture_failure("send_data: " + sealed.error().to_string());
  auto received = receiver().receive_signed(*sealed, kContext);
  if (received && received->bytes() != inner->signed_payload.data) {
    fixture_failure("receive_signed accepted data other than the input's signed payload");
  }
  return 0;
}
