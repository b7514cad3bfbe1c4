#include "ambrel/core/audit_entry.h"

namespace ambrel {

AuditEntry audit_entry_of(const ActionContext& context, const Verdict& verdict) {
  AuditEntry entry;
  entry.id = Uuid::new_v4();
  entry.evaluation_id = context.evaluation_id;
  entry.timestamp = context.timestamp;
  entry.principal_id = context.principal_id;
  entry.action_name = context.action_name;
  entry.resource = context.resource;
  entry.session_id = context.session.session_id;
  if (context.ip) entry.ip = context.ip->to_string();
  if (const auto* permit = std::get_if<Permit>(&verdict)) {
    entry.verdict = "permit";
    entry.verdict_detail = "token_id=" + permit->token.token_id.to_string();
    // Only the policy evaluator's policies name themselves; the name comes
    // last, so that everything after "policy=" is the name.
    if (permit->policy) {
      entry.verdict_detail += " policy=" + permit->policy.text();
      entry.decided_by = "policy";
    }
  } else if (const auto* refuse = std::get_if<Refuse>(&verdict)) {
    entry.verdict = "refuse";
    entry.verdict_detail = "[" + std::string(to_string(refuse->code)) + "] " + refuse->reason;
    entry.decided_by = refuse->evaluator;
  } else {
    const auto& scope = std::get<Invalidate>(verdict).scope;
    entry.verdict = "invalidate";
    entry.verdict_detail = scope.to_string();
    entry.decided_by = scope.evaluator;
  }
  return entry;
}

Result<AuditEntry, InputError> make_audit_entry(AuditEntryInput input) {
  if (input.verdict != "permit" && input.verdict != "refuse" && input.verdict != "invalidate") {
    return Err(InputError{"verdict must be 'permit'|'refuse'|'invalidate', got '" + input.verdict + "'"});
  }
  AuditEntry entry;
  AMBREL_ASSIGN_OR_RETURN(entry.evaluation_id, uuid_argument("evaluation_id", input.evaluation_id));
  AMBREL_ASSIGN_OR_RETURN(entry.session_id, uuid_argument("session_id", input.session_id));
  entry.id = Uuid::new_v4();
  entry.timestamp = UtcTime::now();
  entry.principal_id = std::move(input.principal_id);
  entry.action_name = std::move(input.action_name);
  entry.resource = std::move(input.resource);
  entry.verdict = std::move(input.verdict);
  entry.verdict_detail = std::move(input.verdict_detail);
  entry.decided_by = std::move(input.decided_by);
  entry.ip = std::move(input.ip);
  return entry;
}

}  // namespace ambrel
