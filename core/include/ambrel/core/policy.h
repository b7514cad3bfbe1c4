// The policy language: PolicySet, Policy, Effect, Condition; its three
// loaders (TOML document, JSON text, neutral value tree) over one strict
// schema reader; and the compiled set the policy evaluator works on.
//
// Schema rules (all loaders): unknown keys are errors ("unknown field `x`,
// expected ..."), unknown condition variants too ("unknown variant `x`,
// expected one of ..."), as are missing required keys ("missing field `x`"),
// keys given twice ("duplicate field `x`") and values of the wrong type
// ("invalid type: ..., expected ..."). Pattern, duration and time-window
// texts are stored as written and interpreted at evaluation time.
//
// Thread safety: plain values and pure functions; a CompiledPolicySet is
// immutable once built and shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrel/core/error.h"
#include "ambrel/core/json.h"
#include "ambrel/core/result.h"
#include "ambrel/core/verdict.h"

namespace ambrel {

enum class Effect : std::uint8_t { kPermit, kRefuse };
std::string_view to_string(Effect effect);  // "permit" or "refuse"

namespace cond {
struct IdentityRole { std::string role; };
struct IdentityKind { PrincipalKind kind; };
struct IdentityId { std::string id; };
struct Action { std::string pattern; };
struct ParamMax { std::string field; double max; };
struct ParamMin { std::string field; double min; };
struct ParamIn { std::string field; std::vector<std::string> values; };
struct RateLimit { std::uint32_t max; std::string window; };
struct SessionAgeMax { std::string duration; };
struct Resource { std::string pattern; };
struct TimeWindow { std::string window; };
}  // namespace cond

// Exactly one of the eleven variants, in the order of their keys:
// identity_role, identity_kind, identity_id, action, param_max, param_min,
// param_in, rate_limit, session_age_max, resource, time_window.
using Condition = std::variant<cond::IdentityRole, cond::IdentityKind, cond::IdentityId,
                               cond::Action, cond::ParamMax, cond::ParamMin, cond::ParamIn,
                               cond::RateLimit, cond::SessionAgeMax, cond::Resource,
                               cond::TimeWindow>;

// The key a condition is written under: "identity_role", ..., "time_window".
std::string_view condition_key(const Condition& condition);

struct Policy {
  static constexpr std::uint32_t kDefaultPriority = 100;

  std::string name;  // free text; need not be unique
  Effect effect = Effect::kRefuse;
  std::vector<Condition> conditions;
  std::optional<std::string> description;
  std::uint32_t priority = kDefaultPriority;
};

struct PolicySet {
  std::vector<Policy> policies;
};

// Loaders. Each returns the set or a PolicyError of kind Parse whose text is
// the reader's message: for TOML prefixed with "TOML parse error at line L,
// column C: ", for JSON suffixed with " at line L column C" when known.
[[nodiscard]] Result<PolicySet, PolicyError> policy_set_from_toml(std::string_view toml_text);
[[nodiscard]] Result<PolicySet, PolicyError> policy_set_from_json(std::string_view json_text);
[[nodiscard]] Result<PolicySet, PolicyError> policy_set_from_value(const json::Value& tree);

// The value tree policy_set_from_toml applies the schema to, every value
// carrying its line and column. Fails as that loader does on a document that
// is not TOML (or is nested too deeply).
[[nodiscard]] Result<json::Value, PolicyError> policy_tree_from_toml(std::string_view toml_text);

// ------------------------------------------------------------ compiled form

// A pattern of "action"/"resource" conditions: a trailing ".*" or "*" makes
// it a prefix match; otherwise the value must equal it. Byte-wise and
// case-sensitive.
struct Pattern {
  bool prefix = false;
  std::string text;  // the prefix or the exact value

  static Pattern compile(std::string_view pattern);
  bool matches(std::string_view value) const;
};

// Duration text: optional surrounding whitespace, digits with an optional
// leading "+", optionally one unit letter d, h, m or s. Absent when invalid:
// the condition then uses its default.
std::optional<std::uint64_t> parse_duration_secs(std::string_view text);
inline constexpr std::uint64_t kDefaultRateWindowSecs = 3600;
inline constexpr std::uint64_t kDefaultSessionAgeMaxSecs = 86400;
// The seconds a condition's duration text means: its default when invalid.
std::uint64_t rate_window_secs(const cond::RateLimit& condition);
std::uint64_t session_max_age_secs(const cond::SessionAgeMax& condition);

// A "time_window" text split and parsed once. Interpreting it (and logging
// its problems) still happens at every evaluation.
struct ParsedTimeWindow {
  enum class Problem : std::uint8_t { kNone, kMissingDash, kBadStart, kBadEnd, kUnknownZone };
  Problem problem = Problem::kNone;
  std::string text;            // the whole condition text, for log events
  std::string zone_name;       // as written (for the unknown-zone event)
  const void* zone = nullptr;  // the IANA zone (date::time_zone), or null for UTC
  std::uint32_t start_minute = 0;  // minutes after midnight
  std::uint32_t end_minute = 0;

  static ParsedTimeWindow parse(std::string_view text);
};

namespace compiled {
struct Action { Pattern pattern; };
struct Resource { Pattern pattern; };
// window_slot: where window_secs sits in the set's rate_windows, so the
// count made at record time can be looked up.
struct RateLimit { std::uint32_t max; std::uint64_t window_secs; std::size_t window_slot = 0; };
struct SessionAgeMax { std::uint64_t max_age_secs; };
struct TimeWindow { ParsedTimeWindow window; };
}  // namespace compiled

// A condition with its texts interpreted. Invalid durations have already
// become their defaults (3600 s for a window, 86400 s for a session age).
using CompiledCondition =
    std::variant<cond::IdentityRole, cond::IdentityKind, cond::IdentityId, compiled::Action,
                 cond::ParamMax, cond::ParamMin, cond::ParamIn, compiled::RateLimit,
                 compiled::SessionAgeMax, compiled::Resource, compiled::TimeWindow>;

// The key of the condition it was compiled from.
std::string_view condition_key(const CompiledCondition& condition);

struct CompiledPolicy {
  std::string name;
  PolicyName interned;  // the same name, as verdicts carry it
  Effect effect;
  std::uint32_t priority;
  std::vector<CompiledCondition> conditions;
};

struct CompiledPolicySet {
  // Sorted by priority, ascending; equal priorities keep document order.
  std::vector<CompiledPolicy> policies;
  // The distinct windows of all rate_limit conditions, in first-seen order.
  // Every evaluation records and counts them in one atomic store call.
  std::vector<std::uint64_t> rate_windows;
  // Unique for the life of the process: a reader that cached a set can tell
  // whether it is still the current one by comparing ids.
  std::uint64_t id = 0;

  // True when any condition of any policy is a rate_limit.
  bool has_rate_limit() const { return !rate_windows.empty(); }
};

// Indices into set.policies in the order evaluation tries them: ascending
// priority, document order among equal priorities.
std::vector<std::size_t> evaluation_order(const PolicySet& set);

// Sorts, interprets the condition texts and collects the rate windows.
std::shared_ptr<const CompiledPolicySet> compile(const PolicySet& set);

}  // namespace ambrel
