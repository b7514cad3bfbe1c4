// The Gate: runs its evaluator chain on one ActionContext and returns one
// Verdict. The first Refuse or Invalidate stops the chain; an Invalidate is
// published through the broadcaster; when every evaluator permits, the gate
// issues a 30-second PermitToken and signs it if a signer is installed (a
// signing failure refuses with IDENTITY_FAILED). Every outcome goes to the
// audit hook, if any. In observe-only mode the caller always gets a Permit.
//
// Also here: the assembly of the system's standard gate from its options.
// The hooks the gate calls (TokenSigner, AuditHook) are in gate_hooks.h.
//
// Thread safety: a Gate is immutable after construction; evaluate() may run
// on any number of threads at once. The with_* operations build a new gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ambrel/core/clock.h"
#include "ambrel/core/error.h"
#include "ambrel/core/evaluator.h"
#include "ambrel/core/explain.h"
#include "ambrel/core/gate_hooks.h"
#include "ambrel/core/invalidation.h"
#include "ambrel/core/policy.h"
#include "ambrel/core/policy_evaluator.h"
#include "ambrel/core/rate_limit.h"

namespace ambrel {

class Gate {
 public:
  // Sorts `evaluators` by priority (stable). No signer, no audit hook, the
  // null broadcaster.
  Gate(std::vector<std::shared_ptr<const Evaluator>> evaluators, bool observe_only,
       std::shared_ptr<const Clock> clock = system_clock());

  // Copies of this gate with one hook installed (replacing any earlier one).
  [[nodiscard]] Gate with_token_signer(std::shared_ptr<const TokenSigner> signer) const;
  [[nodiscard]] Gate with_broadcaster(std::shared_ptr<InvalidationBroadcaster> broadcaster) const;
  [[nodiscard]] Gate with_audit_hook(std::shared_ptr<AuditHook> hook) const;

  // Never fails; see the header comment.
  Verdict evaluate(const ActionContext& context) const;

  // What evaluate() would return, and why, without any of its effects: no
  // rate-limit event is recorded, nothing is published, signed, audited or
  // logged. With `at`, as if it were that time: the clock and the context's
  // time stamp both read it. A Permit's token is unsigned.
  Explanation explain(const ActionContext& context, std::optional<UtcTime> at = std::nullopt) const;

  std::size_t evaluator_count() const { return evaluators_.size(); }

 private:
  Verdict run_chain(const ActionContext& context) const;
  // The chain's verdict, before it is audited.
  Verdict chain_outcome(const ActionContext& context) const;
  // `policy`: the permit policy that decided, if any.
  Verdict issue_permit(const ActionContext& context, PolicyName policy) const;
  Verdict explain_chain(const ActionContext& context, UtcTime now, Trace& trace) const;
  void audit(const ActionContext& context, const Verdict& verdict) const;

  std::vector<std::shared_ptr<const Evaluator>> evaluators_;
  bool observe_only_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<InvalidationBroadcaster> broadcaster_;
  std::shared_ptr<AuditHook> audit_hook_;
  std::shared_ptr<const TokenSigner> token_signer_;
};

// ------------------------------------------------------------------ assembly

struct ParamInvariantOption {
  std::string name;
  std::string param;
  double limit;
};

// The options every Python Gate constructor offers, with the same defaults.
struct GateOptions {
  // The policy evaluator's store; null means a new in-memory store.
  std::shared_ptr<RateLimitStore> rate_store;
  // Adds the drift evaluator.
  bool enable_drift = true;
  // Tolerant geographic drift threshold; absent keeps strict mode.
  std::optional<double> geo_drift_max_km;
  // One parameter-maximum invariant each, in order.
  std::vector<ParamInvariantOption> invariants;
  // Adds the "max_session_actions" invariant.
  std::optional<std::uint64_t> max_session_actions;
  // The caller always receives Permit.
  bool observe_only = false;
  // Signs every issued token.
  std::shared_ptr<const TokenSigner> token_signer;
  // Replaces the null broadcaster.
  std::shared_ptr<InvalidationBroadcaster> broadcaster;
  // Receives the audit entry of every chain outcome (a signed audit chain).
  std::shared_ptr<AuditHook> audit_hook;
  // Time source of every component; tests replace it.
  std::shared_ptr<const Clock> clock = system_clock();
};

struct AssembledGate {
  std::shared_ptr<const Gate> gate;
  // The same policy evaluator that sits in the gate's chain, for reloads.
  std::shared_ptr<PolicyEvaluator> policy;
};

// Policy evaluator, then drift (if enabled), then invariants (if any).
AssembledGate assemble(const PolicySet& policies, const GateOptions& options);

}  // namespace ambrel
