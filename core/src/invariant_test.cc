/*
 * Checks the limits an invariant can set, the text that describes them, and the evaluator that
 * turns a broken one into a refusal. Most tests walk a table of cases, each run under SCOPED_TRACE
 * so that a failure names its row. Contexts come from context_with(), which varies only the
 * parameters and the session's action count. The evaluator test also captures the log, since a
 * refusal must leave exactly one error event and a permit none.
 */
#include "ambrel/core/invariant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/log_capture.h"

namespace ambrel {
namespace {

using testing::LogCapture;

// Both ids are new on each call, so a test that compares ids has to keep the context it passed in.
ActionContext context_with(Params params, std::uint64_t action_count = 0) {
  ActionContext context;
  context.action_name = "payments.send";
  context.evaluation_id = Uuid::new_v4();
  context.params = std::move(params);
  context.session.session_id = Uuid::new_v4();
  context.session.action_count = action_count;
  return context;
}

TEST(ShortestDecimal, WritesTheShortestFormThatReadsBack) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1000.0, "1000"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-42.0, "-42"},
      {100000.0, "100000"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {123456.789, "123456.789"},
      {0.000001, "0.000001"},
      {1e-8, "1e-08"},
      {1e300, "1e+300"},
      {std::nan(""), "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shortest_decimal(c.value), c.text);
  }
}

TEST(Invariant, ConstructorsDescribeTheirLimits) {
  // The limit goes through shortest_decimal(), so 1000.0 reads as 1000 in the description.
  const Invariant param = Invariant::param_at_most("max_amount", "amount", 1000.0);
  EXPECT_EQ(param.name, "max_amount");
  EXPECT_EQ(param.description, "parameter 'amount' must be at most 1000");
  EXPECT_EQ(Invariant::param_at_most("n", "ratio", 2.5).description, "parameter 'ratio' must be at most 2.5");

  const Invariant session = Invariant::session_actions_at_most(3);
  // The name is fixed by the factory; only the limit varies.
  EXPECT_EQ(session.name, "max_session_actions");
  EXPECT_EQ(session.description, "maximum 3 actions per session");
}

// The limit itself is allowed, and a parameter that is missing or not a number passes, which is
// why the string "5000" holds. NaN breaks the limit because no comparison with it is true. The
// largest unsigned value becomes about 1.8e19 as a double; taken as signed it would be -1 and
// pass.
TEST(Invariant, ParamAtMostBreaksOnlyForANumberAboveTheLimit) {
  const Invariant invariant = Invariant::param_at_most("max_amount", "amount", 1000.0);
  const struct {
    const char* name;
    Params params;
    bool holds;
  } cases[] = {
      {"float at the limit", {{"amount", json::Value(1000.0)}}, true},
      {"float above", {{"amount", json::Value(1000.5)}}, false},
      {"unsigned at the limit", {{"amount", json::Value(std::uint64_t{1000})}}, true},
      {"unsigned above", {{"amount", json::Value(std::uint64_t{1001})}}, false},
      {"negative signed", {{"amount", json::Value(std::int64_t{-5000})}}, true},
      {"huge unsigned", {{"amount", json::Value(std::numeric_limits<std::uint64_t>::max())}}, false},
      {"missing", {{"other", json::Value(5000.0)}}, true},
      {"string holding a number", {{"amount", json::Value("5000")}}, true},
      {"null", {{"amount", json::Value()}}, true},
      {"bool", {{"amount", json::Value(true)}}, true},
      {"NaN", {{"amount", json::Value(std::nan(""))}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invariant.holds(context_with(c.params)), c.holds);
  }
}

// The invariant keeps no count of its own: it compares the number in the context, so 3 still holds
// under a limit of 3 and 4 does not.
TEST(Invariant, SessionActionsAtMostComparesTheCallersCount) {
  const Invariant invariant = Invariant::session_actions_at_most(3);
  EXPECT_TRUE(invariant.holds(context_with({}, 0)));
  EXPECT_TRUE(invariant.holds(context_with({}, 3)));
  EXPECT_FALSE(invariant.holds(context_with({}, 4)));
}

// Invariants are tried in the order given, and evaluation stops at the first that fails. With
// amount 5000 and 4 actions both are broken, yet the verdict and the log name only max_amount.
TEST(InvariantEvaluator, RefusesAtTheFirstBrokenInvariant) {
  const InvariantEvaluator evaluator({Invariant::param_at_most("max_amount", "amount", 1000.0),
                                      Invariant::session_actions_at_most(3)});
  const struct {
    const char* name;
    Params params;
    std::uint64_t action_count;
    const char* broken;  // nullptr: permitted
    const char* description;
  } cases[] = {
      {"all hold", {{"amount", json::Value(1000.0)}}, 3, nullptr, nullptr},
      {"amount above", {{"amount", json::Value(1000.5)}}, 3, "max_amount",
       "parameter 'amount' must be at most 1000"},
      {"too many actions", {}, 4, "max_session_actions", "maximum 3 actions per session"},
      {"both broken: only the first counts", {{"amount", json::Value(5000.0)}}, 4, "max_amount",
       "parameter 'amount' must be at most 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionContext context = context_with(c.params, c.action_count);
    // A new capture for each case keeps events of earlier rows out of the counts below.
    LogCapture capture;
    const Verdict verdict = evaluator.evaluate(context);
    const auto events = capture.events();

    if (c.broken == nullptr) {
      ASSERT_TRUE(is_permit(verdict));
      // The token repeats the id and action name of the context, which ties the permit to this one
      // evaluation.
      EXPECT_EQ(std::get<Permit>(verdict).token.evaluation_id, context.evaluation_id);
      EXPECT_EQ(std::get<Permit>(verdict).token.action_name, "payments.send");
      EXPECT_TRUE(events.empty());
      // broken and description are null in a permitted row, so the string built from them below
      // must not be reached.
      continue;
    }
    const std::string reason = "invariant '" + std::string(c.broken) + "' violated: " + c.description;
    EXPECT_EQ(verdict, Verdict(Refuse{"invariants", reason, RefuseCode::kInvariantViolation}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::kError);
    EXPECT_EQ(events[0].target, "ambrel_core::invariant");
    EXPECT_EQ(events[0].message, "invariant violation");
    EXPECT_EQ(events[0].field("invariant"), c.broken);
    EXPECT_EQ(events[0].field("description"), c.description);
  }
}

TEST(InvariantEvaluator, NameAndPriority) {
  // With no invariants the loop has nothing to fail on, so the last check expects a permit.
  const InvariantEvaluator evaluator({});
  EXPECT_EQ(evaluator.name(), "invariants");
  EXPECT_EQ(evaluator.priority(), 150u);
  EXPECT_TRUE(is_permit(evaluator.evaluate(context_with({}))));
}

}  // namespace
}  // namespace ambrel
