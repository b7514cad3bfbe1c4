// The whole gate under concurrent use: evaluations on several threads while
// policies are reloaded, drift invalidates sessions and listeners mark them
// in a session store. Meant for the ThreadSanitizer build as much as for the
// results it checks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ambrel/core/gate.h"
#include "ambrel/core/invalidation.h"
#include "ambrel/core/session_store.h"
#include "testing/eventually.h"

namespace ambrel {
namespace {

const UtcTime kNow = *UtcTime::from_unix(1767268800);  // 2026-01-01T12:00:00Z

PolicySet limited_to(std::uint32_t max, std::string name) {
  return PolicySet{{Policy{std::move(name), Effect::kPermit, {cond::RateLimit{max, "1m"}}, std::nullopt, 100}}};
}

// A session that started at kNow from 192.0.2.1; `moved` acts from another
// address, which the strict geographic detector treats as a take-over.
ActionContext context_for(const std::string& principal, bool moved) {
  ActionContext context;
  context.principal_id = principal;
  context.principal_kind = PrincipalKind::kAgent;
  context.action_name = "files.read";
  context.session.session_id = Uuid::new_v4();
  context.session.started_at = kNow;
  context.session.origin_ip = IpAddr::parse("192.0.2.1");
  context.ip = IpAddr::parse(moved ? "198.51.100.9" : "192.0.2.1");
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = kNow;
  return context;
}

TEST(Concurrency, EvaluateReloadInvalidateAndListenTogether) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  constexpr std::uint32_t kMax = 100;

  auto broadcaster = std::make_shared<InMemoryInvalidationBroadcaster>();
  InMemorySessionStore store;
  std::atomic<int> marked = 0;
  auto mark = [&](const InvalidationScope& scope) {
    ASSERT_TRUE(invalidate(store, scope.target.session.to_string()).has_value());
    ++marked;
  };
  ListenerHandle first = spawn_listener(*broadcaster, mark);
  ListenerHandle second = spawn_listener(*broadcaster, mark);

  GateOptions options;
  options.clock = std::make_shared<FixedClock>(kNow);
  options.broadcaster = broadcaster;
  AssembledGate assembled = assemble(limited_to(kMax, "a"), options);
  options.broadcaster.reset();

  std::atomic<int> permits = 0;
  std::atomic<int> invalidations = 0;
  std::atomic<bool> evaluating = true;
  std::vector<std::vector<std::string>> invalidated(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every fifth action of a thread comes from a moved session.
        const ActionContext context = context_for("agent-1", i % 5 == 4);
        const Verdict verdict = assembled.gate->evaluate(context);
        if (is_permit(verdict)) ++permits;
        if (is_invalidate(verdict)) {
          ++invalidations;
          invalidated[t].push_back(context.session.session_id.to_string());
        }
      }
    });
  }
  // Reloads swap between two sets with the same limit on the same key, so
  // the count carries over and the total stays exact.
  std::thread reloader([&] {
    for (int i = 0; evaluating; ++i) assembled.policy->reload(limited_to(kMax, i % 2 ? "a" : "b"));
  });
  for (std::thread& thread : threads) thread.join();
  evaluating = false;
  reloader.join();

  // 240 evaluations, each recorded: the first 100 are within the limit and
  // pass the policy; of those, the moved sessions are invalidated by drift.
  EXPECT_EQ(permits + invalidations, static_cast<int>(kMax)) << "permits " << permits;
  EXPECT_GT(invalidations, 0);

  // Both listeners mark every invalidated session.
  ASSERT_TRUE(testing::eventually([&] { return marked == 2 * invalidations; }));
  for (const auto& ids : invalidated) {
    for (const std::string& id : ids) EXPECT_TRUE(is_invalidated(store, id).value()) << id;
  }
  // The listeners end once the last owner of the broadcaster is gone.
  assembled = {};
  broadcaster.reset();
  ASSERT_TRUE(testing::eventually([&] { return first.is_finished() && second.is_finished(); }));
}

}  // namespace
}  // namespace ambrel
