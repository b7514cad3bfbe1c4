/*
 * Checks that policy documents load into the same set, or fail with the same message, whether they
 * come as TOML, as JSON text or as a value tree built from that JSON. Table rows go through
 * check_all_forms, which calls load once per form, then compares either dump of the resulting set
 * or the error text with its format-specific framing taken off by message_core. Further tests
 * cover what belongs to one format: exact line and column numbers, null, section headers, repeated
 * keys and reader errors. The last ones feed in very deep or very large documents.
 */
#include "ambrel/core/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "overloaded.h"
#include "testing/value_tree.h"

namespace ambrel {
namespace {

using testing::strip_positions;

using ::testing::AnyOf;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// ------------------------------------------------------------------ helpers

std::string dump(const Condition& condition) {
  // Visiting picks the lambda by the alternative held, so an alternative that no lambda accepts
  // stops the build here. Every lambda has to return std::string, because std::visit needs one
  // common return type. Bounds go through std::to_string, which prints a double with six decimals,
  // so a max of 100 shows as 100.000000.
  return std::visit(
      Overloaded{
          [](const cond::IdentityRole& c) { return "identity_role=" + c.role; },
          [](const cond::IdentityKind& c) { return "identity_kind=" + std::string(to_string(c.kind)); },
          [](const cond::IdentityId& c) { return "identity_id=" + c.id; },
          [](const cond::Action& c) { return "action=" + c.pattern; },
          [](const cond::ParamMax& c) { return "param_max(" + c.field + "<=" + std::to_string(c.max) + ")"; },
          [](const cond::ParamMin& c) { return "param_min(" + c.field + ">=" + std::to_string(c.min) + ")"; },
          [](const cond::ParamIn& c) {
            std::string out = "param_in(" + c.field + " in";
            for (const std::string& v : c.values) out += " " + v;
            return out + ")";
          },
          [](const cond::RateLimit& c) { return "rate_limit(" + std::to_string(c.max) + "/" + c.window + ")"; },
          [](const cond::SessionAgeMax& c) { return "session_age_max=" + c.duration; },
          [](const cond::Resource& c) { return "resource=" + c.pattern; },
          [](const cond::TimeWindow& c) { return "time_window=" + c.window; },
      },
      condition);
}

// One line per policy: name, effect, priority, description, conditions.
std::string dump(const PolicySet& set) {
  std::string out;
  for (const Policy& p : set.policies) {
    // An absent description prints as [-], while an empty one would print as []. A description
    // that is itself a single dash cannot be told from an absent one here.
    out += p.name + " " + std::string(to_string(p.effect)) + " " + std::to_string(p.priority) + " [" +
           p.description.value_or("-") + "]";
    for (const Condition& c : p.conditions) out += " " + dump(c);
    out += "\n";
  }
  return out;
}

// The route by which a test document reaches the loader. kJson and kValue share one JSON text;
// kValue parses it first and hands over the tree.
enum class Form { kToml, kJson, kValue };

std::string_view form_name(Form form) {
  switch (form) {
    case Form::kToml: return "toml";
    case Form::kJson: return "json";
    case Form::kValue: return "value";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler with the matching warning enabled can point out a new Form that is not handled.
  return "?";
}

// Takes both spellings and reads only the one that the form needs, so a caller can loop over the
// forms with the same arguments.
Result<PolicySet, PolicyError> load(Form form, std::string_view toml, std::string_view json_text) {
  switch (form) {
    case Form::kToml: return policy_set_from_toml(toml);
    case Form::kJson: return policy_set_from_json(json_text);
    case Form::kValue: {
      auto tree = json::parse(json_text);
      // A function that returns a value cannot use ASSERT_TRUE, which does a bare return. The
      // expectation records the failure, and the check after it leaves before the tree is
      // dereferenced.
      EXPECT_TRUE(tree.has_value()) << tree.error();
      if (!tree) return Err(PolicyError::parse("test document is not JSON"));
      // For kValue, message_core compares the text as it is, so a line and column left in the
      // message would make the same expected text fail for this form.
      strip_positions(*tree);
      return policy_set_from_value(*tree);
    }
  }
  return Err(PolicyError::parse("?"));
}

// Consumes `word` and then a positive decimal number from the front of `text`.
bool eat_numbered(std::string_view& text, std::string_view word) {
  // On a mismatch here the text is untouched, but a failure in the digit check below leaves the
  // word already removed. Callers therefore give up after the first false. With the word ", column
  // ", the text ", column 13: x" becomes ": x".
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // The digit count is tested first, so text[0] is not read when nothing follows the word. A
  // leading zero is refused, which rules out both 0 and 012, as places are counted from 1.
  if (digits == 0 || text[0] == '0') return false;
  text.remove_prefix(digits);
  return true;
}

// The schema message inside a loader's error, after checking that the
// loader framed it as it should (TOML prefix, JSON suffix, bare for trees).
std::string message_core(Form form, const PolicyError& error) {
  // A wrong kind is recorded without stopping, so the text is still unframed and the caller's
  // comparison also reports.
  EXPECT_EQ(error.kind, PolicyError::Kind::kParse);
  const std::string_view text = error.text;
  switch (form) {
    case Form::kToml: {
      std::string_view rest = text;
      if (eat_numbered(rest, "TOML parse error at line ") && eat_numbered(rest, ", column ") &&
          rest.starts_with(": ")) {
        return std::string(rest.substr(2));
      }
      break;
    }
    case Form::kJson: {
      // The search runs from the end because the place is a suffix, and the message before it may
      // quote document text that holds the same words.
      const std::size_t at = text.rfind(" at line ");
      // With no match, the start becomes text.size(), which gives an empty view that the next
      // check turns down. Passing npos to substr would throw instead.
      std::string_view rest = text.substr(at == std::string_view::npos ? text.size() : at);
      // Requiring rest to be empty means that the column number must end the message; anything
      // after it counts as bad framing.
      if (eat_numbered(rest, " at line ") && eat_numbered(rest, " column ") && rest.empty()) {
        return std::string(text.substr(0, at));
      }
      break;
    }
    case Form::kValue: return error.text;
  }
  // Both framed forms break out of the switch to here when their frame does not match. The marker
  // makes an equality check fail while still showing the whole text, and the TOML syntax test
  // looks for this same prefix, so the two must change together.
  return "<badly framed> " + error.text;
}

constexpr Form kForms[] = {Form::kToml, Form::kJson, Form::kValue};

// A document in its TOML and JSON spellings and what every loader must make
// of it: the dump of the set, or the schema message (error set).
struct Case {
  std::string name;
  std::string toml;
  std::string json;
  std::string set;
  // Decides which way the case goes: empty means that the document must load and give set, and
  // anything else means that it must fail with this message. The set field cannot play that part,
  // since a document with no policies rightly dumps as an empty string.
  std::string error;
};

// Runs one case through every form. The ASSERT macros return from this function only, so a failure
// skips the remaining forms of this case while the caller's loop goes on to the next case. That
// also needs the return type to stay void.
void check_all_forms(const Case& c) {
  for (const Form form : kForms) {
    // Adds the case name and form to any failure reported inside this pass, as the assertions
    // below are shared by all rows and their own line would not tell which one failed.
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(form_name(form)));
    const auto result = load(form, c.toml, c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(dump(*result), c.set);
    } else {
      ASSERT_FALSE(result.has_value()) << dump(*result);
      EXPECT_EQ(message_core(form, result.error()), c.error);
    }
  }
}

// The first policy uses each kind of condition once and sets every optional field. The second
// leaves out description and priority, so their defaults show up in the dump.
constexpr std::string_view kAllVariantsToml = R"(
[[policies]]
name = "everything"
effect = "permit"
description = "one of each"
priority = 7
conditions = [
  { identity_role = "admin" },
  { identity_kind = "agent" },
  { identity_id = "agent-7" },
  { action = "files.*" },
  { param_max = { field = "amount", max = 100 } },
  { param_min = { field = "amount", min = 0.5 } },
  { param_in = { field = "region", values = ["eu", "us"] } },
  { rate_limit = { max = 10, window = "1m" } },
  { session_age_max = "8h" },
  { resource = "db/*" },
  { time_window = "09:00-17:00 Europe/Berlin" },
]

[[policies]]
name = "deny-all"
effect = "refuse"
conditions = []
)";

// Has to stay equal in content to the TOML text above, condition by condition and in the same
// order, since a single expected dump serves both.
constexpr std::string_view kAllVariantsJson = R"({"policies": [
  {"name": "everything", "effect": "permit", "description": "one of each", "priority": 7,
   "conditions": [
     {"identity_role": "admin"},
     {"identity_kind": "agent"},
     {"identity_id": "agent-7"},
     {"action": "files.*"},
     {"param_max": {"field": "amount", "max": 100}},
     {"param_min": {"field": "amount", "min": 0.5}},
     {"param_in": {"field": "region", "values": ["eu", "us"]}},
     {"rate_limit": {"max": 10, "window": "1m"}},
     {"session_age_max": "8h"},
     {"resource": "db/*"},
     {"time_window": "09:00-17:00 Europe/Berlin"}]},
  {"name": "deny-all", "effect": "refuse", "conditions": []}]})";

// The deny-all line shows the defaults: priority 100, and no description, printed as [-]. Integer
// and fractional bounds both end up as doubles, so 100 and 0.5 appear as 100.000000 and 0.500000.
constexpr std::string_view kAllVariantsDump =
    "everything permit 7 [one of each] identity_role=admin identity_kind=agent identity_id=agent-7 "
    "action=files.* param_max(amount<=100.000000) param_min(amount>=0.500000) param_in(region in eu us) "
    "rate_limit(10/1m) session_age_max=8h resource=db/* time_window=09:00-17:00 Europe/Berlin\n"
    "deny-all refuse 100 [-]\n";

// ------------------------------------------------------------------- tests

TEST(PolicyLoad, DocumentsThatLoad) {
  // Several rows pin down that loading stores values without judging them: a rate limit of 0, an
  // empty name or pattern and a time window without a dash are all kept as written. Priorities
  // 150, 100 and 50 stay in document order, so loading does not sort. The bound -1e300 is expected
  // through std::to_string, the same call that dump makes, which saves spelling out its hundreds
  // of digits.
  const Case cases[] = {
      {"every variant, defaults", std::string(kAllVariantsToml), std::string(kAllVariantsJson),
       std::string(kAllVariantsDump), ""},
      {"empty document", "", "{}", "", ""},
      {"comments only", "# kill switch\n\n   # nothing here\n", "{}", "", ""},
      {"empty policy list", "policies = []", R"({"policies": []})", "", ""},
      {"alias policy",
       "[[policy]]\nname = \"a\"\neffect = \"permit\"\nconditions = []\n",
       R"({"policy": [{"name": "a", "effect": "permit", "conditions": []}]})", "a permit 100 [-]\n", ""},
      {"document order kept, priorities as written",
       "[[policies]]\nname = \"late\"\neffect = \"refuse\"\npriority = 150\nconditions = []\n"
       "[[policies]]\nname = \"default\"\neffect = \"permit\"\nconditions = []\n"
       "[[policies]]\nname = \"early\"\neffect = \"permit\"\npriority = 50\nconditions = []\n",
       R"({"policies": [{"name": "late", "effect": "refuse", "priority": 150, "conditions": []},
                        {"name": "default", "effect": "permit", "conditions": []},
                        {"name": "early", "effect": "permit", "priority": 50, "conditions": []}]})",
       "late refuse 150 [-]\ndefault permit 100 [-]\nearly permit 50 [-]\n", ""},
      {"two one-key conditions",
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\nconditions = [{ action = \"a\" }, { resource = \"r\" }]\n",
       R"({"policies": [{"name": "p", "effect": "permit", "conditions": [{"action": "a"}, {"resource": "r"}]}]})",
       "p permit 100 [-] action=a resource=r\n", ""},
      {"rate_limit max 0 and u32 max",
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\nconditions = [\n"
       "  { rate_limit = { max = 0, window = \"1h\" } },\n"
       "  { rate_limit = { window = \"x\", max = 4294967295 } },\n]\n",
       R"({"policies": [{"name": "p", "effect": "permit", "conditions": [
            {"rate_limit": {"max": 0, "window": "1h"}},
            {"rate_limit": {"window": "x", "max": 4294967295}}]}]})",
       "p permit 100 [-] rate_limit(0/1h) rate_limit(4294967295/x)\n", ""},
      {"texts stored as written: session age, window without dash, empty pattern",
       "[[policies]]\nname = \"\"\neffect = \"refuse\"\npriority = 0\nconditions = [\n"
       "  { session_age_max = \"3600\" },\n  { time_window = \"0900 1700\" },\n  { action = \"\" },\n]\n",
       R"({"policies": [{"name": "", "effect": "refuse", "priority": 0, "conditions": [
            {"session_age_max": "3600"}, {"time_window": "0900 1700"}, {"action": ""}]}]})",
       " refuse 0 [-] session_age_max=3600 time_window=0900 1700 action=\n", ""},
      {"negative and float bounds, empty values",
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\nconditions = [\n"
       "  { param_max = { max = -5, field = \"t\" } },\n  { param_min = { field = \"t\", min = -1e300 } },\n"
       "  { param_in = { field = \"f\", values = [] } },\n]\n",
       R"({"policies": [{"name": "p", "effect": "permit", "conditions": [
            {"param_max": {"max": -5, "field": "t"}}, {"param_min": {"field": "t", "min": -1e300}},
            {"param_in": {"field": "f", "values": []}}]}]})",
       "p permit 100 [-] param_max(t<=-5.000000) param_min(t>=" + std::to_string(-1e300) +
           ") param_in(f in)\n",
       ""},
  };
  for (const Case& c : cases) check_all_forms(c);
}

// Each row must fail with the same schema message in all three forms, so the expected texts carry
// no line or column; those are checked in the position tests further down.
TEST(PolicyLoad, SchemaViolations) {
  // The names and their order are part of the exact message, so adding or moving a policy field in
  // the loader means changing this text too.
  constexpr std::string_view kPolicyFields =
      "expected one of `name`, `effect`, `conditions`, `description`, `priority`";
  constexpr std::string_view kVariants =
      "expected one of `identity_role`, `identity_kind`, `identity_id`, `action`, `param_max`, "
      "`param_min`, `param_in`, `rate_limit`, `session_age_max`, `resource`, `time_window`";
  // Most cases are one policy named p whose conditions differ.
  auto toml_with = [](std::string_view conditions) {
    // The fragment lands after "conditions = ", so it has to be a TOML value such as an inline
    // array; section headers cannot be used through this helper.
    return "[[policies]]\nname = \"p\"\neffect = \"permit\"\nconditions = " + std::string(conditions) + "\n";
  };
  auto json_with = [](std::string_view conditions) {
    return R"({"policies": [{"name": "p", "effect": "permit", "conditions": )" + std::string(conditions) +
           "}]}";
  };
  // Leaves out the expected set, which a failing document does not have; the loop at the end fills
  // that slot when it builds a Case.
  struct ErrorCase {
    std::string name;
    std::string toml;
    std::string json;
    std::string error;
  };
  // The rows separate a wrong type from a wrong value. For a u32, the text "high" and the number
  // 1.5 are an invalid type, while -1 and 4294967296 are integers outside 0 to 4294967295 and so
  // an invalid value. Order counts as well: zeta is reported although alpha is also unknown, and
  // the policy named bad lacks both effect and conditions but only effect is named.
  const ErrorCase cases[] = {
      {"both policies and policy", "policies = []\npolicy = []\n", R"({"policies": [], "policy": []})",
       "duplicate field `policies`"},
      {"unknown top-level key", "policies = []\npolices = []\n", R"({"policies": [], "polices": []})",
       "unknown field `polices`, expected `policies` or `policy`"},
      {"policies not a list", "policies = 1", R"({"policies": 1})",
       "invalid type: integer `1`, expected a sequence"},
      {"policy not a map", "policies = [\"p\"]", R"({"policies": ["p"]})",
       "invalid type: string \"p\", expected a map"},
      {"misspelt priorty",
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\npriorty = 5\nconditions = []\n",
       R"({"policies": [{"name": "p", "effect": "permit", "priorty": 5, "conditions": []}]})",
       "unknown field `priorty`, " + std::string(kPolicyFields)},
      {"missing name", "[[policies]]\neffect = \"permit\"\nconditions = []\n",
       R"({"policies": [{"effect": "permit", "conditions": []}]})", "missing field `name`"},
      {"missing effect", "[[policies]]\nname = \"p\"\nconditions = []\n",
       R"({"policies": [{"name": "p", "conditions": []}]})", "missing field `effect`"},
      {"missing conditions", "[[policies]]\nname = \"p\"\neffect = \"permit\"\n",
       R"({"policies": [{"name": "p", "effect": "permit"}]})", "missing field `conditions`"},
      {"unknown effect", "[[policies]]\nname = \"p\"\neffect = \"allow\"\nconditions = []\n",
       R"({"policies": [{"name": "p", "effect": "allow", "conditions": []}]})",
       "unknown variant `allow`, expected `permit` or `refuse`"},
      {"effect case matters", "[[policies]]\nname = \"p\"\neffect = \"Permit\"\nconditions = []\n",
       R"({"policies": [{"name": "p", "effect": "Permit", "conditions": []}]})",
       "unknown variant `Permit`, expected `permit` or `refuse`"},
      {"name not a string", "[[policies]]\nname = 1\neffect = \"permit\"\nconditions = []\n",
       R"({"policies": [{"name": 1, "effect": "permit", "conditions": []}]})",
       "invalid type: integer `1`, expected a string"},
      {"priority as text",
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\npriority = \"high\"\nconditions = []\n",
       R"({"policies": [{"name": "p", "effect": "permit", "priority": "high", "conditions": []}]})",
       "invalid type: string \"high\", expected u32"},
      {"priority negative",
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\npriority = -1\nconditions = []\n",
       R"({"policies": [{"name": "p", "effect": "permit", "priority": -1, "conditions": []}]})",
       "invalid value: integer `-1`, expected u32"},
      {"priority above u32",
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\npriority = 4294967296\nconditions = []\n",
       R"({"policies": [{"name": "p", "effect": "permit", "priority": 4294967296, "conditions": []}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"conditions not a list", toml_with("{ action = \"a\" }"), json_with(R"({"action": "a"})"),
       "invalid type: map, expected a sequence"},
      {"unknown variant action_name", toml_with("[{ action_name = \"a\" }]"),
       json_with(R"([{"action_name": "a"}])"), "unknown variant `action_name`, " + std::string(kVariants)},
      {"two keys in one condition", toml_with("[{ action = \"a\", resource = \"r\" }]"),
       json_with(R"([{"action": "a", "resource": "r"}])"), "invalid length 2, expected map with a single key"},
      {"empty condition", toml_with("[{}]"), json_with("[{}]"),
       "invalid length 0, expected map with a single key"},
      {"bare text condition", toml_with("[\"action\"]"), json_with(R"(["action"])"),
       "invalid type: string \"action\", expected map with a single key"},
      {"unknown identity kind", toml_with("[{ identity_kind = \"robot\" }]"),
       json_with(R"([{"identity_kind": "robot"}])"),
       "unknown variant `robot`, expected one of `user`, `agent`, `service`, `scheduler`, `external`"},
      {"identity role not a text", toml_with("[{ identity_role = [\"a\"] }]"),
       json_with(R"([{"identity_role": ["a"]}])"), "invalid type: sequence, expected a string"},
      {"param_max without max", toml_with("[{ param_max = { field = \"amount\" } }]"),
       json_with(R"([{"param_max": {"field": "amount"}}])"), "missing field `max`"},
      {"param_min without field", toml_with("[{ param_min = { min = 1 } }]"),
       json_with(R"([{"param_min": {"min": 1}}])"), "missing field `field`"},
      {"param_max unknown key", toml_with("[{ param_max = { field = \"a\", maximum = 1 } }]"),
       json_with(R"([{"param_max": {"field": "a", "maximum": 1}}])"),
       "unknown field `maximum`, expected `field` or `max`"},
      {"param_max bound as text", toml_with("[{ param_max = { field = \"a\", max = \"10\" } }]"),
       json_with(R"([{"param_max": {"field": "a", "max": "10"}}])"),
       "invalid type: string \"10\", expected f64"},
      {"param_max payload not a map", toml_with("[{ param_max = 10 }]"), json_with(R"([{"param_max": 10}])"),
       "invalid type: integer `10`, expected a map"},
      {"param_in values not a list", toml_with("[{ param_in = { field = \"a\", values = \"x\" } }]"),
       json_with(R"([{"param_in": {"field": "a", "values": "x"}}])"),
       "invalid type: string \"x\", expected a sequence"},
      {"param_in value not a text", toml_with("[{ param_in = { field = \"a\", values = [\"x\", 2] } }]"),
       json_with(R"([{"param_in": {"field": "a", "values": ["x", 2]}}])"),
       "invalid type: integer `2`, expected a string"},
      {"rate_limit max -1", toml_with("[{ rate_limit = { max = -1, window = \"1m\" } }]"),
       json_with(R"([{"rate_limit": {"max": -1, "window": "1m"}}])"), "invalid value: integer `-1`, expected u32"},
      {"rate_limit max above u32", toml_with("[{ rate_limit = { max = 4294967296, window = \"1m\" } }]"),
       json_with(R"([{"rate_limit": {"max": 4294967296, "window": "1m"}}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {"rate_limit max float", toml_with("[{ rate_limit = { max = 1.5, window = \"1m\" } }]"),
       json_with(R"([{"rate_limit": {"max": 1.5, "window": "1m"}}])"),
       "invalid type: floating point `1.5`, expected u32"},
      {"rate_limit without window", toml_with("[{ rate_limit = { max = 1 } }]"),
       json_with(R"([{"rate_limit": {"max": 1}}])"), "missing field `window`"},
      {"rate_limit unknown key", toml_with("[{ rate_limit = { max = 1, window = \"1m\", burst = 2 } }]"),
       json_with(R"([{"rate_limit": {"max": 1, "window": "1m", "burst": 2}}])"),
       "unknown field `burst`, expected `max` or `window`"},
      {"session_age_max as integer", toml_with("[{ session_age_max = 3600 }]"),
       json_with(R"([{"session_age_max": 3600}])"), "invalid type: integer `3600`, expected a string"},
      {"time_window as boolean", toml_with("[{ time_window = true }]"), json_with(R"([{"time_window": true}])"),
       "invalid type: boolean `true`, expected a string"},
      {"first problem in document order wins",
       "[[policies]]\nname = \"p\"\nzeta = 1\neffect = \"permit\"\nalpha = 2\nconditions = []\n",
       R"({"policies": [{"name": "p", "zeta": 1, "effect": "permit", "alpha": 2, "conditions": []}]})",
       "unknown field `zeta`, " + std::string(kPolicyFields)},
      {"a later policy fails the whole set",
       "[[policies]]\nname = \"ok\"\neffect = \"permit\"\nconditions = []\n[[policies]]\nname = \"bad\"\n",
       R"({"policies": [{"name": "ok", "effect": "permit", "conditions": []}, {"name": "bad"}]})",
       "missing field `effect`"},
  };
  // The braces fill Case by position, so the empty fourth value is the set and the message goes
  // last. Reordering the fields of Case would silently mix up these strings.
  for (const ErrorCase& c : cases) check_all_forms({c.name, c.toml, c.json, "", c.error});
}

TEST(PolicyLoad, TomlTableForms) {
  // Conditions and payloads written as [[...]] and [...] sections load the
  // same as inline tables.
  constexpr std::string_view kSections = R"(
[[policies]]
name = "big-payment"
effect = "refuse"
priority = 10

[[policies.conditions]]
action = "payments.*"

[[policies.conditions]]
[policies.conditions.param_min]
field = "amount"
min = 1000

[[policies]]
name = "dotted"
effect = "permit"
conditions = [{ param_in.field = "region", param_in.values = ["eu"] }]
)";
  const auto set = policy_set_from_toml(kSections);
  ASSERT_TRUE(set.has_value()) << set.error().text;
  // The second [[policies.conditions]] header opens an empty element, and the
  // [policies.conditions.param_min] section then fills that latest element, which gives two
  // conditions for big-payment. In the dotted policy, param_in.field and param_in.values merge
  // under one param_in key, so the condition still counts as having a single key.
  EXPECT_EQ(dump(*set),
            "big-payment refuse 10 [-] action=payments.* param_min(amount>=1000.000000)\n"
            "dotted permit 100 [-] param_in(region in eu)\n");
}

TEST(PolicyLoad, JsonAndValueTreeOnlyForms) {
  // Null stands for an absent description (JSON null, Python None).
  const auto with_null = policy_set_from_json(
      R"({"policies": [{"name": "p", "effect": "permit", "description": null, "conditions": []}]})");
  ASSERT_TRUE(with_null.has_value()) << with_null.error().text;
  EXPECT_EQ(dump(*with_null), "p permit 100 [-]\n");

  struct ErrorCase {
    std::string_view name;
    std::string_view json;
    std::string_view message;
  };
  // Messages include the place here, because these rows go through the JSON loader alone. In the
  // null priority row, 60 characters come before the null, hence column 61. The number
  // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer holds, so
  // it arrives as floating point and is refused for its type, unlike 4294967296, which is refused
  // for its value.
  const ErrorCase cases[] = {
      {"top level a list", "[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"top level null", "null", "invalid type: null, expected a map at line 1 column 1"},
      {"null priority", R"({"policies": [{"name": "p", "effect": "permit", "priority": null, "conditions": []}]})",
       "invalid type: null, expected u32 at line 1 column 61"},
      {"policies null", R"({"policies": null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"integer beyond 64 bits", R"({"policies": [{"name": "p", "effect": "permit", "priority": 18446744073709551616, "conditions": []}]})",
       "invalid type: floating point `18446744073709551616.0`, expected u32 at line 1 column 61"},
      {"duplicate key (reader's own check)", R"({"policies": [], "policies": []})",
       "duplicate field `policies` at line 1 column 18"},
      {"syntax error (reader's own message)", R"({"policies": [)", ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = policy_set_from_json(c.json);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PolicyError::Kind::kParse);
    if (c.message.empty()) {
      EXPECT_NE(result.error().text.find(" line 1"), std::string::npos) << result.error().text;
    } else {
      EXPECT_EQ(result.error().text, c.message);
    }
  }
}

TEST(PolicyLoad, ValueTreesBuiltInMemory) {
  using json::Object;
  using json::Value;
  // Builds a document with one valid policy and puts the extra members after its name, effect and
  // conditions. Nothing here looks for equal keys, so passing a second name yields a policy that
  // holds the key twice.
  auto policy = [](Object extra) {
    Object members{{"name", Value("p")}, {"effect", Value("permit")}, {"conditions", Value(json::Array{})}};
    for (auto& member : extra) members.push_back(std::move(member));
    return Value(Object{{"policies", Value(json::Array{Value(std::move(members))})}});
  };
  // A converter may hand over non-negative integers as signed.
  const auto signed_priority = policy_set_from_value(policy({{"priority", Value(std::int64_t{5})}}));
  ASSERT_TRUE(signed_priority.has_value()) << signed_priority.error().text;
  // The tree holds a signed 64-bit 5, and the loader must accept it for an unsigned field because
  // the value itself is in range.
  EXPECT_EQ(signed_priority->policies.at(0).priority, 5u);

  // Nothing stops a hand-built tree from repeating a key.
  const auto repeated = policy_set_from_value(policy({{"name", Value("q")}}));
  ASSERT_FALSE(repeated.has_value());
  // The message is bare, without line or column, since this tree was never read from a text.
  EXPECT_EQ(repeated.error().text, "duplicate field `name`");

  const auto not_a_map = policy_set_from_value(Value("policies"));
  ASSERT_FALSE(not_a_map.has_value());
  EXPECT_EQ(not_a_map.error().text, "invalid type: string \"policies\", expected a map");
}

// Compares whole messages, framing included. For an unknown key the place is that of its value: in
// "  priorty = 5" the key starts at column 3, but column 13, where the 5 stands, is expected. A
// field that is absent has no place of its own, so the header or opening brace of the policy
// lacking it is given.
TEST(PolicyLoad, MessagesPointAtTheOffendingValue) {
  struct PositionCase {
    std::string_view name;
    Form form;
    std::string_view text;
    std::string_view message;
  };
  const PositionCase cases[] = {
      {"toml unknown field", Form::kToml,
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\n  priorty = 5\nconditions = []\n",
       "TOML parse error at line 4, column 13: unknown field `priorty`, expected one of `name`, `effect`, "
       "`conditions`, `description`, `priority`"},
      {"toml wrong type in inline table", Form::kToml,
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\nconditions = [\n"
       "  { rate_limit = { max = -1, window = \"1m\" } },\n]\n",
       "TOML parse error at line 5, column 26: invalid value: integer `-1`, expected u32"},
      {"toml alias after policies", Form::kToml,
       "policies = []\n\n[[policy]]\nname = \"p\"\n",
       "TOML parse error at line 3, column 1: duplicate field `policies`"},
      {"toml missing field", Form::kToml, "# one policy\n[[policies]]\nname = \"p\"\neffect = \"permit\"\n",
       "TOML parse error at line 2, column 1: missing field `conditions`"},
      {"toml date value", Form::kToml,
       "[[policies]]\nname = \"p\"\neffect = \"permit\"\nconditions = []\ndescription = 1979-05-27\n",
       "TOML parse error at line 5, column 15: invalid type: date or time, expected a string, number, "
       "boolean, array or table"},
      {"json unknown variant", Form::kJson,
       "{\"policies\": [\n  {\"name\": \"p\", \"effect\": \"permit\",\n   \"conditions\": [{\"action_name\": \"x\"}]}]}",
       "unknown variant `action_name`, expected one of `identity_role`, `identity_kind`, `identity_id`, "
       "`action`, `param_max`, `param_min`, `param_in`, `rate_limit`, `session_age_max`, `resource`, "
       "`time_window` at line 3 column 35"},
      {"json missing field", Form::kJson, "{\"policies\": [\n\n {\"name\": \"p\", \"conditions\": []}]}",
       "missing field `effect` at line 3 column 2"},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table holds only kToml and kJson rows. A kValue row would be read as JSON text here,
    // with no tree built first.
    const auto result = c.form == Form::kToml ? policy_set_from_toml(c.text) : policy_set_from_json(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PolicyError::Kind::kParse);
    EXPECT_EQ(result.error().text, c.message);
    // The "policy parse error: " prefix is added by to_string alone, while the text field stays
    // without it. Both are pinned because message_core parses the text field from its very first
    // character.
    EXPECT_EQ(result.error().to_string(), "policy parse error: " + std::string(c.message));
  }
}

TEST(PolicyLoad, TomlSyntaxErrorsCarryTheReadersMessage) {
  // Each document breaks the TOML syntax itself, so the message comes from the reader and its
  // wording is not pinned.
  const char* const documents[] = {
      "[[policies]]\nname = \"p\"\neffect = permit\n",      // bare word value
      "[[policies]]\nname = \"p\"\nname = \"q\"\n",         // key given twice
      "policies = [\n  { action = \"a\" \n",                // unterminated
      "x = \"\xff\"\n",                                     // not UTF-8
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    const auto result = policy_set_from_toml(document);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PolicyError::Kind::kParse);
    // Asks for a correct TOML frame with something inside it: message_core returns the marker when
    // the frame is wrong and an empty string when nothing follows the place.
    EXPECT_THAT(message_core(Form::kToml, result.error()), Not(AnyOf(IsEmpty(), StartsWith("<badly framed>"))));
  }
  const auto redefined = policy_set_from_toml("[[policies]]\nname = \"p\"\nname = \"q\"\n");
  ASSERT_FALSE(redefined.has_value());
  EXPECT_TRUE(redefined.error().text.starts_with("TOML parse error at line 3, column 8: ")) << redefined.error().text;
}

// Reserving the full length first avoids repeated reallocation, which matters because the nesting
// test below builds strings of several megabytes with it.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PolicyLoad, DeepDocumentsAreRejectedNotRecursedInto) {
  // Large enough that a reader going one call deeper per level would be expected to run out of
  // stack and end the test program, rather than return an error.
  constexpr std::size_t kDeep = 1'000'000;
  const std::string too_deep = "nesting deeper than 128 levels";
  struct DeepCase {
    std::string name;
    Form form;
    std::string text;
  };
  // The smaller rows check that depth adds up across constructs. The header row has 81 names in
  // the header and 81 in the dotted key, each below 128 but 162 together. In the row spanning
  // lines, each of the 200 steps adds ten key parts and an array, although no single line is deep.
  const DeepCase cases[] = {
      {"toml nested arrays", Form::kToml, "x = " + repeat("[", kDeep) + repeat("]", kDeep) + "\n"},
      {"toml long header", Form::kToml, "[a" + repeat(".a", kDeep) + "]\n"},
      {"toml long array-of-tables header", Form::kToml, "[[a" + repeat(".a", kDeep) + "]]\n"},
      {"toml long dotted key", Form::kToml, "a" + repeat(".a", kDeep) + " = 1\n"},
      {"toml nested inline tables", Form::kToml, "x = " + repeat("{ a = ", kDeep) + "1" + repeat(" }", kDeep) + "\n"},
      {"toml header plus dotted key", Form::kToml, "[a" + repeat(".a", 80) + "]\n" + "a" + repeat(".a", 80) + " = 1\n"},
      {"toml dotted keys across lines of an array", Form::kToml,
       "x = " + repeat("{ a.a.a.a.a.a.a.a.a.a = [\n", 200) + "1" + repeat("]}", 200) + "\n"},
      {"toml nested array-of-tables", Form::kToml,
       [] {
         std::string text;
         std::string path = "a";
         // The path grows after the header is written, so the headers run from [[a]] up to one
         // with 80 names. That is below 128, yet rejection is expected, as each name brings both
         // an array and a table inside it.
         for (int i = 0; i < 80; ++i, path += ".a") text += "[[" + path + "]]\n";
         return text;
       }()},
      {"json nested arrays", Form::kJson, "{\"policies\": " + repeat("[", kDeep) + repeat("]", kDeep) + "}"},
  };
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.form == Form::kToml ? policy_set_from_toml(c.text) : policy_set_from_json(c.text);
    ASSERT_FALSE(result.has_value());
    // The same limit text is expected from both readers, so only the framing removed by
    // message_core differs between the TOML rows and the JSON row.
    EXPECT_EQ(message_core(c.form, result.error()), too_deep);
  }
}

TEST(PolicyLoad, DotsInTextsCommentsAndValuesDoNotCountAsNesting) {
  // Holds 300 dots, well over the limit of 128, so counting dots inside a quoted text as key parts
  // would reject the document.
  const std::string dots = repeat("a.", 300) + "*";
  std::string values;
  for (int i = 0; i < 300; ++i) values += "\"v." + std::to_string(i) + "\",\n";
  // Puts brackets, braces and dots wherever they carry no structure: in comments, in a
  // single-quoted and a double-quoted text and in a multi-line text with 300 lines that look like
  // headers. Each is repeated more than 128 times, so miscounting any one of them would be enough
  // to bring up the depth error.
  std::string toml = "# " + repeat(".", 500) + "\n[[policies]]\nname = '" + dots + "' # " + repeat("[.{", 200) +
                     "\neffect = \"permit\"\ndescription = \"\"\"\n" + repeat("[[a.b]]\n", 300) + "\"\"\"\n" +
                     "conditions = [\n  { action = \"" + dots + "\" },\n" +
                     "  { param_in = { field = \"f\", values = [\n" + values + "] } },\n";
  // These 300 tables are siblings that close before the next one opens, so depth must go back down
  // after each one instead of adding up over the array.
  for (int i = 0; i < 300; ++i) toml += "  { param_max = { field = \"x." + std::to_string(i) + "\", max = 1.5 } },\n";
  // The quotes make this one key with a dot in its name, not a nested key, and the message must
  // show it whole. The policy also lacks its required fields, but the unknown key is what gets
  // reported.
  toml += "]\n[[policies]]\n\"quoted.key\" = 1\n";
  // Everything above parses; only the last key is outside the schema.
  const auto result = policy_set_from_toml(toml);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(message_core(Form::kToml, result.error()),
            "unknown field `quoted.key`, expected one of `name`, `effect`, `conditions`, `description`, "
            "`priority`");

  // Nesting up to the limit loads or fails on the schema, not on depth.
  const auto deep_but_allowed = policy_set_from_toml("x = " + repeat("[", 120) + repeat("]", 120) + "\n");
  ASSERT_FALSE(deep_but_allowed.has_value());
  // With 120 nested arrays the document stays under the limit of 128, so the complaint must be
  // about the key x. A limit set too low would show the nesting message here instead.
  EXPECT_EQ(message_core(Form::kToml, deep_but_allowed.error()), "unknown field `x`, expected `policies` or `policy`");
}

// Varies the effect, priority, action and bound with the index, so that a mix-up between policies
// would show in the one that is printed.
TEST(PolicyLoad, ThousandPoliciesLoad) {
  std::string toml;
  for (int i = 0; i < 1000; ++i) {
    toml += "[[policies]]\nname = \"policy-" + std::to_string(i) + "\"\neffect = \"" +
            (i % 2 == 0 ? "permit" : "refuse") + "\"\npriority = " + std::to_string(i % 7) +
            "\ndescription = \"generated\"\nconditions = [\n  { identity_kind = \"agent\" },\n"
            "  { action = \"files." + std::to_string(i) + ".*\" },\n"
            "  { param_max = { field = \"amount\", max = " + std::to_string(i) + ".5 } },\n"
            "  { rate_limit = { max = 10, window = \"1m\" } },\n]\n\n";
  }
  const auto set = policy_set_from_toml(toml);
  ASSERT_TRUE(set.has_value()) << set.error().text;
  // Has to be an ASSERT, because the next statement indexes element 999, which would be out of
  // range in a shorter list.
  ASSERT_EQ(set->policies.size(), 1000u);
  // Wraps the last policy in a set of its own so that dump can print it. Its values follow from
  // the index: 999 is odd, giving refuse, 999 % 7 is 5 for the priority, and the bound 999.5
  // prints with six decimals.
  EXPECT_EQ(dump(PolicySet{{set->policies[999]}}),
            "policy-999 refuse 5 [generated] identity_kind=agent action=files.999.* "
            "param_max(amount<=999.500000) rate_limit(10/1m)\n");
}

TEST(PolicyLoad, EffectTextForms) {
  // These spellings are the same ones that documents use for effect, and dump prints them, so a
  // change here would also alter the expected sets above.
  EXPECT_EQ(to_string(Effect::kPermit), "permit");
  EXPECT_EQ(to_string(Effect::kRefuse), "refuse");
}

}  // namespace
}  // namespace ambrel
