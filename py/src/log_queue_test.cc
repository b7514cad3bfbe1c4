#include "log_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ambrel::py {
namespace {

using namespace std::chrono_literals;

QueuedLogEvent event(int n) { return QueuedLogEvent{2, "ambrel_core::gate", std::to_string(n), {}, 0.0}; }

TEST(LogQueue, KeepsTheFirstCapacityEventsAndCountsTheRest) {
  struct Case {
    std::size_t capacity;
    int pushed;
    std::size_t kept;
    std::uint64_t dropped;
  };
  for (const Case& c : {Case{4, 3, 3, 0}, Case{4, 4, 4, 0}, Case{4, 5, 4, 1}, Case{1, 10, 1, 9}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", pushed " << c.pushed);
    LogQueue queue(c.capacity);
    for (int i = 0; i < c.pushed; ++i) {
      EXPECT_EQ(queue.push(event(i), false), static_cast<std::size_t>(i) < c.capacity);
    }
    std::vector<QueuedLogEvent> out;
    EXPECT_EQ(queue.take(out), c.dropped);
    ASSERT_EQ(out.size(), c.kept);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].message, std::to_string(i));
    EXPECT_EQ(queue.dropped(), c.dropped);
  }
}

TEST(LogQueue, ATakeReportsEachDropOnceAndMakesRoomAgain) {
  LogQueue queue(2);
  std::vector<QueuedLogEvent> out;
  for (int i = 0; i < 3; ++i) queue.push(event(i), false);
  EXPECT_TRUE(queue.pending());
  EXPECT_EQ(queue.take(out), 1u);
  EXPECT_FALSE(queue.pending());

  EXPECT_TRUE(queue.push(event(3), false));
  EXPECT_EQ(queue.take(out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message, "3");
  EXPECT_EQ(queue.dropped(), 1u);  // the total keeps counting

  queue.set_capacity(1);
  EXPECT_TRUE(queue.push(event(4), false));
  EXPECT_FALSE(queue.push(event(5), false));
  EXPECT_EQ(queue.take(out), 1u);
  EXPECT_EQ(queue.dropped(), 2u);
}

// Producers never wait for the consumer: every event is either taken or
// counted as dropped, whatever the interleaving.
TEST(LogQueue, ConcurrentProducersLoseNothingUncounted) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  LogQueue queue(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) queue.push(event(p * kEach + i), i % 2 == 0);
    });
  }
  std::uint64_t taken = 0;
  std::uint64_t dropped = 0;
  std::vector<QueuedLogEvent> out;
  std::thread consumer([&] {
    while (taken + dropped < static_cast<std::uint64_t>(kProducers) * kEach) {
      queue.wait(1ms);
      dropped += queue.take(out);
      taken += out.size();
    }
  });
  for (auto& producer : producers) producer.join();
  consumer.join();
  EXPECT_EQ(taken + dropped, static_cast<std::uint64_t>(kProducers) * kEach);
  EXPECT_EQ(queue.dropped(), dropped);
}

TEST(LogQueue, OnlyAWakingPushOrStopEndsAWaitEarly) {
  LogQueue queue;
  auto timed_wait = [&queue](std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    const bool running = queue.wait(timeout);
    return std::make_pair(running, std::chrono::steady_clock::now() - start);
  };

  queue.push(event(0), false);
  auto [running, waited] = timed_wait(50ms);
  EXPECT_TRUE(running);
  EXPECT_GE(waited, 50ms);

  std::thread waker([&queue] {
    std::this_thread::sleep_for(20ms);
    queue.push(event(1), true);
  });
  std::tie(running, waited) = timed_wait(10s);
  waker.join();
  EXPECT_TRUE(running);
  EXPECT_LT(waited, 5s);

  // A wake that came before the wait is not lost.
  queue.push(event(2), true);
  std::tie(running, waited) = timed_wait(10s);
  EXPECT_LT(waited, 5s);

  std::thread stopper([&queue] {
    std::this_thread::sleep_for(20ms);
    queue.stop();
  });
  std::tie(running, waited) = timed_wait(10s);
  stopper.join();
  EXPECT_FALSE(running);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(queue.wait(10s));  // stays stopped
}

}  // namespace
}  // namespace ambrel::py
