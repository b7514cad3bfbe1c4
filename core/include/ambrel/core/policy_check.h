// The policy checker: finds what the loader accepts but evaluation treats as
// invalid or dead. The loader stores pattern, duration and time-window texts
// as written, so a misspelt time zone makes a condition never hold, an
// invalid duration silently becomes its default, a NaN limit never compares
// true, and a policy behind one that always decides first never decides.
//
// Reported:
// - time windows that are malformed, name an unknown time zone or start and
//   end at the same minute (evaluation then refuses or nearly never holds);
// - invalid durations (the condition uses its default instead), rate-limit
//   windows of 0 seconds (they count nothing) or longer than the stores'
//   24 h of history;
// - limits that are NaN or infinite, rate limits with max 0, param_in with no
//   values, "*" anywhere but at the end of a pattern (it is literal there);
// - pairs of conditions of one policy that can never hold together;
// - policies that never decide: whenever their conditions hold, those of a
//   policy tried before them hold too (a catch-all above all, but also an
//   "action" = "files.*" above a "files.read" with more conditions).
//
// Every text is interpreted by the functions evaluation uses
// (parse_duration_secs, ParsedTimeWindow::parse, Pattern, evaluation_order),
// so the checker and the evaluator cannot disagree. A problem is always a
// real one: a document whose every policy can decide and whose every
// condition means what it says yields none.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/json.h"
#include "ambrel/core/policy.h"

namespace ambrel {

struct PolicyProblem {
  std::optional<std::string> policy;     // the policy's name; absent for the whole document
  std::optional<std::string> condition;  // the key of the condition at fault ("time_window")
  std::optional<std::uint32_t> line;     // 1-based line in the document text, when known
  std::string message;

  friend bool operator==(const PolicyProblem&, const PolicyProblem&) = default;
};

// Problems of a loaded set. `tree` is the value tree it was read from; its
// positions, when it has them, give the lines.
std::vector<PolicyProblem> check_policy_set(const PolicySet& set, const json::Value& tree);

// A document that does not load gives one problem: the loader's message,
// with no policy, condition or line.
std::vector<PolicyProblem> check_policy_toml(std::string_view toml_text);
std::vector<PolicyProblem> check_policy_json(std::string_view json_text);
std::vector<PolicyProblem> check_policy_value(const json::Value& tree);

// What is wrong with a time window that has a problem ("unknown time zone
// 'Europe/Berln'"); empty when it has none.
std::string time_window_problem(const ParsedTimeWindow& window);

// "line 7: policy 'night', condition 'time_window': unknown time zone ...":
// the parts that are known, then the message.
std::string to_string(const PolicyProblem& problem);

// Logs each problem once, as the WARN event "policy problem: {text}"
// (target "ambrel_core::policy"; fields `policy`, `condition`, `line`,
// `problem`: the message), for gates that load a document with problems.
void log_policy_problems(const std::vector<PolicyProblem>& problems);

// JSON when the first character other than JSON white space is "{" (no TOML
// document starts so), TOML otherwise.
std::vector<PolicyProblem> check_policy_document(std::string_view text);

}  // namespace ambrel
