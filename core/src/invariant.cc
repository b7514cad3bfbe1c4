#include "ambrel/core/invariant.h"

#include <charconv>
#include <cmath>

#include "ambrel/core/log.h"

namespace ambrel {
namespace {

constexpr std::string_view kTarget = "ambrel_core::invariant";

// Between these magnitudes plain positional notation stays readable (the
// same bounds JavaScript uses); outside them the exponent form is shorter.
constexpr double kMinPositional = 1e-7;
constexpr double kMaxPositional = 1e21;

bool holds_kind(const Invariant::ParamAtMost& kind, const ActionContext& context) {
  const auto it = context.params.find(kind.param);
  if (it == context.params.end() || !it->second.is_number()) return true;
  // `<=` is false for NaN, so a NaN value breaks the limit.
  return it->second.number_as_double() <= kind.limit;
}

bool holds_kind(const Invariant::SessionActionsAtMost& kind, const ActionContext& context) {
  return context.session.action_count <= kind.limit;
}

}  // namespace

Invariant Invariant::param_at_most(std::string name, std::string param, double limit) {
  std::string description = "parameter '" + param + "' must be at most " + shortest_decimal(limit);
  return Invariant{ParamAtMost{std::move(param), limit}, std::move(name), std::move(description)};
}

Invariant Invariant::session_actions_at_most(std::uint64_t limit) {
  return Invariant{SessionActionsAtMost{limit}, "max_session_actions",
                   "maximum " + std::to_string(limit) + " actions per session"};
}

bool Invariant::holds(const ActionContext& context) const {
  return std::visit([&](const auto& k) { return holds_kind(k, context); }, kind);
}

std::string shortest_decimal(double value) {
  // Large enough for any shortest form in either notation within the bounds.
  char buffer[64];
  const double magnitude = std::fabs(value);
  const bool positional = value == 0 || (magnitude >= kMinPositional && magnitude < kMaxPositional);
  // nan, inf and -inf come out as to_chars spells them in either branch.
  const auto result = positional ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                                 : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

Verdict InvariantEvaluator::evaluate(const ActionContext& context) const {
  for (const Invariant& invariant : invariants_) {
    if (invariant.holds(context)) continue;
    AMBREL_LOG(kError, kTarget, "invariant violation", {"invariant", invariant.name},
               {"description", invariant.description});
    return Refuse{std::string(name()), "invariant '" + invariant.name + "' violated: " + invariant.description,
                  RefuseCode::kInvariantViolation};
  }
  return Permit{PermitToken::make(context.evaluation_id, context.action_name)};
}

}  // namespace ambrel
