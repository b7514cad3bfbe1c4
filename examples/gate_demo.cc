// A gate deciding real agent actions: loads a TOML policy document, builds
// the standard chain (policies, drift detection, invariants) and prints the
// verdict of each action, then hot-reloads the empty kill-switch set.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ambrel/core/gate.h"
#include "ambrel/core/log.h"

namespace {

using namespace ambrel;

// Prints WARN and ERROR events of the engine, the way a host's logger would.
class StderrSink final : public log::Sink {
 public:
  // Builds the whole line first and writes it to std::cout, the stream the verdicts also use, so
  // both appear in one sequence.
  void write(const log::Event& event) override {
    std::string line = "  log " + std::string(log::level_name(event.level)) + " " +
                       std::string(event.target) + ": " + std::string(event.message);
    for (const auto& field : event.fields) line += " " + std::string(field.name) + "=" + field.value;
    std::cout << line << "\n";
  }
};

// get_if gives null when the verdict holds another alternative. After the first two tests only
// Invalidate is left; if the variant gained a fourth alternative, std::get would throw here until
// a branch is added.
std::string describe(const Verdict& verdict) {
  if (const auto* permit = std::get_if<Permit>(&verdict)) {
    return "PERMIT  token " + permit->token.token_id.to_string() + " valid until " +
           permit->token.expires_at.to_rfc3339();
  }
  if (const auto* refuse = std::get_if<Refuse>(&verdict)) return "REFUSE  " + refuse->to_string();
  return "INVALIDATE  " + std::get<Invalidate>(verdict).scope.to_string();
}

// Each call starts a new session, so actions by the same principal share no session history. The
// session's origin and the request use the same address, which means that no IP change shows up
// unless the caller makes one.
ActionContext action(std::string principal, PrincipalKind kind, std::vector<std::string> roles,
                     std::string name, std::optional<std::string> resource = std::nullopt,
                     Params params = {}) {
  SessionState session = SessionState::make_new();
  session.origin_ip = IpAddr::parse("203.0.113.7");
  return ActionContext::make(std::move(principal), kind, std::move(roles), std::move(name),
                             std::move(resource), std::move(params), std::move(session),
                             IpAddr::parse("203.0.113.7"), std::nullopt, std::nullopt);
}

// Prints the title before evaluating, so log lines written during the evaluation land between the
// title and its verdict.
void decide(const Gate& gate, const char* title, const ActionContext& context) {
  std::cout << title << "\n";
  const Verdict verdict = gate.evaluate(context);
  std::cout << "  => " << describe(verdict) << "\n";
}

}  // namespace

// Exits with 2 for wrong usage and 1 for a policy document that does not parse.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gate_demo <policies.toml>\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  auto policies = policy_set_from_toml(text.str());
  if (!policies) {
    std::cerr << policies.error().to_string() << "\n";
    return 1;
  }
  // Set before the gate is assembled, so warnings from assembly reach the sink as well.
  log::set_sink(std::make_shared<StderrSink>(), log::Level::kWarn);

  GateOptions options;
  // The limit of 1000 lies between the two payments below: 120 stays under it and 9000 goes over.
  options.invariants.push_back({"max_amount", "amount", 1000.0});
  options.max_session_actions = 500;
  AssembledGate assembled = assemble(*policies, options);
  const Gate& gate = *assembled.gate;
  std::cout << "gate with " << policies->policies.size() << " policies and " << gate.evaluator_count()
            << " evaluators\n\n";

  decide(gate, "agent reads a shared file:",
         action("agent-7", PrincipalKind::kAgent, {}, "files.read", "/srv/shared/report.pdf"));
  decide(gate, "agent exports the customer list:",
         action("agent-7", PrincipalKind::kAgent, {}, "customers.export"));
  decide(gate, "billing agent pays 120 EUR:",
         action("agent-9", PrincipalKind::kAgent, {"billing"}, "payments.send", std::nullopt,
                Params{{"amount", json::Value(120.0)}, {"currency", json::Value("EUR")}}));
  decide(gate, "billing agent pays 9000 EUR:",
         action("agent-9", PrincipalKind::kAgent, {"billing"}, "payments.send", std::nullopt,
                Params{{"amount", json::Value(9000.0)}, {"currency", json::Value("EUR")}}));
  // Each search gets a new session from action(), so a rate limit can only count across calls by
  // what stays the same, such as the principal or the action name. By the titles' limit of 3, the
  // fourth is one too many.
  for (int i = 1; i <= 4; ++i) {
    const std::string title = "web search #" + std::to_string(i) + " (3 per minute allowed):";
    decide(gate, title.c_str(), action("agent-3", PrincipalKind::kAgent, {}, "web.search"));
  }

  ActionContext hijacked = action("agent-7", PrincipalKind::kAgent, {}, "files.read", "/srv/shared/a.txt");
  hijacked.ip = IpAddr::parse("198.51.100.23");
  decide(gate, "the same session suddenly comes from another IP:", hijacked);

  auto kill_switch = policy_set_from_toml("");
  // Reloads through the policy handle kept in assembled, while gate stays the same object. The
  // action repeats the first one, so a different verdict shows the effect of the reload.
  assembled.policy->reload(*kill_switch);
  decide(gate, "after reloading the empty kill-switch set, the shared file again:",
         action("agent-7", PrincipalKind::kAgent, {}, "files.read", "/srv/shared/report.pdf"));
  return 0;
}
