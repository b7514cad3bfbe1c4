// AuditEntry: the audit record of one outcome, as the gate derives it from
// a context and its verdict (audit_entry_of) or as a caller outside C++
// describes one (make_audit_entry). Its signed and serialised forms are
// ambrel_pq's.
//
// Thread safety: values; functions are pure but for the fresh ids and the
// clock readings they take.
#pragma once

#include <optional>
#include <string>

#include "ambrel/core/action_context.h"
#include "ambrel/core/json.h"
#include "ambrel/core/result.h"
#include "ambrel/core/time.h"
#include "ambrel/core/uuid.h"
#include "ambrel/core/verdict.h"

namespace ambrel {

struct AuditEntry {
  Uuid id;
  Uuid evaluation_id;
  UtcTime timestamp;
  std::string principal_id;
  std::string action_name;
  std::optional<std::string> resource;
  std::string verdict;         // "permit", "refuse" or "invalidate"
  std::string verdict_detail;
  std::optional<std::string> decided_by;
  Uuid session_id;
  std::optional<std::string> ip;
  std::optional<json::Value> context_snapshot;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// The audit record of `verdict` for `context`, with a fresh id.
AuditEntry audit_entry_of(const ActionContext& context, const Verdict& verdict);

// An audit entry as a caller outside C++ describes it.
struct AuditEntryInput {
  std::string principal_id;
  std::string action_name;
  std::string verdict;  // "permit", "refuse" or "invalidate", exactly
  std::string verdict_detail;
  std::optional<std::string> resource;
  std::optional<std::string> decided_by;
  std::optional<std::string> ip;             // kept as given, not parsed
  std::optional<std::string> evaluation_id;  // absent: a fresh random one
  std::optional<std::string> session_id;     // absent: a fresh random one
};

// The entry `input` describes, with a fresh id, the current time and no
// context snapshot. Checks, in order:
//   "verdict must be 'permit'|'refuse'|'invalidate', got '{verdict}'"
//   "evaluation_id not a UUID: {parser's message}"
//   "session_id not a UUID: {parser's message}"
[[nodiscard]] Result<AuditEntry, InputError> make_audit_entry(AuditEntryInput input);

}  // namespace ambrel
