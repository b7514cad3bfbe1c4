#include "ambrel/core/policy_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/value_tree.h"

namespace ambrel {
namespace {

using testing::strip_positions;

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string show(const PolicyProblem& p) {
  return "[" + p.policy.value_or("-") + " / " + p.condition.value_or("-") + " / line " +
         (p.line ? std::to_string(*p.line) : "-") + "] " + p.message;
}

std::string show(const std::vector<PolicyProblem>& problems) {
  std::string out;
  for (const PolicyProblem& p : problems) out += "\n  " + show(p);
  return out.empty() ? " none" : out;
}

// A problem the checker must report: its message contains `fragment`.
struct Expected {
  std::optional<std::string> policy;
  std::optional<std::string> condition;
  std::optional<std::uint32_t> line;
  std::string fragment;
};

void expect_problems(const std::vector<PolicyProblem>& actual,
                     const std::vector<Expected>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << "got:" << show(actual);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(show(actual[i]));
    EXPECT_EQ(actual[i].policy, expected[i].policy);
    EXPECT_EQ(actual[i].condition, expected[i].condition);
    EXPECT_EQ(actual[i].line, expected[i].line);
    EXPECT_THAT(actual[i].message, HasSubstr(expected[i].fragment));
  }
}

struct Case {
  std::string name;
  std::string toml;
  std::vector<Expected> problems;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"empty document", "", {}},
      {"valid document",
       R"([[policies]]
name = "office-hours"
effect = "permit"
priority = 10
conditions = [
  { action = "files.*" },
  { identity_role = "clerk" },
  { param_max = { field = "amount", max = 500 } },
  { param_min = { field = "amount", min = -20.5 } },
  { param_in = { field = "env", values = ["prod", "dev"] } },
  { param_in = { field = "env", values = ["dev", "test"] } },
  { rate_limit = { max = 10, window = "1m" } },
  { session_age_max = " 8h " },
  { resource = "bucket/*" },
  { time_window = "09:00-17:00 Europe/Paris" },
]

[[policies]]
name = "night-refuse"
effect = "refuse"
priority = 10
conditions = [{ action = "files.*" }, { action = "files.delete" }, { time_window = "22:00-06:00" }]

[[policies]]
name = "limited"
effect = "permit"
conditions = [{ action = "reports.*" }, { rate_limit = { max = 5, window = "1d" } }]

[[policies]]
name = "same-action-after-a-rate-limit"
effect = "refuse"
conditions = [{ action = "reports.read" }]

[[policies]]
name = "narrow"
effect = "permit"
conditions = [{ action = "db.read" }, { identity_kind = "agent" }]

[[policies]]
name = "exact-amount"
effect = "permit"
conditions = [{ param_min = { field = "qty", min = 5 } }, { param_max = { field = "qty", max = 5 } }]

[[policies]]
name = "broader-after-narrow"
effect = "refuse"
conditions = [{ action = "db.*" }]

[[policies]]
name = "catch-all-tried-last"
effect = "refuse"
priority = 1000
conditions = []

[[policies]]
name = "cheap"
effect = "permit"
priority = 20
conditions = [{ param_max = { field = "amount", max = 10 } }]

[[policies]]
name = "cheaper-on-another-field"
effect = "permit"
priority = 30
conditions = [{ param_max = { field = "fee", max = 5 } }]
)",
       {}},
      {"misspelt time zone",
       R"([[policies]]
name = "night-refuse"
effect = "refuse"
conditions = [
  { action = "files.delete" },
  { time_window = "22:00-06:00 Europe/Pariss" },
]
)",
       {{"night-refuse", "time_window", 6, "unknown time zone 'Europe/Pariss'"}}},
      {"malformed time windows",
       R"([[policies]]
name = "windows"
effect = "permit"
conditions = [
  { time_window = "9-17" },
  { time_window = "09:00-24:00" },
  { time_window = "09:00 - 17:00" },
  { time_window = "09:00-17:00 " },
  { time_window = "12:00-12:00" },
]
)",
       {{"windows", "time_window", 5, "malformed time window '9-17': the start is not"},
        {"windows", "time_window", 6, "the end is not"},
        {"windows", "time_window", 7, "no '-' between start and end"},
        {"windows", "time_window", 8, "names an empty time zone"},
        {"windows", "time_window", 9, "starts and ends at the same minute"}}},
      {"durations and rate limits",
       R"([[policies]]
name = "durations"
effect = "permit"
conditions = [
  { session_age_max = "bogus" },
  { session_age_max = "-5m" },
  { rate_limit = { max = 3, window = "5M" } },
  { rate_limit = { max = 3, window = "0s" } },
  { rate_limit = { max = 3, window = "2d" } },
  { rate_limit = { max = 0, window = "1m" } },
  { rate_limit = { max = 0, window = "0" } },
]
)",
       {{"durations", "session_age_max", 5,
         "invalid duration 'bogus' (expected digits with an optional unit s, m, h or d); the "
         "default of 86400 seconds is used instead"},
        {"durations", "session_age_max", 6,
         "negative duration '-5m': durations cannot be negative; the default of 86400"},
        {"durations", "rate_limit", 7,
         "invalid duration '5M' (expected digits with an optional unit s, m, h or d); the "
         "default of 3600 seconds"},
        {"durations", "rate_limit", 8, "a window of 0 seconds counts nothing"},
        {"durations", "rate_limit", 9, "172800 seconds is longer than the 86400"},
        {"durations", "rate_limit", 10, "max 0 never holds"},
        {"durations", "rate_limit", 11, "a window of 0 seconds counts nothing"}}},
      {"limits and patterns",
       R"([[policies]]
name = "limits"
effect = "permit"
conditions = [
  { param_max = { field = "amount", max = nan } },
  { param_max = { field = "fee", max = inf } },
  { param_min = { field = "fee", min = -inf } },
  { param_min = { field = "score", min = inf } },
  { param_in = { field = "env", values = [] } },
  { action = "files.*.read" },
]
)",
       {{"limits", "param_max", 5, "the limit of 'amount' is NaN"},
        {"limits", "param_max", 6, "the limit of 'fee' is inf: it bounds nothing"},
        {"limits", "param_min", 7, "the limit of 'fee' is -inf: it bounds nothing"},
        {"limits", "param_min", 8, "is inf: no finite number passes"},
        {"limits", "param_in", 9, "no values are listed for 'env'"},
        {"limits", "action", 10, "'files.*.read' matches a literal '*'"}}},
      {"conditions that never hold together",
       R"([[policies]]
name = "clash"
effect = "permit"
conditions = [
  { action = "files.read" },
  { action = "files.*" },
  { action = "db.write" },
  { identity_kind = "agent" },
  { identity_kind = "user" },
  { param_min = { field = "amount", min = 10 } },
  { param_max = { field = "amount", max = 5 } },
  { param_in = { field = "amount", values = ["ten"] } },
  { resource = "a/*" },
  { resource = "b/*" },
]

[[policies]]
name = "clash-again"
effect = "refuse"
conditions = [
  { identity_id = "x" },
  { identity_id = "y" },
  { param_in = { field = "env", values = ["prod"] } },
  { param_in = { field = "env", values = ["dev", "test"] } },
]
)",
       {{"clash", "action", 7,
         "condition 1 (action): no action name matches both 'files.read' and 'db.write'; the "
         "policy never applies"},
        {"clash", "identity_kind", 9, "cannot be of both kinds 'agent' and 'user'"},
        {"clash", "param_max", 11, "'amount' cannot be at least 10 and at most 5"},
        {"clash", "param_in", 12,
         "condition 6 (param_min): 'amount' cannot be both a text (param_in) and a number"},
        {"clash", "resource", 14, "no resource matches both 'a/*' and 'b/*'"},
        {"clash-again", "identity_id", 22, "cannot be both 'x' and 'y'"},
        {"clash-again", "param_in", 24, "'env' cannot be in both ['prod'] and ['dev', 'test']"}}},
      {"catch-all of higher priority",
       R"([[policies]]
name = "allow-all"
effect = "permit"
priority = 10
conditions = [{ action = "*" }]

[[policies]]
name = "night-refuse"
effect = "refuse"
conditions = [{ action = "files.delete" }, { time_window = "22:00-06:00" }]

[[policies]]
name = "urgent"
effect = "refuse"
priority = 5
conditions = [{ action = "files.purge" }]
)",
       {{"night-refuse", std::nullopt, 7,
         "never decides: policy 'allow-all' (priority 10) holds for every action and is tried "
         "first"}}},
      {"equal priorities keep document order",
       R"([[policies]]
name = "first"
effect = "refuse"
conditions = [{ action = "files.read" }]

[[policies]]
name = "everything"
effect = "permit"
conditions = []

[[policies]]
name = "after"
effect = "refuse"
conditions = [{ identity_role = "admin" }]
)",
       {{"after", std::nullopt, 11,
         "policy 'everything' (priority 100, the same but earlier in the document)"}}},
      {"covered by a broader policy",
       R"([[policies]]
name = "files"
effect = "permit"
priority = 10
conditions = [{ action = "files.*" }, { param_max = { field = "size", max = 1000 } }]

[[policies]]
name = "no-agent-delete"
effect = "refuse"
priority = 20
conditions = [{ identity_kind = "agent" }, { action = "files.delete" }, { param_max = { field = "size", max = 10 } }]

[[policies]]
name = "big-delete"
effect = "refuse"
priority = 30
conditions = [{ action = "files.delete" }, { param_max = { field = "size", max = 5000 } }]
)",
       {{"no-agent-delete", std::nullopt, 7,
         "whenever it applies, policy 'files' (priority 10) applies too and is tried first"}}},
      {"a policy that never applies is not also reported as never deciding",
       R"([[policies]]
name = "broken-window"
effect = "permit"
priority = 1
conditions = [{ time_window = "25:00-26:00" }]

[[policies]]
name = "same-window"
effect = "refuse"
conditions = [{ time_window = "25:00-26:00" }, { action = "x" }]
)",
       {{"broken-window", "time_window", 5, "the start is not"},
        {"same-window", "time_window", 10, "the start is not"}}},
      {"array-of-tables conditions and the policy alias",
       R"([[policy]]
name = "tables"
effect = "permit"

[[policy.conditions]]
action = "files.read"

[[policy.conditions]]
time_window = "9-17"
)",
       {{"tables", "time_window", 9, "malformed time window '9-17'"}}},
  };
  return kCases;
}

TEST(PolicyCheckTest, TomlDocuments) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_problems(check_policy_toml(c.toml), c.problems);
  }
}

// The same documents as value trees without positions (as the Python layer
// builds them): the same problems, without lines.
TEST(PolicyCheckTest, ValueTreesGiveTheSameProblemsWithoutLines) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto tree = policy_tree_from_toml(c.toml);
    ASSERT_TRUE(tree.has_value()) << tree.error().text;
    strip_positions(*tree);
    std::vector<PolicyProblem> expected = check_policy_toml(c.toml);
    for (PolicyProblem& p : expected) p.line.reset();
    EXPECT_EQ(check_policy_value(*tree), expected) << "got:" << show(check_policy_value(*tree));
  }
}

TEST(PolicyCheckTest, JsonDocumentsHaveLines) {
  const std::string document = R"(
  {"policies": [
    {"name": "night", "effect": "refuse",
     "conditions": [{"action": "files.delete"},
                    {"time_window": "22:00-06:00 Mars/Olympus"}]},
    {"name": "rest", "effect": "permit", "conditions": []}
  ]})";
  const std::vector<Expected> expected = {
      {"night", "time_window", 5, "unknown time zone 'Mars/Olympus'"}};
  expect_problems(check_policy_json(document), expected);
  expect_problems(check_policy_document(document), expected);
}

TEST(PolicyCheckTest, DocumentThatDoesNotLoadIsOneProblem) {
  const std::vector<PolicyProblem> toml = check_policy_document(
      "[[policies]]\nname = \"x\"\neffect = \"permit\"\npriorty = 5\nconditions = []\n");
  ASSERT_EQ(toml.size(), 1u) << show(toml);
  EXPECT_EQ(toml[0].policy, std::nullopt);
  EXPECT_EQ(toml[0].condition, std::nullopt);
  EXPECT_EQ(toml[0].line, std::nullopt);
  EXPECT_THAT(toml[0].message,
              StartsWith("TOML parse error at line 4, column 11: unknown field `priorty`"));

  const std::vector<PolicyProblem> json = check_policy_document(R"({"policies": [{"name": "x"}]})");
  ASSERT_EQ(json.size(), 1u) << show(json);
  EXPECT_EQ(json[0].policy, std::nullopt);
  EXPECT_THAT(json[0].message, StartsWith("missing field `effect` at line 1"));

  const std::vector<PolicyProblem> tree = check_policy_value(json::Value(json::Array{}));
  ASSERT_EQ(tree.size(), 1u) << show(tree);
  EXPECT_EQ(tree[0].message, "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace ambrel
