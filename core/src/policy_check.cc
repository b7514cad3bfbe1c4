#include "ambrel/core/policy_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>
#include <variant>

#include "ambrel/core/log.h"
#include "ambrel/core/rate_limit.h"
#include "overloaded.h"

namespace ambrel {
namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The shortest text that reads back as `value`: 10, 0.5, inf, nan.
std::string number_text(double value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc{} ? std::string(buffer, end) : "?";
}

// --------------------------------------------------------------- lines

std::optional<std::uint32_t> line_of(const json::Value* value) {
  if (value == nullptr || !value->pos.known()) return std::nullopt;
  return value->pos.line;
}

const json::Value* item(const json::Value* list, std::size_t index) {
  if (list == nullptr || list->kind() != json::Value::Kind::kArray) return nullptr;
  const json::Array& items = list->as_array();
  return index < items.size() ? &items[index] : nullptr;
}

// Lines of the policies and conditions in the tree a set was read from. The
// reader keeps document order, so the i-th policy of the set is the i-th item
// of the tree's list, and likewise for conditions.
class SourceLines {
 public:
  explicit SourceLines(const json::Value& tree) {
    list_ = tree.find("policies");
    if (list_ == nullptr) list_ = tree.find("policy");
  }

  std::optional<std::uint32_t> policy(std::size_t index) const {
    return line_of(item(list_, index));
  }

  // The line of the condition's payload: in an array-of-tables entry it sits
  // below the entry's header.
  std::optional<std::uint32_t> condition(std::size_t policy, std::size_t index) const {
    const json::Value* entry = item(list_, policy);
    const json::Value* list = entry == nullptr ? nullptr : entry->find("conditions");
    const json::Value* condition = item(list, index);
    if (condition == nullptr) return std::nullopt;
    if (condition->kind() == json::Value::Kind::kObject && condition->as_object().size() == 1) {
      if (const auto line = line_of(&condition->as_object().front().second)) return line;
    }
    return line_of(condition);
  }

 private:
  const json::Value* list_ = nullptr;
};

// ------------------------------------------------------------ patterns

bool matches_everything(const Pattern& p) { return p.prefix && p.text.empty(); }

// Some value matches both.
bool overlap(const Pattern& p, const Pattern& q) {
  if (!p.prefix) return q.matches(p.text);
  if (!q.prefix) return p.matches(q.text);
  return p.matches(q.text) || q.matches(p.text);
}

// Every value `inner` matches, `outer` matches too.
bool within(const Pattern& inner, const Pattern& outer) {
  if (outer.prefix) return outer.matches(inner.text);
  return !inner.prefix && inner.text == outer.text;
}

std::optional<std::string> pattern_problem(std::string_view pattern) {
  if (Pattern::compile(pattern).text.find('*') == std::string::npos) return std::nullopt;
  return "'*' is a wildcard only at the end of a pattern: " + quoted(pattern) +
         " matches a literal '*'";
}

// ------------------------------------------------------------ durations

std::optional<std::string> duration_problem(std::string_view text, std::uint64_t fallback) {
  if (parse_duration_secs(text)) return std::nullopt;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const bool negative = first != std::string_view::npos && text[first] == '-';
  return (negative ? "negative duration " + quoted(text) + ": durations cannot be negative"
                   : "invalid duration " + quoted(text) +
                         " (expected digits with an optional unit s, m, h or d)") +
         "; the default of " + std::to_string(fallback) + " seconds is used instead";
}

// ---------------------------------------------------------- one condition

// What is wrong with one condition on its own. `never_holds` is set when the
// condition can hold for no action at all.
class ConditionProblems {
 public:
  explicit ConditionProblems(bool& never_holds) : never_holds_(never_holds) {}

  std::vector<std::string> operator()(const cond::TimeWindow& c) const {
    const ParsedTimeWindow window = ParsedTimeWindow::parse(c.window);
    if (window.problem != ParsedTimeWindow::Problem::kNone) {
      return {never(time_window_problem(window) + "; the condition never holds")};
    }
    if (window.start_minute == window.end_minute) {
      return {"time window " + quoted(c.window) +
              " starts and ends at the same minute: it holds only at that minute's first instant"};
    }
    return {};
  }
  std::vector<std::string> operator()(const cond::RateLimit& c) const {
    std::vector<std::string> out;
    if (auto problem = duration_problem(c.window, kDefaultRateWindowSecs)) {
      out.push_back(std::move(*problem));
    }
    const std::uint64_t window = rate_window_secs(c);
    constexpr auto kRetention =
        static_cast<std::uint64_t>(InMemoryRateLimitStore::kRetentionSeconds);
    if (window == 0) {
      out.push_back("a window of 0 seconds counts nothing: the limit never applies");
    } else if (c.max == 0) {
      out.push_back(never(
          "max 0 never holds: the evaluation being decided is counted first, so the count is at "
          "least 1"));
    }
    if (window > kRetention) {
      out.push_back("a window of " + std::to_string(window) + " seconds is longer than the " +
                    std::to_string(kRetention) +
                    " seconds of history the rate-limit stores keep: only the last " +
                    std::to_string(kRetention) + " seconds are counted");
    }
    return out;
  }
  std::vector<std::string> operator()(const cond::SessionAgeMax& c) const {
    return optional_list(duration_problem(c.duration, kDefaultSessionAgeMaxSecs));
  }
  std::vector<std::string> operator()(const cond::ParamMax& c) const {
    return limit_problem(c.field, c.max, +1);
  }
  std::vector<std::string> operator()(const cond::ParamMin& c) const {
    return limit_problem(c.field, c.min, -1);
  }
  std::vector<std::string> operator()(const cond::ParamIn& c) const {
    if (!c.values.empty()) return {};
    return {never("no values are listed for " + quoted(c.field) + ": the condition never holds")};
  }
  std::vector<std::string> operator()(const cond::Action& c) const {
    return optional_list(pattern_problem(c.pattern));
  }
  std::vector<std::string> operator()(const cond::Resource& c) const {
    return optional_list(pattern_problem(c.pattern));
  }
  // Identities are plain texts: nothing can be wrong with one alone.
  std::vector<std::string> operator()(const auto&) const { return {}; }

 private:
  std::string never(std::string message) const {
    never_holds_ = true;
    return message;
  }

  static std::vector<std::string> optional_list(std::optional<std::string> message) {
    if (!message) return {};
    return {std::move(*message)};
  }

  // `direction` is +1 for an upper bound, -1 for a lower one.
  std::vector<std::string> limit_problem(const std::string& field, double limit,
                                         int direction) const {
    const std::string prefix = "the limit of " + quoted(field) + " is ";
    if (std::isnan(limit)) {
      return {never(prefix + "NaN: no number compares with it, so the condition never holds")};
    }
    if (std::isinf(limit)) {
      const bool unbounded = (limit > 0) == (direction > 0);
      return {prefix + number_text(limit) +
              (unbounded ? ": it bounds nothing (every number passes)"
                         : ": no finite number passes")};
    }
    return {};
  }

  bool& never_holds_;
};

// ----------------------------------------------------- pairs of conditions

std::string list_text(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + quoted(values[i]);
  return out + "]";
}

bool share_a_value(const cond::ParamIn& a, const cond::ParamIn& b) {
  return std::ranges::any_of(a.values, [&](const std::string& v) {
    return std::ranges::find(b.values, v) != b.values.end();
  });
}

std::optional<std::string> bounds_conflict(const cond::ParamMin& min, const cond::ParamMax& max) {
  if (min.field != max.field || !(min.min > max.max)) return std::nullopt;
  return quoted(min.field) + " cannot be at least " + number_text(min.min) + " and at most " +
         number_text(max.max);
}

std::optional<std::string> type_conflict(const cond::ParamIn& text, const std::string& field,
                                         std::string_view numeric_key) {
  if (text.field != field) return std::nullopt;
  return quoted(field) + " cannot be both a text (param_in) and a number (" +
         std::string(numeric_key) + ")";
}

// Why conditions `a` and `b` of one policy can never hold at once, if so.
std::optional<std::string> conflict(const Condition& a, const Condition& b) {
  using Reason = std::optional<std::string>;
  return std::visit(
      Overloaded{
          [](const cond::IdentityKind& x, const cond::IdentityKind& y) -> Reason {
            if (x.kind == y.kind) return std::nullopt;
            return "the principal cannot be of both kinds " + quoted(to_string(x.kind)) +
                   " and " + quoted(to_string(y.kind));
          },
          [](const cond::IdentityId& x, const cond::IdentityId& y) -> Reason {
            if (x.id == y.id) return std::nullopt;
            return "the principal id cannot be both " + quoted(x.id) + " and " + quoted(y.id);
          },
          [](const cond::Action& x, const cond::Action& y) -> Reason {
            if (overlap(Pattern::compile(x.pattern), Pattern::compile(y.pattern))) {
              return std::nullopt;
            }
            return "no action name matches both " + quoted(x.pattern) + " and " + quoted(y.pattern);
          },
          [](const cond::Resource& x, const cond::Resource& y) -> Reason {
            if (overlap(Pattern::compile(x.pattern), Pattern::compile(y.pattern))) {
              return std::nullopt;
            }
            return "no resource matches both " + quoted(x.pattern) + " and " + quoted(y.pattern);
          },
          [](const cond::ParamMin& x, const cond::ParamMax& y) { return bounds_conflict(x, y); },
          [](const cond::ParamMax& x, const cond::ParamMin& y) { return bounds_conflict(y, x); },
          [](const cond::ParamIn& x, const cond::ParamIn& y) -> Reason {
            if (x.field != y.field || x.values.empty() || y.values.empty() || share_a_value(x, y)) {
              return std::nullopt;  // an empty list is reported on its own
            }
            return quoted(x.field) + " cannot be in both " + list_text(x.values) + " and " +
                   list_text(y.values);
          },
          [](const cond::ParamIn& x, const cond::ParamMax& y) {
            return type_conflict(x, y.field, "param_max");
          },
          [](const cond::ParamIn& x, const cond::ParamMin& y) {
            return type_conflict(x, y.field, "param_min");
          },
          [](const cond::ParamMax& x, const cond::ParamIn& y) {
            return type_conflict(y, x.field, "param_max");
          },
          [](const cond::ParamMin& x, const cond::ParamIn& y) {
            return type_conflict(y, x.field, "param_min");
          },
          [](const auto&, const auto&) -> Reason { return std::nullopt; },
      },
      a, b);
}

// ------------------------------------------------------------- shadowing

bool always_holds(const Condition& c) {
  const auto* action = std::get_if<cond::Action>(&c);
  return action != nullptr && matches_everything(Pattern::compile(action->pattern));
}

bool subset(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return std::ranges::all_of(inner, [&](const std::string& v) {
    return std::ranges::find(outer, v) != outer.end();
  });
}

// Whenever `b` holds, `a` holds too, for the same action and clock reading.
// A rate limit is never implied: its count changes between the checks.
bool implies(const Condition& b, const Condition& a) {
  if (always_holds(a)) return true;
  return std::visit(
      Overloaded{
          [](const cond::IdentityRole& y, const cond::IdentityRole& x) { return y.role == x.role; },
          [](const cond::IdentityKind& y, const cond::IdentityKind& x) { return y.kind == x.kind; },
          [](const cond::IdentityId& y, const cond::IdentityId& x) { return y.id == x.id; },
          [](const cond::Action& y, const cond::Action& x) {
            return within(Pattern::compile(y.pattern), Pattern::compile(x.pattern));
          },
          [](const cond::Resource& y, const cond::Resource& x) {
            return within(Pattern::compile(y.pattern), Pattern::compile(x.pattern));
          },
          [](const cond::ParamMax& y, const cond::ParamMax& x) {
            return y.field == x.field && y.max <= x.max;
          },
          [](const cond::ParamMin& y, const cond::ParamMin& x) {
            return y.field == x.field && y.min >= x.min;
          },
          [](const cond::ParamIn& y, const cond::ParamIn& x) {
            return y.field == x.field && subset(y.values, x.values);
          },
          [](const cond::SessionAgeMax& y, const cond::SessionAgeMax& x) {
            return session_max_age_secs(y) <= session_max_age_secs(x);
          },
          [](const cond::TimeWindow& y, const cond::TimeWindow& x) { return y.window == x.window; },
          [](const auto&, const auto&) { return false; },
      },
      b, a);
}

// Whenever every condition of `later` holds, every condition of `earlier`
// holds too.
bool covers(const Policy& earlier, const Policy& later) {
  return std::ranges::all_of(earlier.conditions, [&](const Condition& a) {
    return std::ranges::any_of(later.conditions, [&](const Condition& b) { return implies(b, a); });
  });
}

std::string unreachable_message(const Policy& earlier, const Policy& later) {
  const bool catch_all = std::ranges::all_of(earlier.conditions, always_holds);
  std::string order = "priority " + std::to_string(earlier.priority);
  if (earlier.priority == later.priority) order += ", the same but earlier in the document";
  return "never decides: " +
         std::string(catch_all ? "policy " + quoted(earlier.name) + " (" + order +
                                     ") holds for every action and is tried first"
                               : "whenever it applies, policy " + quoted(earlier.name) + " (" +
                                     order + ") applies too and is tried first");
}

// ----------------------------------------------------------------- checker

class Checker {
 public:
  Checker(const PolicySet& set, const json::Value& tree) : set_(set), lines_(tree) {}

  std::vector<PolicyProblem> run() {
    const std::size_t n = set_.policies.size();
    std::vector<std::vector<PolicyProblem>> found(n);
    std::vector<bool> can_hold(n);
    for (std::size_t i = 0; i < n; ++i) can_hold[i] = check_conditions(i, found[i]);
    check_reachable(can_hold, found);
    std::vector<PolicyProblem> out;
    for (auto& problems : found) std::ranges::move(problems, std::back_inserter(out));
    return out;
  }

 private:
  // Reports the problems of policy `index`'s conditions, alone and in pairs.
  // True when the policy can apply to some action.
  bool check_conditions(std::size_t index, std::vector<PolicyProblem>& out) const {
    const Policy& policy = set_.policies[index];
    bool can_hold = true;
    for (std::size_t j = 0; j < policy.conditions.size(); ++j) {
      const Condition& condition = policy.conditions[j];
      bool never_holds = false;
      for (std::string& message : std::visit(ConditionProblems(never_holds), condition)) {
        out.push_back(condition_problem(index, j, std::move(message)));
      }
      if (never_holds) can_hold = false;
      for (std::size_t i = 0; i < j; ++i) {
        if (auto reason = conflict(policy.conditions[i], condition)) {
          out.push_back(condition_problem(
              index, j,
              "never holds together with condition " + std::to_string(i + 1) + " (" +
                  std::string(condition_key(policy.conditions[i])) + "): " + *reason +
                  "; the policy never applies"));
          can_hold = false;
          break;
        }
      }
    }
    return can_hold;
  }

  // Reports every policy that can apply but never decides, because a policy
  // tried before it always applies when it does. Policies that never apply
  // are reported for their conditions and decide nothing either way.
  void check_reachable(const std::vector<bool>& can_hold,
                       std::vector<std::vector<PolicyProblem>>& found) const {
    const std::vector<std::size_t> order = evaluation_order(set_);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t later = order[k];
      if (!can_hold[later]) continue;
      for (std::size_t m = 0; m < k; ++m) {
        const std::size_t earlier = order[m];
        if (!can_hold[earlier] || !covers(set_.policies[earlier], set_.policies[later])) continue;
        found[later].push_back(PolicyProblem{
            set_.policies[later].name, std::nullopt, lines_.policy(later),
            unreachable_message(set_.policies[earlier], set_.policies[later])});
        break;
      }
    }
  }

  PolicyProblem condition_problem(std::size_t policy, std::size_t condition,
                                  std::string message) const {
    return PolicyProblem{set_.policies[policy].name,
                         std::string(condition_key(set_.policies[policy].conditions[condition])),
                         lines_.condition(policy, condition), std::move(message)};
  }

  const PolicySet& set_;
  SourceLines lines_;
};

std::vector<PolicyProblem> load_failure(const PolicyError& error) {
  return {PolicyProblem{std::nullopt, std::nullopt, std::nullopt, error.text}};
}

}  // namespace

std::string time_window_problem(const ParsedTimeWindow& window) {
  using Problem = ParsedTimeWindow::Problem;
  const std::string malformed = "malformed time window " + quoted(window.text) + ": ";
  switch (window.problem) {
    case Problem::kMissingDash:
      return malformed + "no '-' between start and end" +
             (window.text.find_first_of(" \t") == std::string::npos
                  ? ""
                  : " (the window ends at the first white space)");
    case Problem::kBadStart:
      return malformed + "the start is not a time HH:MM from 00:00 to 23:59";
    case Problem::kBadEnd:
      return malformed + "the end is not a time HH:MM from 00:00 to 23:59";
    case Problem::kUnknownZone:
      if (window.zone_name.empty()) {
        return "time window " + quoted(window.text) +
               " ends in white space, which names an empty time zone";
      }
      return "unknown time zone " + quoted(window.zone_name);
    case Problem::kNone:
      break;
  }
  return {};
}

std::string to_string(const PolicyProblem& problem) {
  std::string out;
  if (problem.line) out += "line " + std::to_string(*problem.line) + ": ";
  if (problem.policy) out += "policy " + quoted(*problem.policy);
  if (problem.policy && problem.condition) out += ", ";
  if (problem.condition) out += "condition " + quoted(*problem.condition);
  if (problem.policy || problem.condition) out += ": ";
  return out + problem.message;
}

void log_policy_problems(const std::vector<PolicyProblem>& problems) {
  for (const PolicyProblem& problem : problems) {
    AMBREL_LOG(kWarn, "ambrel_core::policy", "policy problem: " + to_string(problem),
               {"policy", problem.policy.value_or("")}, {"condition", problem.condition.value_or("")},
               {"line", problem.line ? std::to_string(*problem.line) : ""}, {"problem", problem.message});
  }
}

std::vector<PolicyProblem> check_policy_set(const PolicySet& set, const json::Value& tree) {
  return Checker(set, tree).run();
}

std::vector<PolicyProblem> check_policy_toml(std::string_view toml_text) {
  const auto set = policy_set_from_toml(toml_text);
  if (!set) return load_failure(set.error());
  // Parsed again for the positions; it loaded, so it parses.
  const auto tree = policy_tree_from_toml(toml_text);
  return check_policy_set(*set, tree ? *tree : json::Value());
}

std::vector<PolicyProblem> check_policy_json(std::string_view json_text) {
  const auto set = policy_set_from_json(json_text);
  if (!set) return load_failure(set.error());
  const auto tree = json::parse(json_text);
  return check_policy_set(*set, tree ? *tree : json::Value());
}

std::vector<PolicyProblem> check_policy_value(const json::Value& tree) {
  const auto set = policy_set_from_value(tree);
  if (!set) return load_failure(set.error());
  return check_policy_set(*set, tree);
}

std::vector<PolicyProblem> check_policy_document(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') return check_policy_json(text);
  return check_policy_toml(text);
}

}  // namespace ambrel
