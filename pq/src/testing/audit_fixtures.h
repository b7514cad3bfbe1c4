// What the audit tests share: one signing key pair and plain entries.
#pragma once

#include <string>

#include "ambrel/core/verdict.h"
#include "ambrel/pq/keys.h"

namespace ambrel::pq::testing {

// Generated once per test binary (key generation takes milliseconds).
inline const AmbrelKeyPair& signer_pair() {
  static const AmbrelKeyPair* const pair = new AmbrelKeyPair(AmbrelKeyPair::generate());
  return *pair;
}

inline const PublicKeyBundle& signer_keys() {
  static const PublicKeyBundle* const keys = new PublicKeyBundle(signer_pair().public_keys());
  return *keys;
}

inline AuditEntry entry_for(std::string principal) {
  AuditEntry entry;
  entry.id = Uuid::new_v4();
  entry.evaluation_id = Uuid::new_v4();
  entry.session_id = Uuid::new_v4();
  entry.timestamp = UtcTime::now();
  entry.principal_id = std::move(principal);
  entry.action_name = "files.read";
  entry.verdict = "permit";
  entry.verdict_detail = "policy agents-read";
  return entry;
}

}  // namespace ambrel::pq::testing
