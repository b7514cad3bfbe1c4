// The Evaluator interface: one link of the gate's chain, consulted with an
// ActionContext for a Verdict.
//
// Thread safety: implementations are shared and must allow concurrent
// evaluate() and explain() calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "ambrel/core/action_context.h"
#include "ambrel/core/time.h"
#include "ambrel/core/verdict.h"

namespace ambrel {

class Trace;  // explain.h

// One link of the gate's chain. Shared; evaluate() may run concurrently.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  Evaluator() = default;
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // A fixed name: used in logs, Refuse verdicts and audit entries.
  virtual std::string_view name() const = 0;
  // Never fails: every problem becomes a verdict.
  virtual Verdict evaluate(const ActionContext& context) const = 0;
  // Fixed; lower runs earlier.
  virtual std::uint32_t priority() const = 0;
  // What evaluate() would decide if `now` were the time, with every
  // condition, detector or invariant it looks at added to `trace`. Changes
  // nothing and logs nothing: no rate-limit event is recorded.
  virtual Verdict explain(const ActionContext& context, UtcTime now, Trace& trace) const = 0;
};

}  // namespace ambrel
