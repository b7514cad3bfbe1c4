// The hooks a Gate calls around its chain and that other components
// implement: TokenSigner signs each permit token (ambrel_pq's PqTokenSigner),
// AuditHook receives the audit entry of every outcome (ambrel_pq's audit
// chains). Kept apart from gate.h so that an implementation needs only the
// records, not the policy stack.
//
// Thread safety: implementations are shared and called from several threads.
#pragma once

#include <cstdint>
#include <vector>

#include "ambrel/core/audit_entry.h"
#include "ambrel/core/error.h"
#include "ambrel/core/result.h"

namespace ambrel {

// Signs permit tokens' canonical bytes. Shared; callable from several threads.
class TokenSigner {
 public:
  virtual ~TokenSigner() = default;
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>, GateError> sign(const PermitToken& token) const = 0;
  // The gate never calls it; one object serves both sides.
  [[nodiscard]] virtual Result<void, GateError> verify(const PermitToken& token,
                                                       const std::vector<std::uint8_t>& signature) const = 0;
};

// Receives the audit entry of every chain outcome. Shared.
class AuditHook {
 public:
  virtual ~AuditHook() = default;
  [[nodiscard]] virtual Result<void, GateError> append(const AuditEntry& entry) = 0;
};

}  // namespace ambrel
