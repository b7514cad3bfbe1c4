// Explanations: what a gate would decide for a context and every step that
// led there, without deciding for real. Gate::explain runs the chain through
// each evaluator's explain(), which decides as evaluate() does but records no
// rate-limit event, publishes, signs, audits and logs nothing, and adds one
// step per evaluator, policy, condition, detector and invariant it looks at,
// in the order it looks at them.
//
// Thread safety: plain values; a Trace is filled by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/verdict.h"

namespace ambrel {

struct ExplainStep {
  // Gate steps are the chain's own checks (the session, the token, the
  // broadcast, observe-only); the others name what was looked at.
  enum class Kind : std::uint8_t { kGate, kEvaluator, kPolicy, kCondition, kDetector, kInvariant };

  Kind kind = Kind::kGate;
  std::string evaluator;              // the evaluator looking; "gate" for gate steps
  std::optional<std::string> policy;  // the policy, for policy and condition steps
  // Gate: "session", "token", "broadcast" or "observe_only"; evaluator: its
  // name; policy: its name; condition: its key; detector and invariant: theirs.
  std::string name;
  // Whether it held: a condition or invariant held, a policy applied, an
  // evaluator permitted, a detector saw no drift. Absent for gate steps that
  // only tell what would happen.
  std::optional<bool> held;
  std::string reason;  // what was seen, with its figures

  friend bool operator==(const ExplainStep&, const ExplainStep&) = default;
};

// "gate", "evaluator", "policy", "condition", "detector" or "invariant".
std::string_view to_string(ExplainStep::Kind kind);

// The steps of one explanation, in order.
class Trace {
 public:
  // Appends a step and returns its index, so that a step opened before its
  // inner steps (an evaluator's) can be completed after them.
  std::size_t add(ExplainStep step);
  ExplainStep& operator[](std::size_t index) { return steps_[index]; }
  const std::vector<ExplainStep>& steps() const { return steps_; }
  std::vector<ExplainStep> take() { return std::move(steps_); }

 private:
  std::vector<ExplainStep> steps_;
};

struct Explanation {
  // What evaluate() would return. A Permit's token is fresh and never
  // signed: it proves nothing.
  Verdict verdict;
  std::vector<ExplainStep> steps;

  // The verdict's line, then one indented line per step:
  //   refuse [NO_POLICY_MATCH] policy: no policy permits 'web.fetch' ...
  //     evaluator policy: refuses: [NO_POLICY_MATCH] ...
  //       policy 'fetch' (priority 100): does not apply
  //         condition rate_limit: not held: 4 counted in 60 s, at most 3
  std::string to_string() const;
};

// "permit", "refuse ..." or "invalidate ...": the verdict's one-line text.
std::string verdict_text(const Verdict& verdict);

}  // namespace ambrel
