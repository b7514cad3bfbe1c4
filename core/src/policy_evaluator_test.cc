#include "ambrel/core/policy_evaluator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/failing_rate_limit_store.h"
#include "testing/log_capture.h"

namespace ambrel {
namespace {

using ::ambrel::testing::FailingRateLimitStore;
using ::ambrel::testing::LogCapture;
using Level = log::Level;

constexpr std::string_view kTarget = "ambrel_core::policy";

UtcTime at(std::string_view rfc3339) {
  auto parsed = UtcTime::parse_rfc3339(rfc3339);
  EXPECT_TRUE(parsed.has_value()) << rfc3339;
  return parsed.value_or(UtcTime{});
}

const UtcTime kNow = at("2024-01-15T12:00:00Z");

UtcTime seconds_before_now(std::int64_t seconds) { return *kNow.plus_seconds(-seconds); }

ActionContext context_for(std::string principal = "agent-7", std::string action = "files.read") {
  ActionContext context;
  context.principal_id = std::move(principal);
  context.principal_kind = PrincipalKind::kAgent;
  context.roles = {"reader", "ops"};
  context.action_name = std::move(action);
  context.session.session_id = *Uuid::parse("5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20");
  context.session.started_at = seconds_before_now(60);
  context.evaluation_id = *Uuid::parse("0b7e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  context.timestamp = kNow;
  return context;
}

Policy permit(std::string name, std::vector<Condition> conditions,
              std::uint32_t priority = Policy::kDefaultPriority) {
  return Policy{std::move(name), Effect::kPermit, std::move(conditions), std::nullopt, priority};
}

Policy refuse(std::string name, std::vector<Condition> conditions,
              std::uint32_t priority = Policy::kDefaultPriority) {
  return Policy{std::move(name), Effect::kRefuse, std::move(conditions), std::nullopt, priority};
}

// "permit", or the Refuse's text form: "[CODE] policy: reason".
std::string describe(const Verdict& verdict) {
  if (const auto* refused = std::get_if<Refuse>(&verdict)) return refused->to_string();
  if (is_permit(verdict)) return "permit";
  return "invalidate";
}

std::string no_match(std::string_view action = "files.read",
                     std::string_view principal = "agent-7") {
  return "[NO_POLICY_MATCH] policy: no policy permits '" + std::string(action) +
         "' for principal '" + std::string(principal) + "'";
}

std::string denied(std::string_view name) {
  return "[POLICY_DENIED] policy: denied by policy '" + std::string(name) + "'";
}

constexpr std::string_view kBackendDown =
    "[POLICY_DENIED] policy: rate-limit backend unavailable";

class PolicyEvaluatorTest : public ::testing::Test {
 protected:
  PolicyEvaluator make(PolicySet set, std::shared_ptr<RateLimitStore> store = nullptr) {
    return PolicyEvaluator(set, std::move(store), clock_);
  }

  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(kNow);
};

// ------------------------------------------------------------ decisions

TEST_F(PolicyEvaluatorTest, FirstMatchingPolicyInPriorityOrderDecides) {
  const cond::Action reads{"files.read"};
  const struct {
    std::string_view name;
    std::vector<Policy> policies;
    std::string expected;
  } cases[] = {
      {"empty set denies by default", {}, no_match()},
      {"permit at 10 beats refuse at 20",
       {refuse("block", {}, 20), permit("allow", {}, 10)},
       "permit"},
      {"refuse at 10 beats permit at 20",
       {permit("allow", {}, 20), refuse("block", {}, 10)},
       denied("block")},
      {"no conditions match everything", {permit("open", {})}, "permit"},
      {"equal priorities keep document order",
       {refuse("first", {}, 5), permit("second", {}, 5)},
       denied("first")},
      {"default priority 100 runs after 50",
       {refuse("default", {}), permit("fifty", {}, 50)},
       "permit"},
      {"default priority 100 runs before 150",
       {refuse("default", {}), permit("late", {}, 150)},
       denied("default")},
      {"priorities compare unsigned",
       {refuse("max", {}, std::numeric_limits<std::uint32_t>::max()), permit("zero", {}, 0)},
       "permit"},
      {"a failing condition moves on to the next policy",
       {permit("writes", {cond::Action{"files.write"}}, 1), refuse("reads", {reads}, 2)},
       denied("reads")},
      {"every condition must hold",
       {permit("both", {reads, cond::IdentityRole{"admin"}})},
       no_match()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(make(PolicySet{c.policies}).evaluate(context_for())), c.expected);
  }
}

TEST_F(PolicyEvaluatorTest, PermitCarriesATokenForTheContext) {
  clock_->set(at("2024-01-15T12:00:00.250Z"));
  const ActionContext context = context_for();
  const Verdict verdict = make(PolicySet{{permit("open", {})}}).evaluate(context);
  ASSERT_TRUE(is_permit(verdict));
  const PermitToken& token = std::get<Permit>(verdict).token;
  EXPECT_EQ(token.evaluation_id, context.evaluation_id);
  EXPECT_EQ(token.action_name, "files.read");
  EXPECT_EQ(token.issued_at, at("2024-01-15T12:00:00.250Z"));
  EXPECT_EQ(token.expires_at, at("2024-01-15T12:00:30.250Z"));
  EXPECT_FALSE(token.signature.has_value());
}

// ------------------------------------------------------------ conditions

struct ConditionCase {
  std::string_view name;
  Condition condition;
  std::function<void(ActionContext&)> adjust;
  bool holds;
};

void set_param(ActionContext& context, json::Value value) {
  context.params["amount"] = std::move(value);
}

// Each condition alone in a permit policy: Permit when it holds, default
// deny when it does not.
void expect_condition_cases(const std::vector<ConditionCase>& cases,
                            const std::shared_ptr<const Clock>& clock) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyEvaluator evaluator(PolicySet{{permit("p", {c.condition})}}, nullptr, clock);
    ActionContext context = context_for();
    if (c.adjust) c.adjust(context);
    const Verdict verdict = evaluator.evaluate(context);
    EXPECT_EQ(is_permit(verdict), c.holds) << describe(verdict);
  }
}

TEST_F(PolicyEvaluatorTest, IdentityConditions) {
  expect_condition_cases(
      {
          {"role present", cond::IdentityRole{"ops"}, nullptr, true},
          {"role absent", cond::IdentityRole{"admin"}, nullptr, false},
          {"role is case-sensitive", cond::IdentityRole{"Ops"}, nullptr, false},
          {"no roles", cond::IdentityRole{"ops"}, [](auto& c) { c.roles.clear(); }, false},
          {"kind", cond::IdentityKind{PrincipalKind::kAgent}, nullptr, true},
          {"other kind", cond::IdentityKind{PrincipalKind::kUser}, nullptr, false},
          {"id", cond::IdentityId{"agent-7"}, nullptr, true},
          {"id is exact", cond::IdentityId{"agent-"}, nullptr, false},
      },
      clock_);
}

TEST_F(PolicyEvaluatorTest, ActionAndResourcePatterns) {
  const auto action = [](std::string name) {
    return [name](ActionContext& c) { c.action_name = name; };
  };
  const auto resource = [](std::optional<std::string> r) {
    return [r](ActionContext& c) { c.resource = r; };
  };
  expect_condition_cases(
      {
          {"files.* and files.read", cond::Action{"files.*"}, action("files.read"), true},
          {"files.* and files", cond::Action{"files.*"}, action("files"), true},
          {"files.* and filesystem", cond::Action{"files.*"}, action("filesystem"), true},
          {"files.* and file", cond::Action{"files.*"}, action("file"), false},
          {"files* and files", cond::Action{"files*"}, action("files"), true},
          {"files* and filesystem", cond::Action{"files*"}, action("filesystem"), true},
          {"exact and longer", cond::Action{"files.read"}, action("files.read.all"), false},
          {"exact", cond::Action{"files.read"}, action("files.read"), true},
          {"case-sensitive", cond::Action{"Files.*"}, action("files.read"), false},
          {"* and empty", cond::Action{"*"}, action(""), true},
          {".* and anything", cond::Action{".*"}, action("x.y"), true},
          {"empty and empty", cond::Action{""}, action(""), true},
          {"empty and something", cond::Action{""}, action("x"), false},
          {"inner * is literal", cond::Action{"f*s"}, action("files"), false},
          {"inner * matches itself", cond::Action{"f*s"}, action("f*s"), true},
          {"resource *, none given", cond::Resource{"*"}, resource(std::nullopt), false},
          {"resource *, empty given", cond::Resource{"*"}, resource(""), true},
          {"resource prefix", cond::Resource{"db/*"}, resource("db/users"), true},
          {"resource exact miss", cond::Resource{"db/users"}, resource("db/user"), false},
      },
      clock_);
}

TEST_F(PolicyEvaluatorTest, ParameterConditions) {
  const auto amount = [](json::Value v) {
    return [v](ActionContext& c) { set_param(c, v); };
  };
  const cond::ParamMax max500{"amount", 500.0};
  const cond::ParamMin min10{"amount", 10.0};
  const cond::ParamIn in_ab{"amount", {"a", "b"}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expect_condition_cases(
      {
          {"max: 500", max500, amount(std::int64_t{500}), true},
          {"max: 499.5", max500, amount(499.5), true},
          {"max: 500.01", max500, amount(500.01), false},
          {"max: unsigned 500", max500, amount(std::uint64_t{500}), true},
          {"max: -1e300", max500, amount(-1e300), true},
          {"max: string holding 100", max500, amount("100"), false},
          {"max: boolean", max500, amount(true), false},
          {"max: null", max500, amount(json::Null{}), false},
          {"max: NaN", max500, amount(nan), false},
          {"max: absent", max500, nullptr, false},
          {"max: other field", cond::ParamMax{"other", 500}, amount(std::int64_t{1}), false},
          {"max: NaN bound", cond::ParamMax{"amount", nan}, amount(std::int64_t{1}), false},
          {"min: 10", min10, amount(std::int64_t{10}), true},
          {"min: 9.99", min10, amount(9.99), false},
          {"min: huge unsigned", min10, amount(std::uint64_t{1} << 63), true},
          {"min: string", min10, amount("50"), false},
          {"min: NaN", min10, amount(nan), false},
          {"in: listed", in_ab, amount("b"), true},
          {"in: not listed", in_ab, amount("c"), false},
          {"in: case-sensitive", in_ab, amount("A"), false},
          {"in: a number", in_ab, amount(std::int64_t{1}), false},
          {"in: absent", in_ab, nullptr, false},
          {"in: empty list", cond::ParamIn{"amount", {}}, amount("a"), false},
      },
      clock_);
}

TEST_F(PolicyEvaluatorTest, SessionAgeMax) {
  const auto started = [](UtcTime time) {
    return [time](ActionContext& c) { c.session.started_at = time; };
  };
  const auto ago = [&](std::int64_t seconds) { return started(seconds_before_now(seconds)); };
  expect_condition_cases(
      {
          {"1h, 3599 s old", cond::SessionAgeMax{"1h"}, ago(3599), true},
          {"1h, 3600 s old", cond::SessionAgeMax{"1h"}, ago(3600), true},
          {"1h, 3601 s old", cond::SessionAgeMax{"1h"}, ago(3601), false},
          // 3600.5 s truncates to 3600.
          {"1h, 3600.5 s old", cond::SessionAgeMax{"1h"},
           started(at("2024-01-15T10:59:59.5Z")), true},
          {"1h, 3601.5 s old", cond::SessionAgeMax{"1h"},
           started(at("2024-01-15T10:59:58.5Z")), false},
          {"0, started in the future", cond::SessionAgeMax{"0"}, ago(-100), true},
          {"0, started now", cond::SessionAgeMax{"0"}, ago(0), true},
          {"invalid text is 86400: 86400 s old", cond::SessionAgeMax{"soon"}, ago(86400), true},
          {"invalid text is 86400: 86401 s old", cond::SessionAgeMax{"soon"}, ago(86401), false},
          {"beyond the int64 range admits all", cond::SessionAgeMax{"18446744073709551615"},
           started(at("0001-01-01T00:00:00Z")), true},
      },
      clock_);
}

TEST(ParseDurationSecs, AcceptsOnlyDigitsWithOneLowerCaseUnit) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"30", 30},
      {"45s", 45},
      {"5m", 300},
      {"2h", 7200},
      {"1d", 86400},
      {"+10m", 600},
      {"0", 0},
      {"007", 7},
      {" \t5m\n ", 300},
      {"\u00a05m\u3000", 300},  // Unicode white space is trimmed too
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"213503982334602d", std::nullopt},  // number times unit overflows
      {"213503982334601d", 213503982334601ull * 86400},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"m", std::nullopt},
      {"+", std::nullopt},
      {"+m", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {"5M", std::nullopt},
      {"5 m", std::nullopt},
      {"5ms", std::nullopt},
      {"5x", std::nullopt},
      {"1.5h", std::nullopt},
      {"1e3", std::nullopt},
      {"5m5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration_secs(c.text), c.expected);
  }
}

// ---------------------------------------------------------- time windows

struct WindowCase {
  std::string_view window;
  std::string_view timestamp;
  bool holds;
  std::string_view problem = {};  // what the text parses to, if malformed
  std::string_view tz = {};       // the unknown zone's name
};

TEST_F(PolicyEvaluatorTest, TimeWindows) {
  // The problem each malformed text parses to; the loading gate reports it
  // (policy_check), evaluation only treats the condition as not holding.
  constexpr std::string_view kNoDash = "missing dash";
  constexpr std::string_view kBadStart = "bad start";
  constexpr std::string_view kBadEnd = "bad end";
  constexpr std::string_view kBadZone = "unknown zone";
  const WindowCase cases[] = {
      // UTC, inclusive minute bounds.
      {"09:00-17:00", "2024-01-15T09:00:00Z", true},
      {"09:00-17:00", "2024-01-15T08:59:59.999Z", false},
      {"09:00-17:00", "2024-01-15T17:00:00Z", true},
      {"09:00-17:00", "2024-01-15T17:00:00.000000001Z", false},
      {"09:00-17:00", "2024-01-15T17:00:01Z", false},
      {"09:00-17:00 UTC", "2024-01-15T12:00:00Z", true},
      {"9:5-17:0", "2024-01-15T09:05:00Z", true},
      {"9:5-17:0", "2024-01-15T09:04:59Z", false},
      {"12:00-12:00", "2024-01-15T12:00:00Z", true},
      {"12:00-12:00", "2024-01-15T12:00:00.5Z", false},
      {"00:00-23:59", "2024-01-15T23:59:30Z", false},
      // Past midnight.
      {"22:00-06:00", "2024-01-15T23:00:00Z", true},
      {"22:00-06:00", "2024-01-15T23:30:00Z", true},
      {"22:00-06:00", "2024-01-15T05:00:00Z", true},
      {"22:00-06:00", "2024-01-15T05:59:00Z", true},
      {"22:00-06:00", "2024-01-15T06:00:00Z", true},
      {"22:00-06:00", "2024-01-15T06:00:01Z", false},
      {"22:00-06:00", "2024-01-15T12:00:00Z", false},
      {"22:00-06:00", "2024-01-15T21:59:59Z", false},
      {"23:00-23:59", "1969-12-31T23:30:00Z", true},  // before the epoch
      // Time zones: Paris is UTC+1 in winter, UTC+2 in summer.
      {"09:00-17:00 Europe/Paris", "2024-01-15T07:30:00Z", false},
      {"09:00-17:00 Europe/Paris", "2024-01-15T08:30:00Z", true},
      {"09:00-17:00 Europe/Paris", "2024-01-15T16:00:00Z", true},
      {"09:00-17:00 Europe/Paris", "2024-01-15T16:00:01Z", false},
      {"09:00-17:00 Europe/Paris", "2024-07-15T06:30:00Z", false},
      {"09:00-17:00 Europe/Paris", "2024-07-15T07:30:00Z", true},
      {"09:00-17:00 Europe/Paris", "2024-07-15T15:00:00Z", true},
      {"09:00-17:00 Europe/Paris", "2024-07-15T15:00:01Z", false},
      // 2024-03-31 02:00 CET jumps to 03:00 CEST at 01:00 UTC.
      {"02:00-03:00 Europe/Paris", "2024-03-31T00:59:59Z", false},
      {"02:00-03:00 Europe/Paris", "2024-03-31T01:00:00Z", true},
      {"02:00-03:00 Europe/Paris", "2024-03-31T01:00:01Z", false},
      {"22:00-23:00 America/New_York", "2024-01-16T03:30:00Z", true},
      {"09:00-17:00\tEurope/Paris", "2024-01-15T08:30:00Z", true},
      {"09:00-17:00\u00a0Europe/Paris", "2024-01-15T08:30:00Z", true},
      {"09:00-17:00\u2003 Europe/Paris \n", "2024-01-15T08:30:00Z", true},
      // Malformed texts.
      {"9-17", "2024-01-15T12:00:00Z", false, kBadStart},
      {"0900-1700", "2024-01-15T12:00:00Z", false, kBadStart},
      {"24:00-17:00", "2024-01-15T12:00:00Z", false, kBadStart},
      {"09:60-17:00", "2024-01-15T12:00:00Z", false, kBadStart},
      {"009:00-17:00", "2024-01-15T12:00:00Z", false, kBadStart},
      {"09:00:00-17:00", "2024-01-15T12:00:00Z", false, kBadStart},
      {"+9:00-17:00", "2024-01-15T12:00:00Z", false, kBadStart},
      {"09:00-17", "2024-01-15T12:00:00Z", false, kBadEnd},
      {"09:00-", "2024-01-15T12:00:00Z", false, kBadEnd},
      {"09:00-17:00-18:00", "2024-01-15T12:00:00Z", false, kBadEnd},
      {"09:00 - 17:00", "2024-01-15T12:00:00Z", false, kNoDash},
      {" 09:00-17:00", "2024-01-15T12:00:00Z", false, kNoDash},
      {"0900", "2024-01-15T12:00:00Z", false, kNoDash},
      {"", "2024-01-15T12:00:00Z", false, kNoDash},
      {"09:00-17:00 Mars/Olympus", "2024-01-15T12:00:00Z", false, kBadZone, "Mars/Olympus"},
      {"09:00-17:00 europe/paris", "2024-01-15T12:00:00Z", false, kBadZone, "europe/paris"},
      {"09:00-17:00 ", "2024-01-15T12:00:00Z", false, kBadZone, ""},
      {"9-17 Mars/Olympus", "2024-01-15T12:00:00Z", false, kBadStart},
  };
  LogCapture logs(Level::kWarn);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.window << "' at " << c.timestamp);
    logs.clear();
    PolicyEvaluator evaluator(PolicySet{{permit("p", {cond::TimeWindow{std::string(c.window)}})}},
                              nullptr, clock_);
    ActionContext context = context_for();
    context.timestamp = at(c.timestamp);
    EXPECT_EQ(is_permit(evaluator.evaluate(context)), c.holds);
    EXPECT_TRUE(logs.events().empty());

    using Problem = ParsedTimeWindow::Problem;
    const ParsedTimeWindow parsed = ParsedTimeWindow::parse(c.window);
    const Problem expected = c.problem == kNoDash     ? Problem::kMissingDash
                             : c.problem == kBadStart ? Problem::kBadStart
                             : c.problem == kBadEnd   ? Problem::kBadEnd
                             : c.problem == kBadZone  ? Problem::kUnknownZone
                                                      : Problem::kNone;
    EXPECT_EQ(parsed.problem, expected);
    if (c.problem == kBadZone) {
      EXPECT_EQ(parsed.zone_name, c.tz);
    }
  }
}

// ----------------------------------------------------------- rate limits

TEST_F(PolicyEvaluatorTest, RateLimitCountsPerPrincipalAndAction) {
  auto store = std::make_shared<InMemoryRateLimitStore>();
  const auto evaluator =
      make(PolicySet{{permit("limited", {cond::RateLimit{2, "1m"}})}}, store);
  const auto run = [&](std::string principal, std::string action = "files.read") {
    return describe(evaluator.evaluate(context_for(std::move(principal), std::move(action))));
  };
  EXPECT_EQ(run("agent-7"), "permit");
  EXPECT_EQ(run("agent-7"), "permit");
  EXPECT_EQ(run("agent-7"), no_match());
  EXPECT_EQ(run("agent-8"), "permit");
  EXPECT_EQ(run("agent-7", "files.write"), "permit");
  EXPECT_EQ(store->retained("agent-7:files.read"), 3u);
  EXPECT_EQ(store->retained("agent-8:files.read"), 1u);

  // Sixty seconds later the first three lie on the window's edge.
  clock_->set(*kNow.plus_seconds(60));
  EXPECT_EQ(run("agent-7"), "permit");
}

TEST_F(PolicyEvaluatorTest, RateLimitWindowTexts) {
  const struct {
    std::string_view window;
    std::int64_t earlier;  // seconds before now of one earlier event
    bool holds;            // with max 1, i.e. the earlier event is outside
  } cases[] = {
      {"1m", 59, false},
      {"1m", 60, true},
      {"90", 89, false},
      {"90", 90, true},
      {"5x", 3599, false},  // invalid: 3600 s
      {"5x", 3600, true},
      {"", 3599, false},
      {" 2h ", 7199, false},
      {" 2h ", 7200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.window << "', " << c.earlier);
    auto store = std::make_shared<InMemoryRateLimitStore>();
    ASSERT_TRUE(store->record("agent-7:files.read", kNow.unix_seconds() - c.earlier));
    const auto evaluator =
        make(PolicySet{{permit("p", {cond::RateLimit{1, std::string(c.window)}})}}, store);
    EXPECT_EQ(is_permit(evaluator.evaluate(context_for())), c.holds);
  }
}

TEST_F(PolicyEvaluatorTest, RateLimitMaxZeroNeverHolds) {
  const auto evaluator = make(PolicySet{{permit("p", {cond::RateLimit{0, "1h"}})}});
  EXPECT_EQ(describe(evaluator.evaluate(context_for())), no_match());
}

TEST_F(PolicyEvaluatorTest, RecordsEveryEvaluationEvenIfNoRateLimitIsReached) {
  auto store = std::make_shared<FailingRateLimitStore>();
  const auto evaluator = make(PolicySet{{
                                  permit("reads", {cond::Action{"files.read"}}, 10),
                                  // Never reached: its first condition fails.
                                  permit("limited", {cond::Action{"x"}, cond::RateLimit{0, "1m"}}),
                              }},
                              store);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(describe(evaluator.evaluate(context_for())), "permit");
  EXPECT_EQ(store->calls(), 3);

  // The principal and action are joined with ":" as they are.
  EXPECT_TRUE(is_permit(evaluator.evaluate(context_for("a:b", "files.read"))));
  EXPECT_EQ(store->count("a:b:files.read", kNow.unix_seconds(), 1).value_or(0), 1u);
}

TEST_F(PolicyEvaluatorTest, SetWithoutRateLimitNeverTouchesTheStore) {
  auto store = std::make_shared<FailingRateLimitStore>();
  store->fail = true;
  const auto evaluator = make(PolicySet{{permit("open", {})}}, store);
  EXPECT_TRUE(is_permit(evaluator.evaluate(context_for())));
  EXPECT_EQ(store->calls(), 0);
}

TEST_F(PolicyEvaluatorTest, FailedRecordRefusesBeforeAnyPolicy) {
  auto store = std::make_shared<FailingRateLimitStore>();
  store->fail = true;
  const auto evaluator = make(PolicySet{{
                                  permit("open", {}, 1),
                                  permit("limited", {cond::RateLimit{10, "1m"}}),
                              }},
                              store);
  LogCapture logs;
  EXPECT_EQ(describe(evaluator.evaluate(context_for())), kBackendDown);

  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);  // no policy was looked at
  EXPECT_EQ(events[0].level, Level::kWarn);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "rate-limit store record failed, refusing action");
  EXPECT_EQ(events[0].field("error"), "rate-limit backend unavailable: connection refused");
  EXPECT_EQ(events[0].field("key"), "agent-7:files.read");
}

TEST_F(PolicyEvaluatorTest, EveryDistinctWindowIsCountedWithTheRecord) {
  auto store = std::make_shared<FailingRateLimitStore>();
  const auto evaluator = make(PolicySet{{
                                  permit("hourly", {cond::Action{"x"}, cond::RateLimit{5, "1h"}}, 1),
                                  permit("minute", {cond::RateLimit{1, "60"}}, 2),
                                  permit("again", {cond::RateLimit{9, "1m"}}, 3),
                                  permit("bad", {cond::RateLimit{9, "5x"}}, 4),  // 3600 s
                              }},
                              store);
  EXPECT_TRUE(is_permit(evaluator.evaluate(context_for())));
  EXPECT_EQ(store->last_windows(), (std::vector<std::uint64_t>{3600, 60}));
  EXPECT_EQ(store->calls(), 1);
  // The second evaluation is the second event of both windows: "minute" no
  // longer holds, "again" (max 9 over the same 60 s) does.
  EXPECT_EQ(describe(evaluator.evaluate(context_for())), "permit");
  EXPECT_EQ(store->count("agent-7:files.read", kNow.unix_seconds(), 60).value_or(0), 2u);
}

TEST_F(PolicyEvaluatorTest, RacingEvaluationsArePermittedExactlyMaxTimes) {
  // Each evaluation counts in the step that records it, so however the
  // threads interleave, exactly `max` of them see a count within the limit.
  constexpr int kMax = 50;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  auto store = std::make_shared<InMemoryRateLimitStore>();
  const auto evaluator = make(PolicySet{{permit("limited", {cond::RateLimit{kMax, "1h"}})}}, store);
  std::atomic<int> permits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (is_permit(evaluator.evaluate(context_for()))) permits.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(permits.load(), kMax);
  EXPECT_EQ(store->retained("agent-7:files.read"), std::uint64_t{kThreads * kPerThread});
}

// ------------------------------------------------------------- log events

TEST_F(PolicyEvaluatorTest, DecisionsAreLoggedAtDebug) {
  const struct {
    std::vector<Policy> policies;
    std::string_view message;
    std::string_view field;
    std::string_view value;
  } cases[] = {
      {{permit("allow-reads", {})}, "policy permits action", "policy", "allow-reads"},
      {{refuse("block-reads", {})}, "policy refuses action", "policy", "block-reads"},
      {{}, "no matching policy (default deny)", "action", "files.read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto evaluator = make(PolicySet{c.policies});
    LogCapture logs;
    (void)evaluator.evaluate(context_for());
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::kDebug);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].message, c.message);
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].field(c.field), c.value);
  }
}

// ----------------------------------------------------------------- reload

TEST_F(PolicyEvaluatorTest, ReloadSwapsTheSetAndLogsOnce) {
  LogCapture logs;
  auto store = std::make_shared<InMemoryRateLimitStore>();
  auto evaluator = make(PolicySet{{permit("limited", {cond::RateLimit{2, "1h"}})}}, store);
  EXPECT_TRUE(logs.events().empty());  // construction does not log
  EXPECT_TRUE(is_permit(evaluator.evaluate(context_for())));
  const auto before = evaluator.current();

  logs.clear();
  evaluator.reload(
      PolicySet{{refuse("block", {}), permit("limited", {cond::RateLimit{2, "1h"}}, 1)}});
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::kInfo);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "policies reloaded: 2 rules");
  EXPECT_TRUE(events[0].fields.empty());

  EXPECT_NE(evaluator.current(), before);
  EXPECT_EQ(before->policies.size(), 1u);  // the old set is still usable
  // The store keeps counting across the reload: this is the second event.
  EXPECT_TRUE(is_permit(evaluator.evaluate(context_for())));
  EXPECT_EQ(describe(evaluator.evaluate(context_for())), denied("block"));

  evaluator.reload(PolicySet{});
  EXPECT_EQ(describe(evaluator.evaluate(context_for())), no_match());
}

// Blocks every record until released, so a test can reload while an
// evaluation is in flight.
class GateKeepingStore final : public RateLimitStore {
 public:
  Result<std::uint64_t, StoreError> count(std::string_view, std::int64_t,
                                                   std::uint64_t) override {
    return 0;
  }
  Result<std::vector<std::uint64_t>, StoreError> record_and_count(
      std::string_view, std::int64_t, std::span<const std::uint64_t> windows) override {
    entered_.set_value();
    released_.wait();
    return std::vector<std::uint64_t>(windows.size(), 0);
  }

  bool wait_until_entered() { return entered_future_.wait_for(std::chrono::seconds(10)) ==
                                     std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(PolicyEvaluatorTest, EvaluationInFlightKeepsTheSetItStartedWith) {
  auto store = std::make_shared<GateKeepingStore>();
  PolicyEvaluator evaluator(PolicySet{{permit("old", {cond::RateLimit{5, "1m"}})}}, store,
                            clock_);
  Verdict in_flight;
  std::thread worker([&] { in_flight = evaluator.evaluate(context_for()); });
  const bool entered = store->wait_until_entered();
  if (entered) evaluator.reload(PolicySet{{refuse("new", {})}});
  store->release();
  worker.join();
  ASSERT_TRUE(entered) << "the evaluation never recorded";
  EXPECT_EQ(describe(in_flight), "permit");
  EXPECT_EQ(describe(evaluator.evaluate(context_for())), denied("new"));
}

TEST_F(PolicyEvaluatorTest, EvaluatorsSharingAThreadEachUseTheirOwnSet) {
  auto a = make(PolicySet{{permit("a", {})}});
  auto b = make(PolicySet{{refuse("b", {})}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(describe(a.evaluate(context_for())), "permit");
    EXPECT_EQ(describe(b.evaluate(context_for())), denied("b"));
  }
  a.reload(PolicySet{{refuse("a2", {})}});
  EXPECT_EQ(describe(a.evaluate(context_for())), denied("a2"));
  EXPECT_EQ(describe(b.evaluate(context_for())), denied("b"));
}

TEST_F(PolicyEvaluatorTest, ConcurrentEvaluateAndReload) {
  const PolicySet permit_all{{permit("open", {})}};
  const PolicySet refuse_all{{refuse("closed", {})}};
  PolicyEvaluator evaluator(permit_all, nullptr, clock_);

  constexpr int kEvaluators = 4;
  constexpr int kReloaders = 2;
  std::atomic<int> reloaders_done{0};
  std::atomic<int> bad_verdicts{0};
  std::atomic<int> stale_after_reload{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReloaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < 300; ++i) evaluator.reload(i % 2 == r % 2 ? refuse_all : permit_all);
      reloaders_done.fetch_add(1);
    });
  }
  for (int e = 0; e < kEvaluators; ++e) {
    threads.emplace_back([&] {
      const std::string closed = denied("closed");
      const auto acceptable = [&](const Verdict& v) {
        return is_permit(v) || describe(v) == closed;
      };
      while (reloaders_done.load() < kReloaders) {
        if (!acceptable(evaluator.evaluate(context_for()))) bad_verdicts.fetch_add(1);
      }
      // Whichever reload swapped last decides from now on, on every thread.
      const bool open = evaluator.current()->policies.at(0).name == "open";
      for (int i = 0; i < 10; ++i) {
        if (is_permit(evaluator.evaluate(context_for())) != open) stale_after_reload.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad_verdicts.load(), 0);
  EXPECT_EQ(stale_after_reload.load(), 0);
}

}  // namespace
}  // namespace ambrel
