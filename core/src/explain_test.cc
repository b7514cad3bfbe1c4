// Which policy decided, and explanations: the standard gate through its real
// evaluators.
#include "ambrel/core/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambrel/core/gate.h"
#include "testing/failing_rate_limit_store.h"
#include "testing/gate_hooks.h"
#include "testing/log_capture.h"

namespace ambrel {
namespace {

const UtcTime kNow = *UtcTime::from_unix(1767268800);  // 2026-01-01T12:00:00Z

Policy policy(std::string name, Effect effect, std::vector<Condition> conditions) {
  return Policy{std::move(name), effect, std::move(conditions), std::nullopt, 100};
}

// Reads are permitted twice a minute; exports refused; nothing else matches.
PolicySet policies() {
  return PolicySet{{
      policy("block-exports", Effect::kRefuse, {cond::Action{"customers.export"}}),
      policy("reads", Effect::kPermit, {cond::Action{"files.*"}, cond::RateLimit{2, "1m"}}),
  }};
}

ActionContext context_for(std::string action, double amount = 0) {
  ActionContext context;
  context.principal_id = "agent-1";
  context.principal_kind = PrincipalKind::kAgent;
  context.action_name = std::move(action);
  context.params = {{"amount", json::Value(amount)}};
  context.session.session_id = Uuid::new_v4();
  context.session.started_at = kNow;
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = kNow;
  return context;
}

struct Hooks {
  std::shared_ptr<InMemoryRateLimitStore> store = std::make_shared<InMemoryRateLimitStore>();
  std::shared_ptr<testing::RecordingAuditHook> audit = std::make_shared<testing::RecordingAuditHook>();
  std::shared_ptr<testing::RecordingBroadcaster> broadcaster = std::make_shared<testing::RecordingBroadcaster>();
};

std::shared_ptr<const Gate> gate_with(const Hooks& hooks, bool observe_only = false) {
  GateOptions options;
  options.clock = std::make_shared<FixedClock>(kNow);
  options.rate_store = hooks.store;
  options.audit_hook = hooks.audit;
  options.broadcaster = hooks.broadcaster;
  options.token_signer = std::make_shared<testing::FakeSigner>();
  options.invariants.push_back({"max_amount", "amount", 100.0});
  options.observe_only = observe_only;
  return assemble(policies(), options).gate;
}

TEST(DecidingPolicy, NamedOnVerdictsAndInAuditEntries) {
  struct Case {
    const char* action;
    double amount;
    std::optional<std::string> policy;
    std::optional<std::string> decided_by;
  };
  const Case cases[] = {
      {"files.read", 0, "reads", "policy"},
      {"customers.export", 0, "block-exports", "policy"},
      {"web.fetch", 0, std::nullopt, "policy"},  // no policy matched
      {"files.read", 500, std::nullopt, "invariants"},  // permitted by a policy, refused after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.action << " amount " << c.amount);
    Hooks hooks;
    const Verdict verdict = gate_with(hooks)->evaluate(context_for(c.action, c.amount));
    const PolicyName policy = deciding_policy(verdict);
    EXPECT_EQ(policy ? std::optional<std::string>(policy.text()) : std::nullopt, c.policy);
    ASSERT_EQ(hooks.audit->entries().size(), 1u);
    const AuditEntry entry = hooks.audit->entries()[0];
    EXPECT_EQ(entry.decided_by, c.decided_by);
    if (is_permit(verdict)) {
      EXPECT_EQ(entry.verdict_detail,
                "token_id=" + std::get<Permit>(verdict).token.token_id.to_string() + " policy=reads");
    }
  }
}

TEST(DecidingPolicy, NoneForAnObserveOnlyPermitOfABlockedAction) {
  Hooks hooks;
  const Verdict verdict = gate_with(hooks, true)->evaluate(context_for("customers.export"));
  ASSERT_TRUE(is_permit(verdict));
  EXPECT_FALSE(deciding_policy(verdict));
  // The audited outcome is the real one.
  EXPECT_EQ(hooks.audit->entries().at(0).verdict, "refuse");
}

// The verdict's kind, code and deciding policy, which explain must predict.
std::string outcome(const Verdict& verdict) {
  std::string out = std::to_string(verdict.index());
  if (const auto* refuse = std::get_if<Refuse>(&verdict)) out += std::string(" ") + std::string(to_string(refuse->code));
  const PolicyName policy = deciding_policy(verdict);
  return out + " " + (policy ? policy.text() : "-");
}

TEST(DecidingPolicy, NamesAreInternedOnce) {
  const PolicyName a = PolicyName::intern("reads");
  EXPECT_EQ(a, PolicyName::intern(std::string("rea") + "ds"));
  EXPECT_EQ(&a.text(), &PolicyName::intern("reads").text());
  EXPECT_NE(a, PolicyName::intern("writes"));
  EXPECT_FALSE(PolicyName());
  EXPECT_TRUE(PolicyName::intern(""));  // an empty name is still a name
}

TEST(Explain, PredictsEvaluateAndChangesNothing) {
  Hooks hooks;
  const auto gate = gate_with(hooks);
  testing::LogCapture logs(log::Level::kTrace);
  // The third read inside the minute is over the limit; the export is
  // refused by policy, the large read by the invariant, the device change
  // invalidates the session.
  std::vector<ActionContext> contexts{context_for("files.read"), context_for("files.read"),
                                      context_for("files.read"), context_for("customers.export"),
                                      context_for("files.list", 500)};
  ActionContext moved = context_for("files.view");
  moved.session.origin_device = DeviceFingerprint{"laptop", std::nullopt};
  moved.device = DeviceFingerprint{"phone", std::nullopt};
  contexts.push_back(moved);

  for (const ActionContext& context : contexts) {
    SCOPED_TRACE(context.action_name);
    const std::size_t retained = hooks.store->retained("agent-1:" + context.action_name);
    const std::size_t audited = hooks.audit->entries().size();
    logs.clear();

    const Explanation explained = gate->explain(context);
    EXPECT_TRUE(logs.events().empty());
    EXPECT_EQ(hooks.store->retained("agent-1:" + context.action_name), retained);
    EXPECT_EQ(hooks.audit->entries().size(), audited);
    EXPECT_TRUE(hooks.broadcaster->published().empty());
    if (const auto* permit = std::get_if<Permit>(&explained.verdict)) {
      EXPECT_FALSE(permit->token.signature.has_value());
    }

    EXPECT_EQ(outcome(explained.verdict), outcome(gate->evaluate(context)));
  }
  EXPECT_EQ(hooks.broadcaster->published().size(), 1u);  // evaluate's, once
}

TEST(Explain, StepsNameWhatWasLookedAtInOrder) {
  Hooks hooks;
  const auto gate = gate_with(hooks);
  (void)gate->evaluate(context_for("files.read"));
  (void)gate->evaluate(context_for("files.read"));
  const Explanation explained = gate->explain(context_for("files.read"));

  std::vector<std::string> seen;
  for (const ExplainStep& step : explained.steps) {
    seen.push_back(std::string(to_string(step.kind)) + " " + step.name + " " +
                   (step.held ? (*step.held ? "held" : "not held") : "-"));
  }
  // The rate limit stops "reads"; no other policy applies, so drift and the
  // invariants are never looked at.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "gate session held", "evaluator policy not held", "policy block-exports not held",
                      "condition action not held", "policy reads not held", "condition action held",
                      "condition rate_limit not held"}));
  EXPECT_EQ(explained.steps.back().reason, "3 counted in 60 s with this request, at most 2");
  EXPECT_EQ(explained.to_string().substr(0, explained.to_string().find('\n')),
            "refuse [NO_POLICY_MATCH] policy: no policy permits 'files.read' for principal 'agent-1'");
}

TEST(Explain, AtMovesTheClockAndTheTimeStampTogether) {
  GateOptions options;
  options.enable_drift = false;
  const auto gate =
      assemble(PolicySet{{policy("office", Effect::kPermit, {cond::TimeWindow{"09:00-17:00 UTC"},
                                                             cond::SessionAgeMax{"1h"}})}},
               options)
          .gate;
  ActionContext context = context_for("files.read");  // time stamp and session start: 12:00
  EXPECT_TRUE(is_permit(gate->explain(context, *kNow.plus_seconds(59 * 60)).verdict));
  // At 13:01 the window still holds, but the session is older than an hour.
  const Explanation late = gate->explain(context, *kNow.plus_seconds(61 * 60));
  EXPECT_TRUE(is_refuse(late.verdict));
  EXPECT_EQ(late.steps.back().reason, "session age 3660 s, at most 3600 s");
}

TEST(Explain, AFailingStoreRefusesAsEvaluateWould) {
  auto store = std::make_shared<testing::FailingRateLimitStore>();
  store->fail = true;
  GateOptions options;
  options.rate_store = store;
  const auto gate = assemble(policies(), options).gate;
  const Explanation explained = gate->explain(context_for("customers.export"));
  EXPECT_EQ(outcome(explained.verdict), outcome(gate->evaluate(context_for("customers.export"))));
  EXPECT_EQ(std::get<Refuse>(explained.verdict).reason, "rate-limit backend unavailable");
  EXPECT_EQ(explained.steps.at(2).held, false);
  EXPECT_THAT(explained.steps.at(2).reason, ::testing::StartsWith("the store fails (rate-limit backend unavailable"));
}

TEST(Explain, ObserveOnlyAnswersPermitAfterTheRealOutcome) {
  Hooks hooks;
  const Explanation explained = gate_with(hooks, true)->explain(context_for("customers.export"));
  EXPECT_TRUE(is_permit(explained.verdict));
  EXPECT_EQ(explained.steps.back().name, "observe_only");
  EXPECT_EQ(explained.steps[1].reason, "priority 50: refuse [POLICY_DENIED] policy: denied by policy 'block-exports'");
}

}  // namespace
}  // namespace ambrel
