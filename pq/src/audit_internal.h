// The checks of one audit entry that depend on that entry alone: shared by
// chain verification and by the sink's resume from its last entry.
//
// Thread safety: pure functions.
#pragma once

#include <optional>

#include "ambrel/pq/audit.h"
#include "channel_internal.h"

namespace ambrel::pq::audit_internal {

struct EntryCheck {
  bool hash_matches = false;
  std::optional<PqError> signature_failure;
};

// Checks the entry's signatures (as the channel checks a signed payload)
// and recomputes its hash; both are always done.
[[nodiscard]] EntryCheck check_entry(const SignedAuditEntry& entry, const channel_internal::Verifier& verifier);

}  // namespace ambrel::pq::audit_internal
