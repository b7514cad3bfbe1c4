// A key pair made from fixed seeds and a fixed token, whose deterministic
// signatures the tests pin by their SHA-256 digests (the benchmarks sign the
// same).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ambrel/core/verdict.h"
#include "ambrel/pq/keys.h"
#include "primitives.h"

namespace ambrel::pq::fixed_keys {

// Bytes start, start + 7, start + 14, ... (mod 256).
inline SecretBytes seed_pattern(std::size_t size, std::uint8_t start) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(start + 7 * i);
  return SecretBytes(std::move(out));
}

inline AmbrelKeyPair pair() {
  return AmbrelKeyPair::from_seeds("ambrel-key-00000000-0000-4000-8000-00000000000a", seed_pattern(32, 11),
                                   seed_pattern(64, 12), seed_pattern(32, 13), seed_pattern(32, 14),
                                   *UtcTime::from_unix(1767225600), std::nullopt)
      .value();
}

// A permit token of fixed identifiers and times.
inline PermitToken token() {
  PermitToken t;
  t.token_id = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-8c9d0e1f2a3b");
  t.evaluation_id = *Uuid::parse("0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d");
  t.issued_at = *UtcTime::from_unix(1767225600);
  t.expires_at = *UtcTime::from_unix(1767225630);
  t.action_name = "tickets.update";
  return t;
}

inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : prim::sha256(bytes)) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

}  // namespace ambrel::pq::fixed_keys
