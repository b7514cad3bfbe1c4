#include "ambrel/core/policy_evaluator.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "ambrel/core/log.h"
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

// Logs the window's problem, if it has one; true when it does.
bool log_time_window_problem(const ParsedTimeWindow& window) {
  using Problem = ParsedTimeWindow::Problem;
  switch (window.problem) {
    case Problem::kNone:
      return false;
    case Problem::kMissingDash:
      AMBREL_LOG(kWarn, kTarget, "TimeWindow: malformed (missing '-'), refusing",
                 {"window", window.text});
      return true;
    case Problem::kBadStart:
      AMBREL_LOG(kWarn, kTarget, "TimeWindow: malformed start HH:MM, refusing",
                 {"window", window.text});
      return true;
    case Problem::kBadEnd:
      AMBREL_LOG(kWarn, kTarget, "TimeWindow: malformed end HH:MM, refusing",
                 {"window", window.text});
      return true;
    case Problem::kUnknownZone:
      AMBREL_LOG(kWarn, kTarget, "TimeWindow: unknown timezone, refusing",
                 {"window", window.text}, {"tz", window.zone_name});
      return true;
  }
  std::unreachable();
}

// Start and end are whole minutes; the time of day keeps its fraction, so
// 17:00:00.000 is inside 09:00-17:00 and 17:00:00.001 is not.
bool time_window_holds(const ParsedTimeWindow& window, const UtcTime& timestamp) {
  if (log_time_window_problem(window)) return false;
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

bool all_hold(const CompiledPolicy& policy, const ConditionCheck& check) {
  for (const CompiledCondition& condition : policy.conditions) {
    if (!std::visit(check, condition)) return false;
  }
  return true;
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
    std::string key;
    key.reserve(context.principal_id.size() + 1 + context.action_name.size());
    key.append(context.principal_id).append(":").append(context.action_name);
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
  for (const CompiledPolicy& policy : set.policies) {
    if (!all_hold(policy, check)) continue;
    if (policy.effect == Effect::kPermit) {
      AMBREL_LOG(kDebug, kTarget, "policy permits action", {"policy", policy.name});
      return Permit{PermitToken::make(context.evaluation_id, context.action_name, clock_now)};
    }
    AMBREL_LOG(kDebug, kTarget, "policy refuses action", {"policy", policy.name});
    return refuse("denied by policy '" + policy.name + "'", RefuseCode::kPolicyDenied);
  }

  AMBREL_LOG(kDebug, kTarget, "no matching policy (default deny)",
             {"action", context.action_name});
  return refuse("no policy permits '" + context.action_name + "' for principal '" +
                    context.principal_id + "'",
                RefuseCode::kNoPolicyMatch);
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
