// The standard gate built from its options, end to end through the real
// evaluators.
#include <gtest/gtest.h>

#include "ambrel/core/gate.h"
#include "ambrel/core/invariant.h"
#include "testing/gate_hooks.h"
#include "testing/log_capture.h"

namespace ambrel {
namespace {

const UtcTime kNow = *UtcTime::from_unix(1767268800);  // 2026-01-01T12:00:00Z

PolicySet permit_all() {
  return PolicySet{{Policy{"allow-all", Effect::kPermit, {}, std::nullopt, 100}}};
}

PolicySet rate_limited(std::uint32_t max) {
  return PolicySet{{Policy{"limited", Effect::kPermit, {cond::RateLimit{max, "1m"}}, std::nullopt, 100}}};
}

ActionContext context_for(std::string principal) {
  ActionContext context;
  context.principal_id = std::move(principal);
  context.principal_kind = PrincipalKind::kAgent;
  context.action_name = "files.read";
  context.session.session_id = Uuid::new_v4();
  context.session.started_at = kNow;
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = kNow;
  return context;
}

GateOptions options_at(UtcTime now) {
  GateOptions options;
  options.clock = std::make_shared<FixedClock>(now);
  return options;
}

TEST(Assembly, ChainHoldsPolicyThenDriftThenInvariants) {
  struct Case {
    const char* name;
    bool drift;
    std::vector<ParamInvariantOption> invariants;
    std::optional<std::uint64_t> max_actions;
    std::size_t expected_count;
    const char* first_failing;  // the invariant that refuses a context breaking all of them
  };
  const Case cases[] = {
      {"policy only", false, {}, std::nullopt, 1, nullptr},
      {"with drift", true, {}, std::nullopt, 2, nullptr},
      {"session limit alone", true, {}, 5, 3, "max_session_actions"},
      {"tuples before the session limit", false,
       {{"max_amount", "amount", 1000.0}, {"max_rows", "rows", 50.0}}, 5, 2, "max_amount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateOptions options = options_at(kNow);
    options.enable_drift = c.drift;
    options.invariants = c.invariants;
    options.max_session_actions = c.max_actions;
    const AssembledGate assembled = assemble(permit_all(), options);
    EXPECT_EQ(assembled.gate->evaluator_count(), c.expected_count);

    ActionContext breaks_all = context_for("agent-1");
    breaks_all.params = {{"amount", json::Value(5000.0)}, {"rows", json::Value(500.0)}};
    breaks_all.session.action_count = 6;
    const Verdict verdict = assembled.gate->evaluate(breaks_all);
    if (c.first_failing == nullptr) {
      EXPECT_TRUE(is_permit(verdict));
      continue;
    }
    ASSERT_TRUE(is_refuse(verdict));
    EXPECT_EQ(std::get<Refuse>(verdict).evaluator, "invariants");
    EXPECT_TRUE(std::get<Refuse>(verdict).reason.starts_with("invariant '" + std::string(c.first_failing) + "'"))
        << std::get<Refuse>(verdict).reason;
  }
}

TEST(Assembly, GatesWithoutAStoreCountSeparately) {
  const AssembledGate first = assemble(rate_limited(1), options_at(kNow));
  const AssembledGate second = assemble(rate_limited(1), options_at(kNow));
  const ActionContext context = context_for("agent-1");

  EXPECT_TRUE(is_permit(first.gate->evaluate(context)));
  EXPECT_TRUE(is_refuse(first.gate->evaluate(context)));
  EXPECT_TRUE(is_permit(second.gate->evaluate(context)));
}

TEST(Assembly, SharedStoreCountsAcrossGatesAndSurvivesReload) {
  GateOptions options = options_at(kNow);
  options.rate_store = std::make_shared<InMemoryRateLimitStore>();
  const AssembledGate first = assemble(rate_limited(2), options);
  const AssembledGate second = assemble(rate_limited(2), options);
  const ActionContext context = context_for("agent-1");

  EXPECT_TRUE(is_permit(first.gate->evaluate(context)));
  EXPECT_TRUE(is_permit(second.gate->evaluate(context)));
  first.policy->reload(rate_limited(2));
  EXPECT_TRUE(is_refuse(first.gate->evaluate(context)));
}

TEST(Assembly, ReloadChangesDecisionsAtOnceAndEmptySetIsAKillSwitch) {
  testing::LogCapture logs;
  const AssembledGate assembled = assemble(permit_all(), options_at(kNow));
  const ActionContext context = context_for("agent-1");
  ASSERT_TRUE(is_permit(assembled.gate->evaluate(context)));

  assembled.policy->reload(PolicySet{});

  const Verdict verdict = assembled.gate->evaluate(context);
  ASSERT_TRUE(is_refuse(verdict));
  EXPECT_EQ(std::get<Refuse>(verdict).to_string(),
            "[NO_POLICY_MATCH] policy: no policy permits 'files.read' for principal 'agent-1'");
  EXPECT_EQ(logs.with_message("policies reloaded: 0 rules").size(), 1u);
  EXPECT_EQ(assembled.gate->evaluator_count(), 2u);  // drift is unaffected
}

TEST(Assembly, GeoDriftIsStrictByDefaultAndTolerantWithADistance) {
  ActionContext context = context_for("agent-1");
  context.session.origin_ip = IpAddr::parse("10.0.0.1");
  context.session.origin_geo = GeoLocation{"FR", std::nullopt, "Paris", 48.8566, 2.3522};
  context.ip = IpAddr::parse("10.0.0.2");
  context.current_geo = GeoLocation{"FR", std::nullopt, "Lyon", 45.764, 4.8357};

  auto broadcaster = std::make_shared<testing::RecordingBroadcaster>();
  GateOptions strict = options_at(kNow);
  strict.broadcaster = broadcaster;
  const Verdict invalidated = assemble(permit_all(), strict).gate->evaluate(context);
  ASSERT_TRUE(is_invalidate(invalidated));
  EXPECT_EQ(std::get<Invalidate>(invalidated).scope.target,
            InvalidationTarget::for_session(context.session.session_id));
  ASSERT_EQ(broadcaster->published().size(), 1u);
  EXPECT_EQ(broadcaster->published()[0], std::get<Invalidate>(invalidated).scope);

  GateOptions tolerant = options_at(kNow);
  tolerant.geo_drift_max_km = 500.0;
  EXPECT_TRUE(is_permit(assemble(permit_all(), tolerant).gate->evaluate(context)));
}

TEST(Assembly, AnAuditHookReceivesEveryOutcomeAndNeverChangesIt) {
  auto hook = std::make_shared<testing::RecordingAuditHook>();
  GateOptions options = options_at(kNow);
  options.audit_hook = hook;
  const auto gate = assemble(permit_all(), options).gate;
  EXPECT_TRUE(is_permit(gate->evaluate(context_for("agent-1"))));
  hook->fail = true;
  EXPECT_TRUE(is_permit(gate->evaluate(context_for("agent-2"))));
  ASSERT_EQ(hook->entries().size(), 1u);
  EXPECT_EQ(hook->entries()[0].principal_id, "agent-1");
  EXPECT_EQ(hook->entries()[0].verdict, "permit");
}

TEST(Assembly, InvalidatedSessionRecordsNothingInTheRateLimitStore) {
  GateOptions options = options_at(kNow);
  auto store = std::make_shared<InMemoryRateLimitStore>();
  options.rate_store = store;
  const AssembledGate assembled = assemble(rate_limited(5), options);
  ActionContext context = context_for("agent-1");
  context.session.invalidated = true;

  const Verdict verdict = assembled.gate->evaluate(context);
  ASSERT_TRUE(is_refuse(verdict));
  EXPECT_EQ(std::get<Refuse>(verdict).code, RefuseCode::kSessionInvalid);
  EXPECT_EQ(store->retained("agent-1:files.read"), 0u);
}

TEST(Assembly, PolicyRefusalComesBeforeAnInvariantViolation) {
  GateOptions options = options_at(kNow);
  options.invariants.push_back({"max_amount", "amount", 1000.0});
  const AssembledGate assembled = assemble(PolicySet{}, options);
  ActionContext context = context_for("agent-1");
  context.params = {{"amount", json::Value(5000.0)}};

  const Verdict verdict = assembled.gate->evaluate(context);
  ASSERT_TRUE(is_refuse(verdict));
  EXPECT_EQ(std::get<Refuse>(verdict).code, RefuseCode::kNoPolicyMatch);
}

}  // namespace
}  // namespace ambrel
