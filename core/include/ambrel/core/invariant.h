// Invariants: hard limits that hold whatever the policies say. The
// InvariantEvaluator (name "invariants", priority 150) refuses at the first
// invariant that does not hold, with INVARIANT_VIOLATION.
//
// Thread safety: immutable and shared.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ambrel/core/evaluator.h"

namespace ambrel {

struct Invariant {
  // Holds when the parameter is missing, not a number, or a number <= limit.
  struct ParamAtMost {
    std::string param;
    double limit;
  };
  // Holds when the session's action_count <= limit.
  struct SessionActionsAtMost {
    std::uint64_t limit;
  };

  std::variant<ParamAtMost, SessionActionsAtMost> kind;
  std::string name;
  std::string description;

  // Named `name`, described "parameter '{param}' must be at most {limit}".
  static Invariant param_at_most(std::string name, std::string param, double limit);
  // Named "max_session_actions", described "maximum {n} actions per session".
  static Invariant session_actions_at_most(std::uint64_t limit);

  bool holds(const ActionContext& context) const;
  // What the check looked at: "parameter 'amount' is 500" or "action_count 6".
  std::string figures(const ActionContext& context) const;
};

// The shortest decimal text that reads back as `value`, without a fraction
// for whole values: 1000.0 gives "1000", 2.5 gives "2.5".
std::string shortest_decimal(double value);

class InvariantEvaluator final : public Evaluator {
 public:
  static constexpr std::uint32_t kPriority = 150;

  explicit InvariantEvaluator(std::vector<Invariant> invariants) : invariants_(std::move(invariants)) {}

  std::string_view name() const override { return "invariants"; }
  std::uint32_t priority() const override { return kPriority; }
  Verdict evaluate(const ActionContext& context) const override;
  Verdict explain(const ActionContext& context, UtcTime now, Trace& trace) const override;

  const std::vector<Invariant>& invariants() const { return invariants_; }

 private:
  std::vector<Invariant> invariants_;
};

}  // namespace ambrel
