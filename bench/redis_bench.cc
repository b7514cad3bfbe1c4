// Speed of the Redis backends on loopback, against a redis-server the
// program starts itself:
// - Gate.evaluate with the Redis rate store (one MULTI/EXEC pipeline that
//   records and counts the window) next to the same round trip made with
//   hiredis alone, alternating call by call; and the same over TLS, the
//   round trip made with OpenSSL alone (the server's certificate is made
//   with the openssl command);
// - invalidation fan-out between two processes: publish on one node, the
//   time until the other process's listener has the scope (p50, p99).
//
//   redis_bench
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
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

// The record-and-count pipeline the gate sends, as the server's protocol.
std::string rate_pipeline() {
  const std::int64_t now = UtcTime::now().unix_seconds();
  const std::string key = "ambrel:rl:raw:files.read";
  const std::vector<std::vector<std::string>> commands = {
      {"MULTI"},
      {"ZADD", key, std::to_string(now), std::to_string(now) + ":" + Uuid::new_v4().to_string()},
      {"ZREMRANGEBYSCORE", key, "-9223372036854775808", std::to_string(now - 86400)},
      {"EXPIRE", key, "86400"},
      {"ZCOUNT", key, "(" + std::to_string(now - 60), "+inf"},
      {"EXEC"}};
  std::string out;
  for (const auto& argv : commands) {
    out += "*" + std::to_string(argv.size()) + "\r\n";
    for (const std::string& arg : argv) out += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
  }
  return out;
}
constexpr int kPipelineReplies = 6;

// The same pipeline over plain TCP with hiredis alone.
class RawTcp {
 public:
  explicit RawTcp(int port) : context_(redisConnect("127.0.0.1", port)) {}
  ~RawTcp() { redisFree(context_); }
  void round_trip() {
    const std::string request = rate_pipeline();
    redisAppendFormattedCommand(context_, request.data(), request.size());
    for (int i = 0; i < kPipelineReplies; ++i) {
      void* reply = nullptr;
      redisGetReply(context_, &reply);
      freeReplyObject(reply);
    }
  }

 private:
  redisContext* context_;
};

// The same pipeline over TLS with OpenSSL alone (blocking socket), hiredis
// reading the replies.
class RawTls {
 public:
  RawTls(int port, const std::string& ca_file) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "localhost");
    ok_ = SSL_connect(ssl_) == 1;
    reader_ = redisReaderCreate();
  }
  ~RawTls() {
    redisReaderFree(reader_);
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(context_);
  }
  bool ok() const { return ok_; }
  void round_trip() {
    const std::string request = rate_pipeline();
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
    char buffer[16384];
    for (int got = 0; got < kPipelineReplies;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_, &reply) == REDIS_OK && reply != nullptr) {
        freeReplyObject(reply);
        ++got;
        continue;
      }
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return;
      redisReaderFeed(reader_, buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  redisReader* reader_ = nullptr;
  bool ok_ = false;
};

// Gate.evaluate with a Redis rate store against `raw`'s round trips,
// alternating call by call.
template <typename Raw>
void paired_gate_and_raw(benchmark::State& state, const testing::RedisServer& redis, Raw& raw,
                         const std::string& label) {
  GateOptions options;
  options.enable_drift = false;
  options.rate_store = RedisRateLimitStore::from_url(redis.url_text()).value();
  const PolicySet policies{
      {Policy{"limited", Effect::kPermit, {cond::RateLimit{1000000000, "1m"}}, std::nullopt, 100}}};
  const auto gate = assemble(policies, options).gate;
  ActionContext context;
  context.principal_id = "agent-bench";
  context.principal_kind = PrincipalKind::kAgent;
  context.action_name = "files.read";
  context.session = SessionState::make_new();
  double lib = 0, raw_time = 0;
  for (auto _ : state) {
    double start = monotonic_seconds();
    benchmark::DoNotOptimize(gate->evaluate(context));
    lib += monotonic_seconds() - start;
    start = monotonic_seconds();
    raw.round_trip();
    raw_time += monotonic_seconds() - start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gate_us"] = lib / n * 1e6;
  state.counters["raw_us"] = raw_time / n * 1e6;
  bench::figures()["gate.evaluate with Redis rate store / raw round trips, " + label] = lib / raw_time;
  bench::figures()["raw round trip us, " + label] = raw_time / n * 1e6;
  bench::figures()["gate.evaluate with Redis rate store us, " + label] = lib / n * 1e6;
}

void BM_PairedGateWithRedisRateStore(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no redis-server");
    return;
  }
  RawTcp raw(server().port());
  paired_gate_and_raw(state, server(), raw, "TCP");
}
BENCHMARK(BM_PairedGateWithRedisRateStore)->UseRealTime()->MinTime(3.0);

// A TLS-only server with a CA and certificate made for it.
testing::RedisServer* tls_server() {
  static testing::RedisServer* const instance = [] {
    char directory[] = "/tmp/ambrel-bench-tls-XXXXXX";
    if (::mkdtemp(directory) == nullptr || !testing::make_tls_files(directory)) return (testing::RedisServer*)nullptr;
    return new testing::RedisServer("", directory);
  }();
  return instance;
}

void BM_PairedGateWithRedisRateStoreOverTls(benchmark::State& state) {
  testing::RedisServer* const redis = tls_server();
  if (redis == nullptr || !redis->running()) {
    state.SkipWithError("no TLS redis-server (redis-server without TLS, or no openssl command)");
    return;
  }
  const std::string url = redis->url_text();
  RawTls raw(redis->port(), url.substr(url.find("ssl_ca_certs=") + 13));
  if (!raw.ok()) {
    state.SkipWithError("raw TLS handshake failed");
    return;
  }
  paired_gate_and_raw(state, *redis, raw, "TLS");
}
BENCHMARK(BM_PairedGateWithRedisRateStoreOverTls)->UseRealTime()->MinTime(3.0);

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
  if (tls_server() != nullptr) tls_server()->stop();
  return status;
}
