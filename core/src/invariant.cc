#include "ambrel/core/invariant.h"

#include <charconv>
#include <cmath>

#include "ambrel/core/explain.h"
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

[[gnu::cold]] std::string Invariant::figures(const ActionContext& context) const {
  if (const auto* session = std::get_if<SessionActionsAtMost>(&kind)) {
    return "action_count " + std::to_string(context.session.action_count) + ", at most " +
           std::to_string(session->limit);
  }
  const auto& param = std::get<ParamAtMost>(kind);
  const std::string name = "parameter '" + param.param + "'";
  const auto it = context.params.find(param.param);
  if (it == context.params.end()) return name + " is missing, which passes";
  if (!it->second.is_number()) return name + " is not a number, which passes";
  return name + " is " + shortest_decimal(it->second.number_as_double()) + ", at most " +
         shortest_decimal(param.limit);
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

namespace {

Refuse violated(std::string_view evaluator, const Invariant& invariant) {
  return Refuse{std::string(evaluator), "invariant '" + invariant.name + "' violated: " + invariant.description,
                RefuseCode::kInvariantViolation};
}

}  // namespace

Verdict InvariantEvaluator::evaluate(const ActionContext& context) const {
  for (const Invariant& invariant : invariants_) {
    if (invariant.holds(context)) continue;
    AMBREL_LOG(kError, kTarget, "invariant violation", {"invariant", invariant.name},
               {"description", invariant.description});
    return violated(name(), invariant);
  }
  return Verdict(std::in_place_type<Permit>, PermitToken::make(context.evaluation_id, context.action_name));
}

[[gnu::cold]] Verdict InvariantEvaluator::explain(const ActionContext& context, UtcTime now, Trace& trace) const {
  for (const Invariant& invariant : invariants_) {
    const bool held = invariant.holds(context);
    trace.add(ExplainStep{ExplainStep::Kind::kInvariant, std::string(name()), std::nullopt, invariant.name, held,
                          invariant.figures(context)});
    if (!held) return violated(name(), invariant);
  }
  return Verdict(std::in_place_type<Permit>, PermitToken::make(context.evaluation_id, context.action_name, now));
}

}  // namespace ambrel
