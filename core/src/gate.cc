#include "ambrel/core/gate.h"

#include <algorithm>

#include "ambrel/core/drift.h"
#include "ambrel/core/explain.h"
#include "ambrel/core/invariant.h"
#include "ambrel/core/log.h"

namespace ambrel {
namespace {

constexpr const char* kTarget = "ambrel_core::gate";

Refuse session_invalid_refusal() {
  return Refuse{"gate", "session has been invalidated", RefuseCode::kSessionInvalid};
}

}  // namespace

Gate::Gate(std::vector<std::shared_ptr<const Evaluator>> evaluators, bool observe_only,
           std::shared_ptr<const Clock> clock)
    : evaluators_(std::move(evaluators)),
      observe_only_(observe_only),
      clock_(std::move(clock)),
      broadcaster_(std::make_shared<NullInvalidationBroadcaster>()) {
  std::stable_sort(evaluators_.begin(), evaluators_.end(),
                   [](const auto& a, const auto& b) { return a->priority() < b->priority(); });
}

Gate Gate::with_token_signer(std::shared_ptr<const TokenSigner> signer) const {
  Gate copy = *this;
  copy.token_signer_ = std::move(signer);
  return copy;
}

Gate Gate::with_broadcaster(std::shared_ptr<InvalidationBroadcaster> broadcaster) const {
  Gate copy = *this;
  copy.broadcaster_ = std::move(broadcaster);
  return copy;
}

Gate Gate::with_audit_hook(std::shared_ptr<AuditHook> hook) const {
  Gate copy = *this;
  copy.audit_hook_ = std::move(hook);
  return copy;
}

// The verdicts below are built where they are returned and returned by one
// name, so that none is moved on its way out: a verdict holds several
// strings, and the hot path is only a few hundred nanoseconds long.

Verdict Gate::evaluate(const ActionContext& context) const {
  Verdict verdict = run_chain(context);
  if (observe_only_ && !is_permit(verdict)) {
    // The chain has already logged, published and audited the real outcome;
    // only the caller's view changes, and this token is never signed.
    AMBREL_LOG(kInfo, kTarget, "observe-only: would have blocked this action",
               {"evaluation_id", context.evaluation_id.to_string()}, {"action", context.action_name},
               {"principal", context.principal_id}, {"outcome", verdict_text(verdict)});
    verdict.emplace<Permit>(PermitToken::make(context.evaluation_id, context.action_name, clock_->now()));
  }
  return verdict;
}

Verdict Gate::run_chain(const ActionContext& context) const {
  AMBREL_LOG(kInfo, kTarget, "gate evaluation started",
             {"evaluation_id", context.evaluation_id.to_string()},
             {"principal", context.principal_id}, {"action", context.action_name});
  Verdict verdict = chain_outcome(context);
  audit(context, verdict);
  return verdict;
}

Verdict Gate::chain_outcome(const ActionContext& context) const {
  if (context.session.invalidated) return session_invalid_refusal();

  // The permit policy that decided, kept for the gate's own Permit.
  PolicyName policy;
  for (const auto& evaluator : evaluators_) {
    AMBREL_LOG(kDebug, kTarget, "running evaluator", {"evaluator", std::string(evaluator->name())},
               {"priority", std::to_string(evaluator->priority())});
    Verdict verdict = evaluator->evaluate(context);

    if (auto* permit = std::get_if<Permit>(&verdict)) {
      AMBREL_LOG(kDebug, kTarget, "evaluator permits", {"evaluator", std::string(evaluator->name())});
      if (permit->policy) policy = permit->policy;
      continue;
    }
    // Beside the fields that describe the outcome, the refusal and the
    // invalidation name whose action it was, so that a log line says it all.
    if (const auto* refuse = std::get_if<Refuse>(&verdict)) {
      AMBREL_LOG(kWarn, kTarget, "action refused", {"evaluator", std::string(evaluator->name())},
                 {"reason", refuse->to_string()}, {"code", std::string(to_string(refuse->code))},
                 {"principal", context.principal_id}, {"action", context.action_name},
                 {"evaluation_id", context.evaluation_id.to_string()});
      return verdict;
    }
    const InvalidationScope& scope = std::get<Invalidate>(verdict).scope;
    AMBREL_LOG(kError, kTarget, "authority invalidated", {"evaluator", std::string(evaluator->name())},
               {"scope", scope.to_string()}, {"principal", context.principal_id},
               {"action", context.action_name}, {"evaluation_id", context.evaluation_id.to_string()});
    // Never-downgrade: a failed broadcast leaves the local verdict standing.
    if (auto published = broadcaster_->publish(scope); !published) {
      AMBREL_LOG(kWarn, kTarget, "invalidation broadcast failed, local verdict unaffected",
                 {"error", published.error().to_string()}, {"scope", scope.to_string()});
    }
    return verdict;
  }
  return issue_permit(context, policy);
}

Verdict Gate::issue_permit(const ActionContext& context, PolicyName policy) const {
  Verdict verdict(std::in_place_type<Permit>,
                  PermitToken::make(context.evaluation_id, context.action_name, clock_->now()), policy);
  if (token_signer_) {
    PermitToken& token = std::get<Permit>(verdict).token;
    auto signature = token_signer_->sign(token);
    if (!signature) {
      // Fail-closed: no action is permitted without the requested signature.
      const std::string error = signature.error().to_string();
      AMBREL_LOG(kError, kTarget, "token signing failed, refusing action (fail-closed)", {"error", error});
      verdict = Refuse{"gate", error, RefuseCode::kIdentityFailed};
      return verdict;
    }
    token.signature = std::move(signature).value();
  }
  AMBREL_LOG(kInfo, kTarget, "all evaluators passed, action permitted",
             {"evaluation_id", context.evaluation_id.to_string()});
  return verdict;
}

// ---------------------------------------------------------------- explain
// (cold: see policy_evaluator.cc)

[[gnu::cold]] Explanation Gate::explain(const ActionContext& context, std::optional<UtcTime> at) const {
  const UtcTime now = at ? *at : clock_->now();
  // As if at `at`: time windows read the context's time stamp, everything
  // else the clock, so both read it.
  std::optional<ActionContext> moved;
  if (at) {
    moved = context;
    moved->timestamp = *at;
  }
  const ActionContext& subject = moved ? *moved : context;

  Trace trace;
  Verdict verdict = explain_chain(subject, now, trace);
  if (observe_only_ && !is_permit(verdict)) {
    trace.add(ExplainStep{ExplainStep::Kind::kGate, "gate", std::nullopt, "observe_only", std::nullopt,
                          "observe-only: the caller would receive a Permit instead"});
    verdict = Permit{PermitToken::make(subject.evaluation_id, subject.action_name, now)};
  }
  return Explanation{std::move(verdict), trace.take()};
}

[[gnu::cold]] Verdict Gate::explain_chain(const ActionContext& context, UtcTime now, Trace& trace) const {
  const auto gate_step = [&](std::string name, std::optional<bool> held, std::string reason) {
    trace.add(ExplainStep{ExplainStep::Kind::kGate, "gate", std::nullopt, std::move(name), held,
                          std::move(reason)});
  };
  if (context.session.invalidated) {
    gate_step("session", false, "the session is marked invalidated: refused before any evaluator runs");
    return session_invalid_refusal();
  }
  gate_step("session", true, "the session is not marked invalidated");

  PolicyName policy;
  for (const auto& evaluator : evaluators_) {
    const std::string name(evaluator->name());
    const std::size_t step = trace.add(
        ExplainStep{ExplainStep::Kind::kEvaluator, name, std::nullopt, name, std::nullopt, {}});
    Verdict verdict = evaluator->explain(context, now, trace);
    trace[step].held = is_permit(verdict);
    trace[step].reason = "priority " + std::to_string(evaluator->priority()) + ": " + verdict_text(verdict);
    if (auto* permit = std::get_if<Permit>(&verdict)) {
      if (permit->policy) policy = permit->policy;
      continue;
    }
    if (const auto* invalidate = std::get_if<Invalidate>(&verdict)) {
      gate_step("broadcast", std::nullopt,
                "evaluate() would publish " + invalidate->scope.target.to_string() +
                    " through the gate's broadcaster; explain publishes nothing");
    }
    return verdict;
  }
  gate_step("token", std::nullopt,
            token_signer_ ? "evaluate() would issue a 30-second token and sign it; this one is unsigned"
                          : "evaluate() would issue a 30-second token (the gate has no signer)");
  return Permit{PermitToken::make(context.evaluation_id, context.action_name, now), policy};
}

void Gate::audit(const ActionContext& context, const Verdict& verdict) const {
  if (!audit_hook_) return;
  // Never-change: an audit failure is logged and the verdict stands.
  if (auto appended = audit_hook_->append(audit_entry_of(context, verdict)); !appended) {
    AMBREL_LOG(kError, kTarget, "failed to record audit entry", {"error", appended.error().to_string()});
  }
}

AssembledGate assemble(const PolicySet& policies, const GateOptions& options) {
  auto policy = std::make_shared<PolicyEvaluator>(policies, options.rate_store, options.clock);
  std::vector<std::shared_ptr<const Evaluator>> evaluators{policy};

  if (options.enable_drift) {
    evaluators.push_back(DriftEvaluator::standard(options.geo_drift_max_km, options.clock));
  }

  std::vector<Invariant> invariants;
  for (const auto& option : options.invariants) {
    invariants.push_back(Invariant::param_at_most(option.name, option.param, option.limit));
  }
  if (options.max_session_actions) {
    invariants.push_back(Invariant::session_actions_at_most(*options.max_session_actions));
  }
  if (!invariants.empty()) {
    evaluators.push_back(std::make_shared<InvariantEvaluator>(std::move(invariants)));
  }

  Gate gate(std::move(evaluators), options.observe_only, options.clock);
  if (options.token_signer) gate = gate.with_token_signer(options.token_signer);
  if (options.broadcaster) gate = gate.with_broadcaster(options.broadcaster);
  if (options.audit_hook) gate = gate.with_audit_hook(options.audit_hook);
  return AssembledGate{std::make_shared<const Gate>(std::move(gate)), std::move(policy)};
}

}  // namespace ambrel
