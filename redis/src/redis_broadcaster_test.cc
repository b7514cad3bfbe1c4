#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ambrel/redis/broadcaster.h"
#include "testing/log_capture.h"
#include "testing/eventually.h"
#include "testing/scope_collector.h"
#include "testing/fake_server.h"
#include "testing/redis_server.h"

namespace ambrel::redis {
namespace {

using namespace std::chrono_literals;

InvalidationScope scope_for(int n) {
  return InvalidationScope{"reason " + std::to_string(n), "drift", InvalidationTarget::for_principal("p")};
}

using ambrel::testing::eventually;

using Collected = ambrel::testing::ScopeCollector;

// Publishes until the node's own bridge has subscribed (a publish before
// that reaches nobody on this node), so that the tests start from a known
// state. Returns the number of warm-up scopes delivered.
void wait_until_subscribed(RedisInvalidationBroadcaster& node, Collected& collected) {
  ASSERT_TRUE(eventually([&] {
    (void)node.publish(InvalidationScope{"warm-up", "test", InvalidationTarget::for_principal("w")});
    std::this_thread::sleep_for(20ms);
    return !collected.reasons().empty();
  }));
}

TEST(RedisInvalidationBroadcaster, TwoNodesOnOneChannelEachGetEveryScopeOnce) {
  testing::RedisServer server;
  if (!server.running()) GTEST_SKIP() << "no redis-server";
  ambrel::testing::LogCapture capture;
  auto a = RedisInvalidationBroadcaster::from_url(server.url_text(), "ambrel:test").value();
  auto b = RedisInvalidationBroadcaster::from_url(server.url_text(), "ambrel:test").value();
  Collected on_a, on_b;
  ListenerHandle listen_a = spawn_listener(*a, on_a.handler());
  ListenerHandle listen_b = spawn_listener(*b, on_b.handler());
  wait_until_subscribed(*a, on_a);
  wait_until_subscribed(*b, on_b);
  const std::size_t a_before = on_a.reasons().size(), b_before = on_b.reasons().size();

  // Garbage on the channel is skipped with its event; the next scope arrives.
  auto probe = Connection::open(RedisUrl::parse(server.url_text()).value()).value();
  ASSERT_TRUE(probe->command({"PUBLISH", "ambrel:test", "not a scope"}).has_value());
  ASSERT_TRUE(a->publish(scope_for(1)).has_value());
  ASSERT_TRUE(eventually([&] {
    return on_a.reasons().size() == a_before + 1 && on_b.reasons().size() == b_before + 1;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(on_a.reasons().back(), "reason 1");
  EXPECT_EQ(on_b.reasons().back(), "reason 1");
  EXPECT_EQ(on_a.reasons().size(), a_before + 1);
  EXPECT_EQ(capture.with_message("redis pubsub: invalidation scope decode failed").size(), 2u);  // one per node

  // Releasing a node closes its listeners.
  a.reset();
  EXPECT_TRUE(eventually([&] { return listen_a.is_finished(); }));
  EXPECT_FALSE(listen_b.is_finished());
  listen_b.abort();
}

TEST(RedisInvalidationBroadcaster, ABridgeRetriesWhileRedisIsAway) {
  testing::RedisServer server;
  if (!server.running()) GTEST_SKIP() << "no redis-server";
  ambrel::testing::LogCapture capture;
  auto node = RedisInvalidationBroadcaster::from_url(server.url_text(), "ambrel:test").value();
  Collected collected;
  ListenerHandle listener = spawn_listener(*node, collected.handler());
  wait_until_subscribed(*node, collected);

  server.stop();
  const auto refused = node->publish(scope_for(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, InvalidationError::Kind::kBackendUnavailable);
  EXPECT_TRUE(eventually([&] { return !capture.with_message("redis pubsub bridge error, retrying").empty(); }));
  EXPECT_EQ(capture.with_message("redis pubsub bridge error, retrying")[0].field("channel"), "ambrel:test");

  ASSERT_TRUE(server.start());
  const std::size_t before = collected.reasons().size();
  ASSERT_TRUE(eventually([&] {
    (void)node->publish(scope_for(2));
    std::this_thread::sleep_for(50ms);
    return collected.reasons().size() > before;
  }, 8000ms));
  listener.abort();
}

TEST(RedisInvalidationBroadcaster, ConstructionErrorsNameTheirKind) {
  EXPECT_EQ(RedisInvalidationBroadcaster::from_url("http://x", "c").error().to_string(),
            "redis client error: URL scheme must be redis://, rediss:// or unix://");
  const auto refused =
      RedisInvalidationBroadcaster::from_url("redis://127.0.0.1:" + std::to_string(testing::free_port()), "c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with("redis connection manager: ")) << refused.error().to_string();
}

// The bridge's SUBSCRIBE to a server that never answers would wait out its
// 5-second deadline; releasing the broadcaster cuts it short, so whoever
// drops the last reference (a Python object, holding the GIL) never waits
// long.
TEST(RedisInvalidationBroadcaster, ReleasingItNeverWaitsForAStuckBridge) {
  testing::FakeServer silent([](int fd, const std::atomic<bool>& stop) {
    while (!stop && !testing::FakeServer::read_some(fd, stop).empty()) {}
  });
  auto node = RedisInvalidationBroadcaster::from_url(silent.url(), "c").value();
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 2; }));  // the bridge's own connection
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  node.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

}  // namespace
}  // namespace ambrel::redis
