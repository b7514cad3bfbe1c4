#include "ambrel/core/audit_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ambrel {
namespace {

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

constexpr const char* kSession = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20";

ActionContext sample_context() {
  SessionState session = SessionState::make_new();
  session.session_id = uuid("5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20");
  return ActionContext::make("agent-7", PrincipalKind::kAgent, {"ops"}, "files.delete",
                             "/tmp/x", {}, session, IpAddr::parse("2001:db8::1"), std::nullopt,
                             std::nullopt);
}

TEST(AuditEntry, FilledFromContextAndVerdict) {
  const ActionContext context = sample_context();
  const PermitToken token = PermitToken::make(context.evaluation_id, context.action_name);
  struct Case {
    const char* name;
    Verdict verdict;
    std::string kind;
    std::string detail;
    std::optional<std::string> decided_by;
  };
  const Case cases[] = {
      {"permit", Permit{token}, "permit", "token_id=" + token.token_id.to_string(), std::nullopt},
      {"refuse", Refuse{"policy", "denied", RefuseCode::kPolicyDenied}, "refuse",
       "[POLICY_DENIED] denied", "policy"},
      {"invalidate",
       Invalidate{InvalidationScope{"stolen", "drift", InvalidationTarget::for_principal("agent-7")}},
       "invalidate", "invalidate Principal(\"agent-7\") by drift: stolen", "drift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuditEntry entry = audit_entry_of(context, c.verdict);
    EXPECT_EQ(entry.verdict, c.kind);
    EXPECT_EQ(entry.verdict_detail, c.detail);
    EXPECT_EQ(entry.decided_by, c.decided_by);
    EXPECT_EQ(entry.evaluation_id, context.evaluation_id);
    EXPECT_EQ(entry.timestamp, context.timestamp);
    EXPECT_EQ(entry.principal_id, "agent-7");
    EXPECT_EQ(entry.action_name, "files.delete");
    EXPECT_EQ(entry.resource, "/tmp/x");
    EXPECT_EQ(entry.session_id, context.session.session_id);
    EXPECT_EQ(entry.ip, "2001:db8::1");
    EXPECT_FALSE(entry.context_snapshot.has_value());
    EXPECT_NE(entry.id, audit_entry_of(context, c.verdict).id);
  }
}

TEST(AuditEntry, AbsentIpStaysAbsent) {
  ActionContext context = sample_context();
  context.ip.reset();
  EXPECT_FALSE(audit_entry_of(context, Refuse{"gate", "x", RefuseCode::kSessionInvalid}).ip);
}

TEST(MakeAuditEntry, ChecksVerdictThenIds) {
  const auto entry_of = [](std::string verdict, std::optional<std::string> evaluation,
                           std::optional<std::string> session) {
    return make_audit_entry(AuditEntryInput{"agent-7", "files.read", std::move(verdict), "detail", std::nullopt,
                                            std::nullopt, "not parsed", std::move(evaluation), std::move(session)});
  };
  const auto made = entry_of("refuse", std::nullopt, kSession);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->session_id, uuid(kSession));
  EXPECT_EQ(made->ip, "not parsed");
  EXPECT_NE(made->evaluation_id, entry_of("refuse", std::nullopt, std::nullopt)->evaluation_id);

  EXPECT_EQ(entry_of("Permit", "x", "y").error().message,
            "verdict must be 'permit'|'refuse'|'invalidate', got 'Permit'");
  EXPECT_EQ(entry_of("permit", "x", "y").error().message.rfind("evaluation_id not a UUID: ", 0), 0u);
  EXPECT_EQ(entry_of("permit", kSession, "y").error().message.rfind("session_id not a UUID: ", 0), 0u);
}

}  // namespace
}  // namespace ambrel
