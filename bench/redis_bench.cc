// Speed of the Redis backends on loopback, against a redis-server the
// program starts itself:
// - Gate.evaluate with the Redis rate store (one MULTI/EXEC pipeline that
//   records and counts the window) next to the same round trip made with
//   hiredis alone, alternating call by call;
// - invalidation fan-out between two processes: publish on one node, the
//   time until the other process's listener has the scope (p50, p99).
//
//   redis_bench
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/core/gate.h"
#include "ambrel/core/policy.h"
#include "ambrel/redis/broadcaster.h"
#include "ambrel/redis/rate_limit.h"
#include "figures.h"
#include "testing/redis_server.h"

namespace {

using namespace ambrel;
using namespace ambrel::redis;

double monotonic_seconds() { return bench::clock_seconds(CLOCK_MONOTONIC); }

testing::RedisServer& server() {
  static testing::RedisServer* const instance = new testing::RedisServer();
  return *instance;
}

void BM_PairedGateWithRedisRateStore(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no redis-server");
    return;
  }
  GateOptions options;
  options.enable_drift = false;
  options.rate_store = RedisRateLimitStore::from_url(server().url_text()).value();
  const PolicySet policies{
      {Policy{"limited", Effect::kPermit, {cond::RateLimit{1000000000, "1m"}}, std::nullopt, 100}}};
  const auto gate = assemble(policies, options).gate;
  ActionContext context;
  context.principal_id = "agent-bench";
  context.principal_kind = PrincipalKind::kAgent;
  context.action_name = "files.read";
  context.session = SessionState::make_new();

  redisContext* raw = redisConnect("127.0.0.1", server().port());
  const auto raw_round_trips = [raw] {
    const std::string key = "ambrel:rl:raw:files.read";
    const std::string now = std::to_string(UtcTime::now().unix_seconds());
    const std::string member = now + ":" + Uuid::new_v4().to_string();
    const std::string cutoff = std::to_string(UtcTime::now().unix_seconds() - 86400);
    const std::string from = "(" + std::to_string(UtcTime::now().unix_seconds() - 60);
    redisAppendCommand(raw, "MULTI");
    redisAppendCommand(raw, "ZADD %s %s %s", key.c_str(), now.c_str(), member.c_str());
    redisAppendCommand(raw, "ZREMRANGEBYSCORE %s -9223372036854775808 %s", key.c_str(), cutoff.c_str());
    redisAppendCommand(raw, "EXPIRE %s 86400", key.c_str());
    redisAppendCommand(raw, "ZCOUNT %s %s %s", key.c_str(), from.c_str(), now.c_str());
    redisAppendCommand(raw, "EXEC");
    for (int i = 0; i < 6; ++i) {
      void* reply = nullptr;
      redisGetReply(raw, &reply);
      freeReplyObject(reply);
    }
  };
  double lib = 0, raw_time = 0;
  for (auto _ : state) {
    double start = monotonic_seconds();
    benchmark::DoNotOptimize(gate->evaluate(context));
    lib += monotonic_seconds() - start;
    start = monotonic_seconds();
    raw_round_trips();
    raw_time += monotonic_seconds() - start;
  }
  redisFree(raw);
  const double n = static_cast<double>(state.iterations());
  state.counters["gate_us"] = lib / n * 1e6;
  state.counters["raw_us"] = raw_time / n * 1e6;
  bench::figures()["gate.evaluate with Redis rate store / raw round trips"] = lib / raw_time;
}
BENCHMARK(BM_PairedGateWithRedisRateStore)->UseRealTime()->MinTime(3.0);

// The listener process writes each latency (publish time in the scope's
// reason, monotonic clock shared by both processes) to a pipe.
void BM_InvalidationFanOut(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no redis-server");
    return;
  }
  constexpr int kMessages = 2000;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto node = RedisInvalidationBroadcaster::from_url(server().url_text(), "ambrel:bench").value();
      std::atomic<int> received = 0;
      ListenerHandle listener = spawn_listener(*node, [&](const InvalidationScope& scope) {
        const double latency = monotonic_seconds() - std::stod(scope.reason);
        (void)!::write(pipe_fds[1], &latency, sizeof latency);
        ++received;
      });
      while (received < kMessages + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      _exit(0);
    }
    ::close(pipe_fds[1]);
    auto publisher = RedisInvalidationBroadcaster::from_url(server().url_text(), "ambrel:bench").value();
    // Until the other node is subscribed: the first latency read back.
    double latency = 0;
    for (;;) {
      (void)publisher->publish(InvalidationScope{std::to_string(monotonic_seconds()), "bench",
                                                 InvalidationTarget::for_principal("p")});
      pollfd poll_fd{pipe_fds[0], POLLIN, 0};
      if (::poll(&poll_fd, 1, 50) > 0 && ::read(pipe_fds[0], &latency, sizeof latency) == sizeof latency) break;
    }
    std::vector<double> latencies;
    for (int i = 0; i < kMessages; ++i) {
      (void)publisher->publish(InvalidationScope{std::to_string(monotonic_seconds()), "bench",
                                                 InvalidationTarget::for_principal("p")});
      if (::read(pipe_fds[0], &latency, sizeof latency) != sizeof latency) break;
      latencies.push_back(latency);
    }
    ::waitpid(child, nullptr, 0);
    ::close(pipe_fds[0]);
    std::sort(latencies.begin(), latencies.end());
    bench::figures()["fan-out between two processes: p50 ms"] = latencies[latencies.size() / 2] * 1e3;
    bench::figures()["fan-out between two processes: p99 ms"] = latencies[latencies.size() * 99 / 100] * 1e3;
    state.counters["messages"] = static_cast<double>(latencies.size());
  }
}
BENCHMARK(BM_InvalidationFanOut)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = ambrel::bench::run_benchmarks_and_print_figures(argc, argv);
  server().stop();
  return status;
}
