// Policy documents, TOML after a first byte "T", JSON after any other, through the loader,
// the compiler, one evaluation and the checker.
//
// Checks: each loader accepts exactly the documents whose value tree (the
// TOML tree, or the general JSON reader's) loads, a loaded set compiles and
// evaluates a fixed context, and the checker's problems have messages and
// lines inside the document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ambrel/core/clock.h"
#include "ambrel/core/policy.h"
#include "ambrel/core/policy_check.h"
#include "ambrel/core/policy_evaluator.h"
#include "fuzz_fixtures.h"

namespace {

using namespace ambrel;

ActionContext fixed_context() {
  ActionContext context;
  context.principal_id = "agent-7";
  context.principal_kind = PrincipalKind::kAgent;
  context.action_name = "files.read";
  context.resource = "/srv/a.txt";
  context.roles = {"ops"};
  context.params = {{"amount", json::Value(12.5)}, {"region", json::Value("eu")}};
  context.session = SessionState::make_new();
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = *UtcTime::from_unix(1767268800);
  return context;
}

std::size_t line_count(std::string_view text) {
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// Every problem has a message and, when it has a line, one of the document.
void check_problems(const std::vector<PolicyProblem>& problems, std::string_view text) {
  for (const PolicyProblem& problem : problems) {
    if (problem.message.empty()) fuzz::fixture_failure("a problem without a message");
    if (problem.line && (*problem.line == 0 || *problem.line > line_count(text))) {
      fuzz::fixture_failure("a problem at line " + std::to_string(*problem.line) + " of a document of " +
                            std::to_string(line_count(text)) + " lines: " + problem.message);
    }
  }
}

void evaluate_once(const Result<PolicySet, PolicyError>& loaded) {
  if (!loaded) return;
  static const auto clock = std::make_shared<FixedClock>(*UtcTime::from_unix(1767268800));
  const PolicyEvaluator evaluator(*loaded, nullptr, clock);
  (void)evaluator.evaluate(fixed_context());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  if (data[0] == 'T') {
    const auto loaded = policy_set_from_toml(text);
    const auto tree = policy_tree_from_toml(text);
    const bool tree_loads = tree && policy_set_from_value(*tree).has_value();
    if (tree_loads != loaded.has_value()) fuzz::fixture_failure("the TOML loader and its value tree disagree");
    evaluate_once(loaded);
    check_problems(check_policy_toml(text), text);
  } else {
    const auto loaded = policy_set_from_json(text);
    const auto tree = json::parse(text);
    const bool tree_loads = tree && policy_set_from_value(*tree).has_value();
    if (tree_loads != loaded.has_value()) fuzz::fixture_failure("the JSON loader and the general reader disagree");
    evaluate_once(loaded);
    check_problems(check_policy_json(text), text);
  }
  return 0;
}
