// SignedTokenEnvelope::from_json and PqTokenSigner::verify on arbitrary
// envelope bytes.
//
// Checks: a decoded envelope survives to_json / from_json unchanged; an
// envelope that verifies carries exactly the signatures of the fixed signer
// (both schemes are deterministic here and strongly unforgeable).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_fixtures.h"

namespace {

using namespace ambrel;
using namespace ambrel::fuzz;

// Returns the envelope the fixed signer makes for the fixed token, parsed back so that its
// signatures can be compared field by field with a decoded input.
const pq::SignedTokenEnvelope& genuine(bool hybrid) {
  static const auto make = [](const pq::PqTokenSigner& signer) {
    auto bytes = signer.sign(fixed_token());
    if (!bytes) fixture_failure("sign: " + bytes.error().to_string());
    auto envelope = pq::SignedTokenEnvelope::from_json(text_of(bytes->data(), bytes->size()));
    if (!envelope) fixture_failure("envelope: " + envelope.error());
    return std::move(envelope).value();
  };
  // Static locals are built once, on the first call, and both modes are made whichever is asked
  // for. Later inputs reuse them without signing again, and the returned references stay valid
  // between runs.
  static const pq::SignedTokenEnvelope hybrid_envelope = make(hybrid_signer());
  static const pq::SignedTokenEnvelope pq_envelope = make(pq_only_signer());
  return hybrid ? hybrid_envelope : pq_envelope;
}

bool same(const pq::SignedTokenEnvelope& a, const pq::SignedTokenEnvelope& b) {
  return a.key_id == b.key_id && a.algorithm == b.algorithm && a.ml_dsa_signature == b.ml_dsa_signature &&
         a.ed25519_signature == b.ed25519_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = pq::SignedTokenEnvelope::from_json(text_of(data, size));
  // Arbitrary bytes rarely decode, and a rejection is a correct result.
  if (!envelope) return 0;

  const std::string text = envelope->to_json();
  auto again = pq::SignedTokenEnvelope::from_json(text);
  if (!again || !same(*envelope, *again)) fixture_failure("envelope does not survive to_json / from_json");

  const std::vector<std::uint8_t> bytes(data, data + size);
  // verify gets the raw input and not the decoded envelope, so its own decoding is exercised too.
  // Each input is tried in both modes.
  for (const bool hybrid : {true, false}) {
    const pq::PqTokenSigner& signer = hybrid ? hybrid_signer() : pq_only_signer();
    if (!signer.verify(fixed_token(), bytes)) continue;
    const pq::SignedTokenEnvelope& expected = genuine(hybrid);
    // The Ed25519 signature is compared in hybrid mode only; without it, a pass says nothing about
    // that field.
    if (envelope->ml_dsa_signature != expected.ml_dsa_signature ||
        (hybrid && envelope->ed25519_signature != expected.ed25519_signature)) {
      fixture_failure("an envelope with different signatures verified");
    }
  }
  return 0;
}
