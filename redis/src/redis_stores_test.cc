#include <gtest/gtest.h>

#include "ambrel/redis/rate_limit.h"
#include "ambrel/redis/session_store.h"
#include "testing/redis_server.h"

namespace ambrel::redis {
namespace {

class RedisStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "no redis-server";
    probe_ = Connection::open(RedisUrl::parse(server_.url_text()).value()).value();
  }
  testing::RedisServer server_;
  std::shared_ptr<Connection> probe_;  // a second client, to read what the stores wrote
};

TEST_F(RedisStoresTest, SessionsLiveUnderTheirKeyWithTheirTtl) {
  EXPECT_EQ(RedisSessionStore::from_url(server_.url_text(), 0).error().to_string(),
            "session store: ttl_secs must be > 0 (Redis treats 0 as expire-now)");
  EXPECT_EQ(RedisSessionStore::from_url("nope://x", 0).error().kind, StoreError::Kind::kBackendUnavailable);

  auto store = RedisSessionStore::from_url(server_.url_text()).value();
  EXPECT_FALSE(store->get("x").value().has_value());
  EXPECT_FALSE(is_invalidated(*store, "x").value());
  SessionState state = SessionState::make_new();
  state.action_count = 2;
  ASSERT_TRUE(store->put("x", state).has_value());
  EXPECT_EQ(store->get("x").value(), state);
  EXPECT_EQ(probe_->command({"GET", "ambrel:session:x"}).value().text, json::write(to_json(state)));
  EXPECT_EQ(probe_->command({"TTL", "ambrel:session:x"}).value().integer, 86400);

  // Another replica sees the poison pill of an id never stored.
  auto replica = RedisSessionStore::from_url(server_.url_text(), 60).value();
  ASSERT_TRUE(invalidate(*store, "never-seen").has_value());
  EXPECT_TRUE(is_invalidated(*replica, "never-seen").value());
  EXPECT_EQ(probe_->command({"TTL", "ambrel:session:never-seen"}).value().integer, 86400);
}

TEST_F(RedisStoresTest, ACorruptSessionFailsClosed) {
  auto store = RedisSessionStore::from_url(server_.url_text()).value();
  ASSERT_TRUE(probe_->command({"SET", "ambrel:session:bad", "{not json"}).has_value());
  const auto read = store->get("bad");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, StoreError::Kind::kCorruption);
  EXPECT_TRUE(read.error().to_string().starts_with("session store corruption: session decode failed: "));
  EXPECT_FALSE(invalidate(*store, "bad").has_value());
  EXPECT_EQ(probe_->command({"GET", "ambrel:session:bad"}).value().text, "{not json");  // nothing written
}

TEST_F(RedisStoresTest, StoresFailClosedWhileRedisIsDownThenRecover) {
  auto sessions = RedisSessionStore::from_url(server_.url_text()).value();
  auto limits = RedisRateLimitStore::from_url(server_.url_text()).value();
  server_.stop();
  EXPECT_EQ(sessions->get("x").error().kind, StoreError::Kind::kBackendUnavailable);
  EXPECT_EQ(sessions->put("x", SessionState::make_new()).error().kind, StoreError::Kind::kBackendUnavailable);
  EXPECT_EQ(limits->record("k", 100).error().kind, StoreError::Kind::kBackendUnavailable);
  EXPECT_EQ(limits->count("k", 100, 10).error().kind, StoreError::Kind::kBackendUnavailable);
  ASSERT_TRUE(server_.start());
  EXPECT_TRUE(sessions->put("x", SessionState::make_new()).has_value());
  EXPECT_TRUE(limits->record("k", 100).has_value());
  EXPECT_EQ(limits->count("k", 100, 10).value(), 1u);
}

TEST_F(RedisStoresTest, RateLimitEventsAreASortedSetWithRetention) {
  auto store = RedisRateLimitStore::from_url(server_.url_text()).value();
  EXPECT_EQ(store->count("agent:files.read", 1000, 60).value(), 0u);
  ASSERT_TRUE(store->record("agent:files.read", 1000).has_value());
  ASSERT_TRUE(store->record("agent:files.read", 1000).has_value());
  EXPECT_EQ(store->count("agent:files.read", 1000, 1).value(), 2u);
  EXPECT_EQ(store->count("agent:files.read", 1001, 1).value(), 0u);  // score now - window is outside
  EXPECT_EQ(probe_->command({"ZCARD", "ambrel:rl:agent:files.read"}).value().integer, 2);
  EXPECT_EQ(probe_->command({"TTL", "ambrel:rl:agent:files.read"}).value().integer, 86400);
  const auto members = probe_->command({"ZRANGE", "ambrel:rl:agent:files.read", "0", "-1"}).value();
  EXPECT_TRUE(members.elements[0].text.starts_with("1000:"));
  EXPECT_EQ(members.elements[0].text.size(), 5u + 36u);

  ASSERT_TRUE(store->record("once", 5000).has_value());
  ASSERT_TRUE(store->record("once", 5000 + 86400).has_value());
  EXPECT_EQ(probe_->command({"ZCARD", "ambrel:rl:once"}).value().integer, 1);
}

TEST_F(RedisStoresTest, RecordAndCountCountsEachWindowInTheSameTransaction) {
  auto store = RedisRateLimitStore::from_url(server_.url_text()).value();
  ASSERT_TRUE(store->record("k", 900).has_value());
  ASSERT_TRUE(store->record("k", 990).has_value());
  const std::uint64_t windows[] = {60, 3600, 1};
  EXPECT_EQ(store->record_and_count("k", 1000, windows).value(), (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_EQ(store->record_and_count("k", 1000, {}).value(), std::vector<std::uint64_t>{});
  EXPECT_EQ(probe_->command({"ZCARD", "ambrel:rl:k"}).value().integer, 4);
  EXPECT_EQ(probe_->command({"TTL", "ambrel:rl:k"}).value().integer, 86400);

  // A key of the wrong type fails the whole transaction, counts included.
  ASSERT_TRUE(probe_->command({"SET", "ambrel:rl:text", "x"}).has_value());
  EXPECT_EQ(store->record_and_count("text", 1000, windows).error().kind,
            StoreError::Kind::kBackendUnavailable);
}

}  // namespace
}  // namespace ambrel::redis
