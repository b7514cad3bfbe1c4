#include "ambrel/core/explain.h"

#include <utility>

#include "overloaded.h"

namespace ambrel {
namespace {

std::size_t indent_of(ExplainStep::Kind kind) {
  switch (kind) {
    case ExplainStep::Kind::kGate:
    case ExplainStep::Kind::kEvaluator:
      return 1;
    case ExplainStep::Kind::kPolicy:
    case ExplainStep::Kind::kDetector:
    case ExplainStep::Kind::kInvariant:
      return 2;
    case ExplainStep::Kind::kCondition:
      return 3;
  }
  return 1;
}

// How "held" and "not held" read for each kind of step.
std::string_view outcome_word(ExplainStep::Kind kind, bool held) {
  switch (kind) {
    case ExplainStep::Kind::kGate:
      return held ? "passes" : "stops the chain";
    case ExplainStep::Kind::kEvaluator:
      return held ? "permits" : "does not permit";
    case ExplainStep::Kind::kPolicy:
      return held ? "applies" : "does not apply";
    case ExplainStep::Kind::kCondition:
    case ExplainStep::Kind::kInvariant:
      return held ? "holds" : "does not hold";
    case ExplainStep::Kind::kDetector:
      return held ? "no drift" : "drift";
  }
  return held ? "held" : "not held";
}

std::string step_line(const ExplainStep& step) {
  std::string line(2 * indent_of(step.kind), ' ');
  line += to_string(step.kind);
  line += ' ';
  line += step.kind == ExplainStep::Kind::kPolicy ? "'" + step.name + "'" : step.name;
  if (step.held) {
    line += ": ";
    line += outcome_word(step.kind, *step.held);
  }
  if (!step.reason.empty()) {
    line += ": ";
    line += step.reason;
  }
  return line;
}

}  // namespace

std::string_view to_string(ExplainStep::Kind kind) {
  switch (kind) {
    case ExplainStep::Kind::kGate: return "gate";
    case ExplainStep::Kind::kEvaluator: return "evaluator";
    case ExplainStep::Kind::kPolicy: return "policy";
    case ExplainStep::Kind::kCondition: return "condition";
    case ExplainStep::Kind::kDetector: return "detector";
    case ExplainStep::Kind::kInvariant: return "invariant";
  }
  return "gate";
}

std::size_t Trace::add(ExplainStep step) {
  steps_.push_back(std::move(step));
  return steps_.size() - 1;
}

std::string verdict_text(const Verdict& verdict) {
  return std::visit(
      Overloaded{
          [](const Permit& permit) {
            return permit.policy ? "permit by policy '" + permit.policy.text() + "'" : std::string("permit");
          },
          [](const Refuse& refuse) { return "refuse " + refuse.to_string(); },
          [](const Invalidate& invalidate) { return invalidate.scope.to_string(); },
      },
      verdict);
}

std::string Explanation::to_string() const {
  std::string out = verdict_text(verdict);
  for (const ExplainStep& step : steps) {
    out += '\n';
    out += step_line(step);
  }
  return out;
}

}  // namespace ambrel
