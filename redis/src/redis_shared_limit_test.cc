// Four processes, each with its own gate and its own RedisRateLimitStore
// on one server, evaluate the same rate-limited action at once: exactly N
// permits in total, because every evaluation records and counts in one
// transaction. The count is printed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "ambrel/core/gate.h"
#include "ambrel/core/policy.h"
#include "ambrel/redis/rate_limit.h"
#include "testing/redis_server.h"

namespace ambrel::redis {
namespace {

constexpr int kProcesses = 4;
constexpr int kAttemptsEach = 40;
constexpr std::uint32_t kLimit = 25;

// In a child: evaluates kAttemptsEach times, exits with the number of permits.
[[noreturn]] void evaluate_in_child(const std::string& url) {
  auto store = RedisRateLimitStore::from_url(url);
  if (!store) _exit(255);
  GateOptions options;
  options.enable_drift = false;
  options.rate_store = *store;
  const PolicySet policies{{Policy{"limited", Effect::kPermit, {cond::RateLimit{kLimit, "1h"}}, std::nullopt, 100}}};
  const auto gate = assemble(policies, options).gate;
  int permits = 0;
  for (int i = 0; i < kAttemptsEach; ++i) {
    ActionContext context;
    context.principal_id = "agent-shared";
    context.principal_kind = PrincipalKind::kAgent;
    context.action_name = "files.read";
    context.session = SessionState::make_new();
    if (std::holds_alternative<Permit>(gate->evaluate(context))) ++permits;
  }
  _exit(permits);
}

TEST(RedisRateLimitStore, FourProcessesShareTheLimitExactly) {
  testing::RedisServer server;
  if (!server.running()) GTEST_SKIP() << "no redis-server";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) evaluate_in_child(server.url_text());
    children.push_back(child);
  }
  int total = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255) << "a child could not connect";
    total += WEXITSTATUS(status);
  }
  std::printf("shared limit: %d processes x %d attempts against a limit of %u: %d permits\n", kProcesses,
              kAttemptsEach, kLimit, total);
  EXPECT_EQ(total, static_cast<int>(kLimit));
}

// A replica whose clock runs 20 s ahead records its events "in the
// future"; a replica with a correct clock counts them all the same, so the
// two together permit the limit of 3, not 3 each.
TEST(RedisRateLimitStore, EventsRecordedAheadOfOurClockCount) {
  testing::RedisServer server;
  if (!server.running()) GTEST_SKIP() << "no redis-server";
  const std::int64_t now = UtcTime::now().unix_seconds();
  auto ahead = RedisRateLimitStore::from_url(server.url_text()).value();  // the second client
  const std::uint64_t window[] = {60};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ahead->record_and_count("agent-7:web.search", now + 20, window));

  GateOptions options;
  options.enable_drift = false;
  options.rate_store = RedisRateLimitStore::from_url(server.url_text()).value();
  const PolicySet policies{{Policy{"limited", Effect::kPermit, {cond::RateLimit{3, "1m"}}, std::nullopt, 100}}};
  const auto gate = assemble(policies, options).gate;
  ActionContext context;
  context.principal_id = "agent-7";
  context.principal_kind = PrincipalKind::kAgent;
  context.action_name = "web.search";
  context.session = SessionState::make_new();
  EXPECT_TRUE(std::holds_alternative<Refuse>(gate->evaluate(context)));
  EXPECT_EQ(options.rate_store->count("agent-7:web.search", now, 60).value(), 4u);
}

}  // namespace
}  // namespace ambrel::redis
