// Speed of the gate's hot path and of policy loading.
//
//   gate_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// BM_GateEvaluate: 50 policies of mixed identity, action, resource and
// parameter conditions with the deciding one near the end, drift on, two
// invariants, token issued (fresh UUIDs and the clock). Its Threads(2) row
// shows how two threads on one gate scale (compare items_per_second).
// BM_GateExplain: Gate::explain of the same request, with the rate limit.
#include <benchmark/benchmark.h>

#include <string>

#include "ambrel/core/gate.h"
#include "ambrel/core/log.h"

namespace {

using namespace ambrel;

// The conditions of a policy that the benchmark request almost matches:
// each fails on a different kind of condition.
std::string near_miss_conditions(int i) {
  const std::string n = std::to_string(i);
  switch (i % 5) {
    case 0:  // fails on identity
      return "  { identity_role = \"role-" + n + "\" },\n  { action = \"tickets.*\" },\n";
    case 1:  // fails on the action pattern
      return "  { identity_kind = \"agent\" },\n  { action = \"files" + n + ".*\" },\n";
    case 2:  // fails on the resource
      return "  { action = \"tickets.update\" },\n  { resource = \"/queues/billing-" + n + "/*\" },\n";
    case 3:  // fails on a parameter
      return "  { identity_kind = \"agent\" },\n  { param_max = { field = \"priority\", max = " +
             std::to_string(i % 3) + " } },\n";
    default:  // fails on a parameter membership
      return "  { identity_role = \"ops\" },\n  { param_in = { field = \"queue\", values = [\"q" + n +
             "\"] } },\n";
  }
}

// 50 policies; the request (agent, role "ops", action "tickets.update" on
// "/queues/support/42", priority 3) is decided by policy 48.
std::string fifty_policies(bool with_rate_limit) {
  std::string toml;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    toml += "[[policies]]\nname = \"policy-" + n + "\"\neffect = \"permit\"\npriority = " +
            std::to_string(100 + i) + "\nconditions = [\n";
    if (i == 48) {
      toml += "  { identity_kind = \"agent\" },\n  { identity_role = \"ops\" },\n"
              "  { action = \"tickets.*\" },\n  { resource = \"/queues/support/*\" },\n"
              "  { param_max = { field = \"priority\", max = 5 } },\n";
      if (with_rate_limit) toml += "  { rate_limit = { max = 4000000000, window = \"1h\" } },\n";
    } else {
      toml += near_miss_conditions(i);
    }
    toml += "]\n\n";
  }
  return toml;
}

ActionContext ticket_update() {
  SessionState session = SessionState::make_new();
  session.action_count = 12;
  session.origin_ip = IpAddr::parse("192.0.2.10");
  session.origin_device = DeviceFingerprint{"dev-1", std::nullopt};
  return ActionContext::make("agent-42", PrincipalKind::kAgent, {"reader", "ops"}, "tickets.update",
                             "/queues/support/42",
                             Params{{"priority", json::Value(3.0)}, {"queue", json::Value("support")}},
                             session, IpAddr::parse("192.0.2.10"), std::nullopt,
                             DeviceFingerprint{"dev-1", std::nullopt});
}

std::shared_ptr<const Gate> bench_gate(bool with_rate_limit) {
  auto policies = policy_set_from_toml(fifty_policies(with_rate_limit));
  if (!policies) std::abort();
  GateOptions options;
  options.invariants.push_back({"max_priority", "priority", 10.0});
  options.max_session_actions = 10000;
  return assemble(*policies, options).gate;
}

void run_gate(benchmark::State& state, bool with_rate_limit) {
  static const auto plain_gate = bench_gate(false);
  static const auto limited_gate = bench_gate(true);
  const Gate& gate = with_rate_limit ? *limited_gate : *plain_gate;
  const ActionContext context = ticket_update();
  if (!is_permit(gate.evaluate(context))) state.SkipWithError("the benchmark request is not permitted");
  for (auto _ : state) {
    benchmark::DoNotOptimize(gate.evaluate(context));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GateEvaluate(benchmark::State& state) { run_gate(state, false); }
BENCHMARK(BM_GateEvaluate)->Threads(1)->Threads(2)->UseRealTime();

void BM_GateEvaluateWithRateLimit(benchmark::State& state) { run_gate(state, true); }
BENCHMARK(BM_GateEvaluateWithRateLimit);

// A request that no policy permits: all 50 are tried, then the refusal.
void BM_GateEvaluateRefused(benchmark::State& state) {
  static const auto gate = bench_gate(false);
  ActionContext context = ticket_update();
  context.action_name = "queues.purge";
  if (!is_refuse(gate->evaluate(context))) state.SkipWithError("the benchmark request is not refused");
  for (auto _ : state) {
    benchmark::DoNotOptimize(gate->evaluate(context));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateEvaluateRefused);

// The same request explained: every condition, detector and invariant
// looked at becomes a step with its reason text (about 170 policy and
// condition steps here), and nothing is recorded.
void BM_GateExplain(benchmark::State& state) {
  static const auto gate = bench_gate(true);
  const ActionContext context = ticket_update();
  if (!is_permit(gate->explain(context).verdict)) state.SkipWithError("the benchmark request is not permitted");
  for (auto _ : state) {
    benchmark::DoNotOptimize(gate->explain(context));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateExplain);

// What one disabled log event costs: the check every AMBREL_LOG makes.
void BM_LogDisabledCheck(benchmark::State& state) {
  for (auto _ : state) {
    AMBREL_LOG(kInfo, "bench", "never emitted", {"field", std::string("value")});
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogDisabledCheck);

void BM_LoadAndCompile1000PolicyToml(benchmark::State& state) {
  std::string toml;
  for (int i = 0; i < 20; ++i) toml += fifty_policies(true);
  for (auto _ : state) {
    auto policies = policy_set_from_toml(toml);
    if (!policies || policies->policies.size() != 1000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(compile(*policies));
  }
}
BENCHMARK(BM_LoadAndCompile1000PolicyToml)->Unit(benchmark::kMillisecond);

void BM_NewUuid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Uuid::new_v4());
}
BENCHMARK(BM_NewUuid);

}  // namespace

BENCHMARK_MAIN();
