// PolicyEvaluator: the first link of the gate chain (name "policy",
// priority 50). The first policy in priority order whose conditions all hold
// decides by its effect; with none, the action is refused (default deny).
//
// When the current set uses rate limits, every evaluation first records the
// principal/action pair ("{principal_id}:{action_name}") in the rate-limit
// store, then walks the policies. Store failures fail closed.
//
// Thread safety: evaluate() and reload() may run concurrently from any
// number of threads. An evaluation keeps the set it started with; a reload
// waits at most for a reader copying the shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ambrel/core/clock.h"
#include "ambrel/core/evaluator.h"
#include "ambrel/core/policy.h"
#include "ambrel/core/rate_limit.h"

namespace ambrel {

class PolicyEvaluator final : public Evaluator {
 public:
  static constexpr std::uint32_t kPriority = 50;

  // Compiles `set` (without logging). A null `store` means a new
  // InMemoryRateLimitStore owned by this evaluator.
  explicit PolicyEvaluator(const PolicySet& set,
                           std::shared_ptr<RateLimitStore> store = nullptr,
                           std::shared_ptr<const Clock> clock = system_clock());

  std::string_view name() const override { return "policy"; }
  std::uint32_t priority() const override { return kPriority; }
  Verdict evaluate(const ActionContext& context) const override;
  // Counts without recording: the counts shown include the event evaluate()
  // would record at `now`.
  Verdict explain(const ActionContext& context, UtcTime now, Trace& trace) const override;

  // Compiles `set` and installs it atomically; logs "policies reloaded: {n}
  // rules". Never fails (parsing happened before, in the loader).
  void reload(const PolicySet& set);

  // The set evaluations starting now would use.
  std::shared_ptr<const CompiledPolicySet> current() const;

 private:
  // One-entry per-thread cache of the current set, so that concurrent
  // evaluations do not contend on the shared pointer's reference count.
  const CompiledPolicySet& snapshot(std::shared_ptr<const CompiledPolicySet>& hold) const;

  std::shared_ptr<RateLimitStore> store_;
  std::shared_ptr<const Clock> clock_;
  // A plain mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12's
  // atomic load releases its internal lock with relaxed order, so a reader's
  // copy of the pointer is not ordered before a reload's swap (a data race on
  // weakly ordered CPUs, reported by ThreadSanitizer). Evaluations take the
  // mutex only when current_id_ says the set changed since their last one.
  mutable std::mutex current_mu_;
  std::shared_ptr<const CompiledPolicySet> current_;  // guarded by current_mu_
  // Written under current_mu_ after current_, so seeing a new id implies that
  // current_ holds that set or a newer one.
  std::atomic<std::uint64_t> current_id_;
};

}  // namespace ambrel
