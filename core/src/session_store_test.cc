#include "ambrel/core/session_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ambrel {
namespace {

TEST(StoreError, SessionDisplaysItsKindPrefix) {
  EXPECT_EQ(StoreError::session(StoreError::Kind::kBackendUnavailable, "x").to_string(),
            "session backend unavailable: x");
  EXPECT_EQ(StoreError::session(StoreError::Kind::kCorruption, "x").to_string(), "session store corruption: x");
  EXPECT_EQ(StoreError::session(StoreError::Kind::kOther, "x").to_string(), "session store: x");
}

TEST(InMemorySessionStore, KeepsStatesByTheGivenId) {
  InMemorySessionStore store;
  EXPECT_FALSE(store.get("a").value().has_value());
  SessionState state = SessionState::make_new();
  state.action_count = 3;
  ASSERT_TRUE(store.put("a", state).has_value());
  EXPECT_EQ(store.get("a").value(), state);
  state.action_count = 4;
  ASSERT_TRUE(store.put("a", state).has_value());
  EXPECT_EQ(store.get("a").value()->action_count, 4u);
  EXPECT_EQ(store.size(), 1u);
}

TEST(InMemorySessionStore, InvalidationIsAFlagOverGetAndPut) {
  InMemorySessionStore store;
  const std::string uuid_id = Uuid::new_v4().to_string();
  for (const std::string& id : {uuid_id, std::string("not-a-uuid")}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_invalidated(store, id).value());  // absent is not invalidated
    const std::size_t before = store.size();
    ASSERT_TRUE(invalidate(store, id).has_value());
    EXPECT_TRUE(is_invalidated(store, id).value());
    EXPECT_EQ(store.size(), before + 1);
    const SessionState pill = *store.get(id).value();
    if (id == uuid_id) {
      EXPECT_EQ(pill.session_id.to_string(), id);
    } else {
      EXPECT_NE(pill.session_id, Uuid());  // a fresh random id; the key stays the text
    }
    SessionState lifted = pill;
    lifted.invalidated = false;
    ASSERT_TRUE(store.put(id, lifted).has_value());
    EXPECT_FALSE(is_invalidated(store, id).value());
  }

  // An existing state keeps everything but the flag.
  SessionState state = SessionState::make_new();
  state.action_count = 9;
  ASSERT_TRUE(store.put("s", state).has_value());
  ASSERT_TRUE(invalidate(store, "s").has_value());
  EXPECT_EQ(store.get("s").value()->action_count, 9u);
}

TEST(InMemorySessionStore, ConcurrentPutsAndGets) {
  InMemorySessionStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i % 50);
        EXPECT_TRUE(store.put(id, SessionState::make_new()).has_value());
        EXPECT_TRUE(store.get(id).has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.size(), 200u);
}

}  // namespace
}  // namespace ambrel
