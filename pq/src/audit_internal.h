// The checks of one audit entry that depend on that entry alone: shared by
// chain verification and by the sink's resume from its last entry.
//
// Thread safety: pure functions.
#pragma once

#include <optional>

#include "ambrel/pq/audit.h"
#include "signed_payload_internal.h"

namespace ambrel::pq::audit_internal {

struct EntryCheck {
  bool hash_matches = false;
  std::optional<PqError> signature_failure;
};

// Checks the entry's signatures (format 1: over the payload's signable
// bytes; format 2: over its link bytes in the verifier's mode) and
// recomputes its hash; both are always done.
[[nodiscard]] EntryCheck check_entry(const SignedAuditEntry& entry, const VerifyingKeys& verifier);

}  // namespace ambrel::pq::audit_internal
