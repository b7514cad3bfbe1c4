#include "ambrel/core/policy_evaluator.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "ambrel/core/explain.h"
#include "ambrel/core/invariant.h"
#include "ambrel/core/log.h"
#include "ambrel/core/policy_check.h"
#include "text_match.h"

namespace ambrel {
namespace {

constexpr std::string_view kTarget = "ambrel_core::policy";
constexpr std::string_view kEvaluatorName = "policy";
constexpr std::int64_t kSecondsPerDay = 86400;

// The thread's view of the most recently used policy set.
//
// Copying the shared pointer out of the atomic on every evaluation would make
// every thread write the same reference count (and take the atomic's internal
// lock), which is enough to stop evaluations from scaling across cores. A
// thread instead keeps its own reference and only re-reads the atomic when
// the published id differs. Set ids are unique for the life of the process,
// so an equal id always means the very same set, even when several
// evaluators share the thread. The cache keeps one set per thread alive
// until that thread evaluates something else or exits.
struct CachedSet {
  std::uint64_t id = 0;
  std::shared_ptr<const CompiledPolicySet> set;
};
thread_local CachedSet t_cached_set;

Refuse refuse(std::string reason, RefuseCode code) {
  return Refuse{std::string(kEvaluatorName), std::move(reason), code};
}

// Seconds since local (or UTC) midnight of `time`.
std::int64_t second_of_day(const ParsedTimeWindow& window, const UtcTime& time) {
  std::int64_t seconds = time.unix_seconds();
  if (window.zone != nullptr) {
    const auto* zone = static_cast<const date::time_zone*>(window.zone);
    const date::sys_seconds sys{std::chrono::seconds{seconds}};
    seconds = zone->to_local(sys).time_since_epoch().count();
  }
  const std::int64_t of_day = seconds % kSecondsPerDay;
  return of_day < 0 ? of_day + kSecondsPerDay : of_day;
}

// Start and end are whole minutes; the time of day keeps its fraction, so
// 17:00:00.000 is inside 09:00-17:00 and 17:00:00.001 is not.
// A window with a problem never holds; the problem was reported when the
// document was loaded (policy_check.h), not at every evaluation.
bool time_window_holds(const ParsedTimeWindow& window, const UtcTime& timestamp) {
  if (window.problem != ParsedTimeWindow::Problem::kNone) return false;
  const std::int64_t second = second_of_day(window, timestamp);
  const std::int64_t start = std::int64_t{window.start_minute} * 60;
  const std::int64_t end = std::int64_t{window.end_minute} * 60;
  const bool after_start = second >= start;
  const bool before_end = second < end || (second == end && timestamp.subsec_nanos() == 0);
  return start <= end ? after_start && before_end : after_start || before_end;
}

// Actions carry few parameters: walking them with an inline comparison is
// cheaper than the tree search, each step of which calls memcmp.
constexpr std::size_t kParamScanLimit = 8;

const json::Value* find_param(const Params& params, std::string_view field) {
  if (params.size() <= kParamScanLimit) {
    for (const auto& [name, value] : params) {
      if (detail::same_text(name, field)) return &value;
    }
    return nullptr;
  }
  const auto it = params.find(field);
  return it == params.end() ? nullptr : &it->second;
}

// Checks conditions of one evaluation. Holds references only; nothing here
// allocates unless a log event is emitted.
class ConditionCheck {
 public:
  // `window_counts` holds the count of each of the set's rate windows, made
  // when this evaluation was recorded.
  ConditionCheck(const ActionContext& context, std::span<const std::uint64_t> window_counts,
                 std::int64_t session_age)
      : context_(context), window_counts_(window_counts), session_age_(session_age) {}

  bool operator()(const cond::IdentityRole& c) const {
    for (const std::string& role : context_.roles) {
      if (detail::same_text(role, c.role)) return true;
    }
    return false;
  }
  bool operator()(const cond::IdentityKind& c) const {
    return context_.principal_kind == c.kind;
  }
  bool operator()(const cond::IdentityId& c) const {
    return detail::same_text(context_.principal_id, c.id);
  }
  bool operator()(const compiled::Action& c) const {
    return c.pattern.matches(context_.action_name);
  }
  bool operator()(const compiled::Resource& c) const {
    return context_.resource.has_value() && c.pattern.matches(*context_.resource);
  }
  // IEEE comparisons: a NaN parameter or bound never holds.
  bool operator()(const cond::ParamMax& c) const {
    const json::Value* value = find_param(context_.params, c.field);
    return value != nullptr && value->is_number() && value->number_as_double() <= c.max;
  }
  bool operator()(const cond::ParamMin& c) const {
    const json::Value* value = find_param(context_.params, c.field);
    return value != nullptr && value->is_number() && value->number_as_double() >= c.min;
  }
  bool operator()(const cond::ParamIn& c) const {
    const json::Value* value = find_param(context_.params, c.field);
    if (value == nullptr || value->kind() != json::Value::Kind::kString) return false;
    for (const std::string& allowed : c.values) {
      if (detail::same_text(allowed, value->as_string())) return true;
    }
    return false;
  }
  bool operator()(const compiled::SessionAgeMax& c) const {
    // Maximum ages beyond the int64 range admit every session.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto max_age = static_cast<std::int64_t>(std::min(c.max_age_secs, kMax));
    return session_age_ <= max_age;
  }
  bool operator()(const compiled::RateLimit& c) const {
    return window_counts_[c.window_slot] <= c.max;
  }
  bool operator()(const compiled::TimeWindow& c) const {
    return time_window_holds(c.window, context_.timestamp);
  }

 private:
  const ActionContext& context_;
  std::span<const std::uint64_t> window_counts_;
  std::int64_t session_age_;
};

// ------------------------------------------------------------ explaining
//
// Explaining is rare: its functions are marked cold, so that the compiler
// places them apart from evaluation's and the hot path spans fewer
// instruction-cache lines (measured from Python: a few percent per call).

// Not "quoted": with a std::string argument, lookup would also find std::quoted.
[[gnu::cold]] std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A trailing ".*" or "*" has become a prefix; the text shows which.
[[gnu::cold]] std::string pattern_text(const Pattern& pattern) {
  return (pattern.prefix ? "needs the prefix " : "needs exactly ") + single_quoted(pattern.text);
}

// "HH:MM:SS" of a second of the day.
[[gnu::cold]] std::string clock_text(std::int64_t second) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return buffer;
}

[[gnu::cold]] std::string minute_text(std::uint32_t minute) { return clock_text(std::int64_t{minute} * 60).substr(0, 5); }

// What a parameter is, as a condition sees it: "is 500", "is 'eu'", "is
// missing", "is true".
[[gnu::cold]] std::string param_text(const Params& params, std::string_view field) {
  const json::Value* value = find_param(params, field);
  const std::string name = "parameter " + single_quoted(field);
  if (value == nullptr) return name + " is missing";
  if (value->is_number()) return name + " is " + shortest_decimal(value->number_as_double());
  if (value->kind() == json::Value::Kind::kString) return name + " is " + single_quoted(value->as_string());
  return name + " is " + json::write(*value);
}

// What a condition looked at, with its figures, for explanations.
class ConditionReason {
 public:
  ConditionReason(const ActionContext& context, std::span<const std::uint64_t> window_counts,
                  std::int64_t session_age)
      : context_(context), window_counts_(window_counts), session_age_(session_age) {}

  [[gnu::cold]] std::string operator()(const cond::IdentityRole& c) const {
    std::string roles;
    for (const std::string& role : context_.roles) roles += (roles.empty() ? "" : ", ") + single_quoted(role);
    return "needs role " + single_quoted(c.role) + "; roles: " + (roles.empty() ? "none" : roles);
  }
  [[gnu::cold]] std::string operator()(const cond::IdentityKind& c) const {
    return "needs kind " + std::string(to_string(c.kind)) + "; principal kind " +
           std::string(to_string(context_.principal_kind));
  }
  [[gnu::cold]] std::string operator()(const cond::IdentityId& c) const {
    return "needs principal " + single_quoted(c.id) + "; principal " + single_quoted(context_.principal_id);
  }
  [[gnu::cold]] std::string operator()(const compiled::Action& c) const {
    return "action " + single_quoted(context_.action_name) + ", " + pattern_text(c.pattern);
  }
  [[gnu::cold]] std::string operator()(const compiled::Resource& c) const {
    const std::string resource = context_.resource ? "resource " + single_quoted(*context_.resource) : "no resource";
    return resource + ", " + pattern_text(c.pattern);
  }
  [[gnu::cold]] std::string operator()(const cond::ParamMax& c) const {
    return param_text(context_.params, c.field) + ", at most " + shortest_decimal(c.max);
  }
  [[gnu::cold]] std::string operator()(const cond::ParamMin& c) const {
    return param_text(context_.params, c.field) + ", at least " + shortest_decimal(c.min);
  }
  [[gnu::cold]] std::string operator()(const cond::ParamIn& c) const {
    std::string values;
    for (const std::string& value : c.values) values += (values.empty() ? "" : ", ") + single_quoted(value);
    return param_text(context_.params, c.field) + ", one of: " + (values.empty() ? "none" : values);
  }
  [[gnu::cold]] std::string operator()(const compiled::SessionAgeMax& c) const {
    return "session age " + std::to_string(session_age_) + " s, at most " + std::to_string(c.max_age_secs) + " s";
  }
  [[gnu::cold]] std::string operator()(const compiled::RateLimit& c) const {
    return std::to_string(window_counts_[c.window_slot]) + " counted in " + std::to_string(c.window_secs) +
           " s with this request, at most " + std::to_string(c.max);
  }
  [[gnu::cold]] std::string operator()(const compiled::TimeWindow& c) const {
    const ParsedTimeWindow& window = c.window;
    if (window.problem != ParsedTimeWindow::Problem::kNone) {
      return time_window_problem(window) + ": the condition never holds";
    }
    const std::string zone = window.zone == nullptr ? "UTC" : window.zone_name;
    return "time " + clock_text(second_of_day(window, context_.timestamp)) + " " + zone + " (" +
           context_.timestamp.to_rfc3339() + "), window " + minute_text(window.start_minute) + "-" +
           minute_text(window.end_minute);
  }

 private:
  const ActionContext& context_;
  std::span<const std::uint64_t> window_counts_;
  std::int64_t session_age_;
};

// Writes the policies tried and the conditions checked into a trace.
class TraceObserver {
 public:
  TraceObserver(Trace& trace, const ConditionReason& reason) : trace_(trace), reason_(reason) {}

  [[gnu::cold]] void condition(const CompiledPolicy& policy, const CompiledCondition& condition, bool held) {
    open(policy);
    trace_.add(ExplainStep{ExplainStep::Kind::kCondition, std::string(kEvaluatorName), policy.name,
                           std::string(condition_key(condition)), held, std::visit(reason_, condition)});
  }

  [[gnu::cold]] void policy(const CompiledPolicy& policy, bool applies) {
    open(policy);
    ExplainStep& step = trace_[policy_step_];
    step.held = applies;
    step.reason = "effect " + std::string(to_string(policy.effect)) + ", priority " +
                  std::to_string(policy.priority) +
                  (applies ? "; it decides" : policy.conditions.empty() ? "" : "; a condition does not hold");
  }

 private:
  // The policy's step comes before its conditions' steps.
  [[gnu::cold]] void open(const CompiledPolicy& policy) {
    if (open_ == &policy) return;
    open_ = &policy;
    policy_step_ = trace_.add(ExplainStep{ExplainStep::Kind::kPolicy, std::string(kEvaluatorName), policy.name,
                                          policy.name, std::nullopt, {}});
  }

  Trace& trace_;
  const ConditionReason& reason_;
  const CompiledPolicy* open_ = nullptr;
  std::size_t policy_step_ = 0;
};

// The counts record_and_count would give at `now` without recording: the
// events already there, plus this one inside every window of a second or
// more. Recording prunes what is older than the retention, so no count
// reaches further back.
[[gnu::cold]] Result<std::vector<std::uint64_t>, StoreError> counts_with_this_one(
    RateLimitStore& store, const std::string& key, std::int64_t now,
    std::span<const std::uint64_t> windows) {
  constexpr auto kRetention = static_cast<std::uint64_t>(InMemoryRateLimitStore::kRetentionSeconds);
  std::vector<std::uint64_t> counts;
  counts.reserve(windows.size());
  for (const std::uint64_t window : windows) {
    auto counted = store.count(key, now, std::min(window, kRetention));
    if (!counted) return Err(std::move(counted).error());
    counts.push_back(*counted + (window > 0 ? 1 : 0));
  }
  return counts;
}

// Walks the policies in order and returns the first whose conditions all
// hold, or null. `observe` sees each condition checked and each policy tried;
// evaluate() passes one that does nothing, explain() one that writes a trace,
// so both decide through this one loop.
template <typename Observer>
const CompiledPolicy* first_applying(const CompiledPolicySet& set, const ConditionCheck& check,
                                     Observer&& observe) {
  for (const CompiledPolicy& policy : set.policies) {
    bool all = true;
    for (const CompiledCondition& condition : policy.conditions) {
      const bool held = std::visit(check, condition);
      observe.condition(policy, condition, held);
      if (!held) {
        all = false;
        break;
      }
    }
    observe.policy(policy, all);
    if (all) return &policy;
  }
  return nullptr;
}

struct NoObserver {
  void condition(const CompiledPolicy&, const CompiledCondition&, bool) const {}
  void policy(const CompiledPolicy&, bool) const {}
};

Refuse no_match(const ActionContext& context) {
  return refuse("no policy permits '" + context.action_name + "' for principal '" +
                    context.principal_id + "'",
                RefuseCode::kNoPolicyMatch);
}

// The verdict of the deciding policy, or of none.
Verdict verdict_of(const CompiledPolicy* policy, const ActionContext& context, UtcTime now) {
  if (policy == nullptr) return no_match(context);
  if (policy->effect == Effect::kPermit) {
    return Verdict(std::in_place_type<Permit>,
                   PermitToken::make(context.evaluation_id, context.action_name, now), policy->interned);
  }
  Refuse refused = refuse("denied by policy '" + policy->name + "'", RefuseCode::kPolicyDenied);
  refused.policy = policy->interned;
  return refused;
}

std::string rate_key(const ActionContext& context) {
  std::string key;
  key.reserve(context.principal_id.size() + 1 + context.action_name.size());
  key.append(context.principal_id).append(":").append(context.action_name);
  return key;
}


}  // namespace

PolicyEvaluator::PolicyEvaluator(const PolicySet& set, std::shared_ptr<RateLimitStore> store,
                                 std::shared_ptr<const Clock> clock)
    : store_(store ? std::move(store) : std::make_shared<InMemoryRateLimitStore>()),
      clock_(clock ? std::move(clock) : system_clock()),
      current_(compile(set)),
      current_id_(current_->id) {}

const CompiledPolicySet& PolicyEvaluator::snapshot(
    std::shared_ptr<const CompiledPolicySet>& hold) const {
  // Acquire pairs with reload's release: seeing the new id implies that the
  // new set is in current_.
  const std::uint64_t id = current_id_.load(std::memory_order_acquire);
  if (t_cached_set.set != nullptr && t_cached_set.id == id) return *t_cached_set.set;
  hold = current();
  t_cached_set = {hold->id, hold};
  return *hold;
}

Verdict PolicyEvaluator::evaluate(const ActionContext& context) const {
  const UtcTime clock_now = clock_->now();
  const std::int64_t now = clock_now.unix_seconds();
  std::shared_ptr<const CompiledPolicySet> hold;
  const CompiledPolicySet& set = snapshot(hold);

  std::vector<std::uint64_t> window_counts;
  if (set.has_rate_limit()) {
    const std::string key = rate_key(context);
    // Recorded before any policy is looked at, so every evaluation counts,
    // whatever its outcome. The windows are counted in the same atomic step,
    // so racing evaluations each see exactly the records before their own.
    auto counted = store_->record_and_count(key, now, set.rate_windows);
    if (!counted) {
      AMBREL_LOG(kWarn, kTarget, "rate-limit store record failed, refusing action",
                 {"error", counted.error().to_string()}, {"key", key});
      return refuse("rate-limit backend unavailable", RefuseCode::kPolicyDenied);
    }
    window_counts = std::move(*counted);
  }

  const ConditionCheck check(context, window_counts,
                             clock_now.whole_seconds_since(context.session.started_at));
  const CompiledPolicy* decider = first_applying(set, check, NoObserver{});
  if (decider == nullptr) {
    AMBREL_LOG(kDebug, kTarget, "no matching policy (default deny)", {"action", context.action_name});
    return no_match(context);
  }
  if (decider->effect == Effect::kPermit) {
    AMBREL_LOG(kDebug, kTarget, "policy permits action", {"policy", decider->name});
  } else {
    AMBREL_LOG(kDebug, kTarget, "policy refuses action", {"policy", decider->name});
  }
  return verdict_of(decider, context, clock_now);
}

[[gnu::cold]] Verdict PolicyEvaluator::explain(const ActionContext& context, UtcTime now, Trace& trace) const {
  const std::shared_ptr<const CompiledPolicySet> set = current();
  std::vector<std::uint64_t> window_counts;
  if (set->has_rate_limit()) {
    // What evaluate() would count: the events already recorded, plus the one
    // it would record now (inside every window of at least one second).
    auto counted = counts_with_this_one(*store_, rate_key(context), now.unix_seconds(), set->rate_windows);
    if (!counted) {
      trace.add(ExplainStep{ExplainStep::Kind::kEvaluator, std::string(kEvaluatorName), std::nullopt,
                            "rate_limit_store", false,
                            "the store fails (" + counted.error().to_string() +
                                "): every action is refused"});
      return refuse("rate-limit backend unavailable", RefuseCode::kPolicyDenied);
    }
    window_counts = std::move(*counted);
  }
  const std::int64_t session_age = now.whole_seconds_since(context.session.started_at);
  const ConditionCheck check(context, window_counts, session_age);
  const ConditionReason reason(context, window_counts, session_age);
  const CompiledPolicy* decider = first_applying(*set, check,
                                                 TraceObserver{trace, reason});
  return verdict_of(decider, context, now);
}

void PolicyEvaluator::reload(const PolicySet& set) {
  std::shared_ptr<const CompiledPolicySet> compiled = compile(set);
  const std::uint64_t id = compiled->id;
  const std::size_t rules = compiled->policies.size();
  {
    std::lock_guard lock(current_mu_);
    current_ = std::move(compiled);
    current_id_.store(id, std::memory_order_release);
  }
  AMBREL_LOG(kInfo, kTarget, "policies reloaded: " + std::to_string(rules) + " rules");
}

std::shared_ptr<const CompiledPolicySet> PolicyEvaluator::current() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

}  // namespace ambrel
