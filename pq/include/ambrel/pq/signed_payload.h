// SignedPayload: bytes signed with ML-DSA-65 and, in hybrid mode, Ed25519,
// with the signer's key id, the signing time and a fresh nonce. The secure
// channel sends them inside SignedBytes; the audit chain keeps one per
// entry. The names of the two signing algorithms live here too: permit-token
// envelopes and directory verifiers name them.
//
// Thread safety: plain data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ambrel/core/time.h"
#include "ambrel/pq/secret_bytes.h"

namespace ambrel::pq {

inline constexpr std::string_view kAlgorithmPqOnly = "ml-dsa-65";
inline constexpr std::string_view kAlgorithmHybrid = "ml-dsa-65+ed25519";

struct SignedPayload {
  Bytes data;
  Bytes ml_dsa_signature;
  std::optional<Bytes> ed25519_signature;  // null when absent
  std::string key_id;                      // carried; covered only by format-2 audit entries
  UtcTime signed_at;
  std::string nonce;                       // a lower-case hyphenated UUID v4

  // What a channel payload's (and a format-1 audit entry's) signatures
  // cover: data ‖ nonce ‖ signed_at_text(), without separators.
  Bytes signable_bytes() const;
  // signed_at as RFC 3339 with the offset "+00:00", as the signatures cover it.
  std::string signed_at_text() const;
};

}  // namespace ambrel::pq
