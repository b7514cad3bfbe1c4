#include "ambrel/core/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/gate_hooks.h"
#include "testing/log_capture.h"

namespace ambrel {
namespace {

using testing::FakeSigner;
using testing::FixedEvaluator;
using testing::LogCapture;
using testing::RecordingAuditHook;
using testing::RecordingBroadcaster;

const UtcTime kNoon = *UtcTime::from_unix(1767268800, 250'000'000);  // 2026-01-01T12:00:00.25Z

ActionContext make_context() {
  ActionContext context;
  context.principal_id = "agent-7";
  context.principal_kind = PrincipalKind::kAgent;
  context.action_name = "files.delete";
  context.session = SessionState::make_new();
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = kNoon;
  return context;
}

std::shared_ptr<FixedEvaluator> permitting(std::string name, std::uint32_t priority) {
  return std::make_shared<FixedEvaluator>(std::move(name), priority, Permit{});
}

std::shared_ptr<FixedEvaluator> refusing(std::string name, std::uint32_t priority) {
  return std::make_shared<FixedEvaluator>(
      std::move(name), priority, Refuse{name, "denied by policy 'block'", RefuseCode::kPolicyDenied});
}

InvalidationScope device_scope(const Uuid& session) {
  return {"device fingerprint changed mid-session", "drift", InvalidationTarget::for_session(session)};
}

class GateTest : public ::testing::Test {
 protected:
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(kNoon);
  ActionContext context_ = make_context();
};

TEST_F(GateTest, EmptyChainPermitsWithAFreshThirtySecondTokenEachTime) {
  Gate gate({}, false, clock_);
  const Verdict first = gate.evaluate(context_);
  const Verdict second = gate.evaluate(context_);

  ASSERT_TRUE(is_permit(first));
  ASSERT_TRUE(is_permit(second));
  const PermitToken& token = std::get<Permit>(first).token;
  EXPECT_EQ(token.evaluation_id, context_.evaluation_id);
  EXPECT_EQ(token.action_name, "files.delete");
  EXPECT_EQ(token.issued_at, kNoon);
  EXPECT_EQ(token.expires_at.to_rfc3339(), "2026-01-01T12:00:30.250Z");
  EXPECT_FALSE(token.signature.has_value());
  EXPECT_NE(token.token_id, std::get<Permit>(second).token.token_id);
  EXPECT_EQ(std::get<Permit>(second).token.evaluation_id, context_.evaluation_id);
}

TEST_F(GateTest, EvaluatorsRunByPriorityAndEqualPrioritiesKeepTheirOrder) {
  LogCapture logs;
  Gate gate({permitting("invariants", 150), permitting("policy", 50), permitting("drift", 100),
             permitting("drift-b", 100)},
            false, clock_);
  ASSERT_TRUE(is_permit(gate.evaluate(context_)));

  std::vector<std::pair<std::string, std::string>> ran;
  for (const auto& event : logs.with_message("running evaluator")) {
    ran.emplace_back(event.field("evaluator"), event.field("priority"));
  }
  EXPECT_THAT(ran, ::testing::ElementsAre(::testing::Pair("policy", "50"), ::testing::Pair("drift", "100"),
                                          ::testing::Pair("drift-b", "100"),
                                          ::testing::Pair("invariants", "150")));
  EXPECT_EQ(logs.with_message("evaluator permits").size(), 4u);
  EXPECT_EQ(gate.evaluator_count(), 4u);
}

TEST_F(GateTest, InvalidatedSessionIsRefusedBeforeAnyEvaluatorRuns) {
  auto policy = permitting("policy", 50);
  auto audit = std::make_shared<RecordingAuditHook>();
  Gate gate = Gate({policy}, false, clock_).with_audit_hook(audit);
  context_.session.invalidated = true;

  const Verdict verdict = gate.evaluate(context_);

  EXPECT_EQ(verdict, Verdict(Refuse{"gate", "session has been invalidated", RefuseCode::kSessionInvalid}));
  EXPECT_EQ(policy->calls(), 0);
  ASSERT_EQ(audit->entries().size(), 1u);
  EXPECT_EQ(audit->entries()[0].verdict_detail, "[SESSION_INVALID] session has been invalidated");
  EXPECT_EQ(audit->entries()[0].decided_by, "gate");
}

TEST_F(GateTest, ExplainingAnInvalidatedSessionStopsAtTheGatesOwnCheck) {
  auto policy = permitting("policy", 50);
  Gate gate = Gate({policy}, false, clock_);
  context_.session.invalidated = true;

  const Explanation explanation = gate.explain(context_);

  EXPECT_EQ(explanation.verdict, gate.evaluate(context_));
  ASSERT_EQ(explanation.steps.size(), 1u);
  EXPECT_EQ(explanation.steps[0].name, "session");
  EXPECT_EQ(explanation.steps[0].held, false);
}

TEST_F(GateTest, RefusalStopsTheChainAndIsLoggedAndAuditedOnce) {
  LogCapture logs;
  auto later = permitting("drift", 100);
  auto audit = std::make_shared<RecordingAuditHook>();
  Gate gate = Gate({refusing("policy", 50), later}, false, clock_).with_audit_hook(audit);

  const Verdict verdict = gate.evaluate(context_);

  ASSERT_TRUE(is_refuse(verdict));
  EXPECT_EQ(later->calls(), 0);
  const auto refused = logs.with_message("action refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::kWarn);
  EXPECT_EQ(refused[0].target, "ambrel_core::gate");
  EXPECT_EQ(refused[0].field("evaluator"), "policy");
  EXPECT_EQ(refused[0].field("reason"), "[POLICY_DENIED] policy: denied by policy 'block'");
  ASSERT_EQ(audit->entries().size(), 1u);
  EXPECT_EQ(audit->entries()[0].verdict, "refuse");
}

TEST_F(GateTest, InvalidateIsPublishedOnceAndStandsWhenPublishingFails) {
  for (const bool publish_fails : {false, true}) {
    SCOPED_TRACE(publish_fails ? "failing broadcaster" : "working broadcaster");
    LogCapture logs;
    const InvalidationScope scope = device_scope(context_.session.session_id);
    auto later = permitting("invariants", 150);
    auto broadcaster = std::make_shared<RecordingBroadcaster>();
    broadcaster->fail = publish_fails;
    auto audit = std::make_shared<RecordingAuditHook>();
    Gate gate = Gate({std::make_shared<FixedEvaluator>("drift", 100, Invalidate{scope}), later}, false, clock_)
                    .with_broadcaster(broadcaster)
                    .with_audit_hook(audit);

    EXPECT_EQ(gate.evaluate(context_), Verdict(Invalidate{scope}));
    EXPECT_EQ(later->calls(), 0);
    const auto invalidated = logs.with_message("authority invalidated");
    ASSERT_EQ(invalidated.size(), 1u);
    EXPECT_EQ(invalidated[0].field("scope"), scope.to_string());
    ASSERT_EQ(audit->entries().size(), 1u);
    EXPECT_EQ(audit->entries()[0].verdict_detail, scope.to_string());

    const auto failed = logs.with_message("invalidation broadcast failed, local verdict unaffected");
    if (publish_fails) {
      EXPECT_TRUE(broadcaster->published().empty());
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].field("error"), "invalidation broadcast backend unavailable: redis down");
    } else {
      EXPECT_THAT(broadcaster->published(), ::testing::ElementsAre(scope));
      EXPECT_TRUE(failed.empty());
    }
  }
}

TEST_F(GateTest, SignerSignsPermitsAndItsFailureRefusesWithIdentityFailed) {
  LogCapture logs;
  auto signer = std::make_shared<FakeSigner>();
  Gate gate = Gate({permitting("policy", 50)}, false, clock_).with_token_signer(signer);

  const Verdict signed_verdict = gate.evaluate(context_);
  ASSERT_TRUE(is_permit(signed_verdict));
  const PermitToken& token = std::get<Permit>(signed_verdict).token;
  ASSERT_TRUE(token.signature.has_value());
  EXPECT_TRUE(signer->verify(token, *token.signature).has_value());

  signer->fail = true;
  EXPECT_EQ(gate.evaluate(context_),
            Verdict(Refuse{"gate", "serialization error: signer offline", RefuseCode::kIdentityFailed}));
  const auto failed = logs.with_message("token signing failed, refusing action (fail-closed)");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(failed[0].field("error"), "serialization error: signer offline");
}

TEST_F(GateTest, ObserveOnlyAnswersPermitButStillLogsPublishesAndAudits) {
  LogCapture logs;
  auto broadcaster = std::make_shared<RecordingBroadcaster>();
  auto audit = std::make_shared<RecordingAuditHook>();
  auto signer = std::make_shared<FakeSigner>();
  const InvalidationScope scope = device_scope(context_.session.session_id);

  struct Case {
    const char* name;
    std::shared_ptr<const Evaluator> evaluator;
    const char* audited_verdict;
  };
  const Case cases[] = {
      {"refused", refusing("policy", 50), "refuse"},
      {"invalidated", std::make_shared<FixedEvaluator>("drift", 100, Invalidate{scope}), "invalidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    Gate gate = Gate({c.evaluator}, true, clock_)
                    .with_broadcaster(broadcaster)
                    .with_audit_hook(audit)
                    .with_token_signer(signer);
    const Verdict verdict = gate.evaluate(context_);

    ASSERT_TRUE(is_permit(verdict));
    EXPECT_EQ(std::get<Permit>(verdict).token.evaluation_id, context_.evaluation_id);
    EXPECT_FALSE(std::get<Permit>(verdict).token.signature.has_value());
    EXPECT_EQ(audit->entries().back().verdict, c.audited_verdict);
    const auto observed = logs.with_message("observe-only: would have blocked this action");
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].field("evaluation_id"), context_.evaluation_id.to_string());
    EXPECT_EQ(observed[0].field("action"), "files.delete");
    // The real outcome was logged before the observe-only event.
    EXPECT_NE(logs.events().back().message, "gate evaluation started");
  }
  EXPECT_THAT(broadcaster->published(), ::testing::ElementsAre(scope));
  EXPECT_EQ(audit->entries().size(), 2u);  // the substituted Permits are not audited

  Gate permitting_gate = Gate({permitting("policy", 50)}, true, clock_).with_token_signer(signer);
  const Verdict permitted = permitting_gate.evaluate(context_);
  ASSERT_TRUE(is_permit(permitted));
  EXPECT_TRUE(std::get<Permit>(permitted).token.signature.has_value());
}

TEST_F(GateTest, AuditFailureIsLoggedAndNeverChangesTheVerdict) {
  LogCapture logs;
  auto audit = std::make_shared<RecordingAuditHook>();
  audit->fail = true;
  Gate gate = Gate({permitting("policy", 50)}, false, clock_).with_audit_hook(audit);

  EXPECT_TRUE(is_permit(gate.evaluate(context_)));
  const auto failed = logs.with_message("failed to record audit entry");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "audit error: disk full");
}

TEST_F(GateTest, PermitEventsCarryTheirFields) {
  LogCapture logs;
  Gate gate({permitting("policy", 50)}, false, clock_);
  ASSERT_TRUE(is_permit(gate.evaluate(context_)));

  const auto started = logs.with_message("gate evaluation started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, log::Level::kInfo);
  EXPECT_EQ(started[0].field("evaluation_id"), context_.evaluation_id.to_string());
  EXPECT_EQ(started[0].field("principal"), "agent-7");
  EXPECT_EQ(started[0].field("action"), "files.delete");
  const auto passed = logs.with_message("all evaluators passed, action permitted");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].field("evaluation_id"), context_.evaluation_id.to_string());
}

TEST_F(GateTest, NoEventReachesTheSinkBelowItsLevel) {
  LogCapture logs(log::Level::kWarn);
  Gate gate({refusing("policy", 50)}, false, clock_);
  ASSERT_TRUE(is_refuse(gate.evaluate(context_)));
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "action refused");
}

}  // namespace
}  // namespace ambrel
