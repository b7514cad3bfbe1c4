/*
 * Exercises the channel directly and through the broadcasters with real listener threads. Scopes
 * are numbered, so the reasons collected show which were delivered, lost or skipped, and in what
 * order. Since listeners run detached, the tests poll with eventually() for their effects, and use
 * mutexes held by the test thread to block a handler at a known point.
 */
#include "ambrel/core/invalidation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/eventually.h"
#include "testing/scope_collector.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

InvalidationScope scope_for(int n) {
  return InvalidationScope{"reason " + std::to_string(n), "test", InvalidationTarget::for_principal("p" + std::to_string(n))};
}

using ambrel::testing::eventually;

using Collected = ambrel::testing::ScopeCollector;

TEST(InvalidationChannel, CapacityIsAPowerOfTwoAndSlowReceiversLag) {
  EXPECT_EQ(InvalidationChannel(1).capacity(), 1u);
  EXPECT_EQ(InvalidationChannel(1000).capacity(), 1024u);
  InvalidationChannel channel(4);
  channel.send(scope_for(0));  // nobody subscribed: gone
  InvalidationReceiver receiver = channel.subscribe();
  EXPECT_EQ(channel.receiver_count(), 1u);
  // Six sends into four slots overwrite reasons 1 and 2. The first receive() reports those 2 as
  // dropped, and the following four return reasons 3 to 6.
  for (int i = 1; i <= 6; ++i) channel.send(scope_for(i));
  const auto lagged = receiver.receive();
  ASSERT_FALSE(lagged.has_value());
  EXPECT_EQ(lagged.error().kind, InvalidationError::Kind::kLagged);
  EXPECT_EQ(lagged.error().dropped, 2u);
  for (int i = 3; i <= 6; ++i) EXPECT_EQ(receiver.receive().value().reason, "reason " + std::to_string(i));
}

TEST(InMemoryInvalidationBroadcaster, ListenersGetEveryScopeInOrderThenClosed) {
  ambrel::testing::LogCapture capture;
  auto broadcaster = std::make_unique<InMemoryInvalidationBroadcaster>();
  ASSERT_TRUE(broadcaster->publish(scope_for(0)).has_value());  // nobody listens: lost
  Collected first, second;
  ListenerHandle a = spawn_listener(*broadcaster, first.handler());
  ListenerHandle b = spawn_listener(*broadcaster, second.handler());
  // Holds without polling because spawn_listener() subscribes before it returns.
  EXPECT_EQ(broadcaster->subscriber_count(), 2u);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(broadcaster->publish(scope_for(i)).has_value());
  broadcaster.reset();  // the listeners drain what is buffered, then end
  ASSERT_TRUE(eventually([&] { return a.is_finished() && b.is_finished(); }));
  for (Collected* c : {&first, &second}) {
    EXPECT_EQ(c->reasons(), (std::vector<std::string>{"reason 1", "reason 2", "reason 3"}));
  }
  // Each listener logs its exit before it sets finished, so both lines are present once the wait
  // above has succeeded.
  EXPECT_EQ(capture.with_message("invalidation listener: channel closed, exiting").size(), 2u);
}

TEST(InMemoryInvalidationBroadcaster, ABlockedListenerLagsByTheOverflow) {
  ambrel::testing::LogCapture capture;
  InMemoryInvalidationBroadcaster broadcaster;
  std::mutex gate;
  // Locked before the listener exists, so its first handler call is sure to block.
  std::unique_lock hold(gate);
  Collected collected;
  // Atomic because the listener thread clears it while the test thread polls it.
  std::atomic<bool> first = true;
  ListenerHandle handle = spawn_listener(broadcaster, [&](const InvalidationScope& scope) {
    if (first) {
      first = false;
      std::lock_guard wait(gate);  // blocks until the publishing below is done
    }
    collected.add(scope.reason);
  });
  ASSERT_TRUE(broadcaster.publish(scope_for(0)).has_value());
  // Scope 0 must have left the ring before the burst. Were it still unread, the listener would be
  // 1026 scopes behind instead of 1025 and would report 2 dropped.
  ASSERT_TRUE(eventually([&] { return !first; }));  // the listener holds scope 0
  for (int i = 1; i <= 1025; ++i) ASSERT_TRUE(broadcaster.publish(scope_for(i)).has_value());
  hold.unlock();
  // The ring has 1024 slots, so of scopes 1 to 1025 only scope 1 is overwritten. Scope 0 plus the
  // 1024 that remain make 1025 collected, with reason 2 right after reason 0.
  ASSERT_TRUE(eventually([&] { return collected.size() == 1025; }));
  const auto lagged = capture.with_message("invalidation listener lagged, messages dropped");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].field("dropped"), "1");
  EXPECT_EQ(lagged[0].target, "ambrel_core::invalidation");
  EXPECT_EQ(collected.reasons()[1], "reason 2");
  EXPECT_EQ(collected.reasons().back(), "reason 1025");
  handle.abort();
}

// abort() never waits: it returns while the listener's handler is blocked
// on a lock the aborting thread holds, and the listener ends afterwards.
TEST(ListenerHandle, AbortNeverWaitsForTheListener) {
  InMemoryInvalidationBroadcaster broadcaster;
  std::mutex interpreter;  // stands for a lock the handler needs
  Collected collected;
  ListenerHandle handle = spawn_listener(broadcaster, [&](const InvalidationScope& scope) {
    std::lock_guard lock(interpreter);
    collected.add(scope.reason);
  });
  {
    std::lock_guard held(interpreter);
    ASSERT_TRUE(broadcaster.publish(scope_for(1)).has_value());
    // The listener has to take scope 1 before stop is set; one that saw stop first would end
    // without calling the handler, and nothing would be collected.
    std::this_thread::sleep_for(20ms);  // the listener now waits for `interpreter`
    handle.abort();
    // A second abort() only sets the same flags and wakes the channel again.
    handle.abort();
    // True although the handler is still blocked, because abort() sets the flag itself.
    EXPECT_TRUE(handle.is_finished());
  }
  ASSERT_TRUE(eventually([&] { return collected.size() == 1; }));
  ASSERT_TRUE(broadcaster.publish(scope_for(2)).has_value());
  // Gives a listener that wrongly kept running time to collect scope 2 before the size is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(collected.size(), 1u);  // stopped before the next scope
}

TEST(NullInvalidationBroadcaster, DiscardsAndItsReceiversCloseWithIt) {
  auto broadcaster = std::make_unique<NullInvalidationBroadcaster>();
  InvalidationReceiver receiver = broadcaster->subscribe();
  ASSERT_TRUE(broadcaster->publish(scope_for(1)).has_value());
  broadcaster.reset();
  // A receiver drains buffered scopes before it reports kClosed, so getting kClosed first shows
  // that the published scope was never buffered.
  const auto closed = receiver.receive();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, InvalidationError::Kind::kClosed);
}

}  // namespace
}  // namespace ambrel
