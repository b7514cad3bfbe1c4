#include "ambrel/core/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ambrel {
namespace {

constexpr std::int64_t kDay = InMemoryRateLimitStore::kRetentionSeconds;

std::uint64_t count_or_die(InMemoryRateLimitStore& store, std::string_view key, std::int64_t now,
                           std::uint64_t window) {
  const auto counted = store.count(key, now, window);
  EXPECT_TRUE(counted.has_value()) << counted.error().to_string();
  return counted.value_or(0);
}

void record_or_die(InMemoryRateLimitStore& store, std::string_view key, std::int64_t now) {
  const auto recorded = store.record(key, now);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().to_string();
}

TEST(StoreError, RateLimitDisplaysKindPrefixThenMessage) {
  using Kind = StoreError::Kind;
  const struct {
    Kind kind;
    std::string_view text;
  } cases[] = {
      {Kind::kBackendUnavailable, "rate-limit backend unavailable: down"},
      {Kind::kCorruption, "rate-limit store corruption: down"},
      {Kind::kOther, "rate-limit store: down"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoreError::rate_limit(c.kind, "down").to_string(), c.text);
  }
}

TEST(InMemoryRateLimitStore, CountsOnlyTheHalfOpenWindowEndingAtNow) {
  InMemoryRateLimitStore store;
  EXPECT_EQ(count_or_die(store, "never", 1000, 60), 0u);

  for (std::int64_t t : {990, 995, 1000, 1000, 1005}) record_or_die(store, "k", t);
  const struct {
    std::int64_t now;
    std::uint64_t window;
    std::uint64_t expected;
  } cases[] = {
      {1000, 0, 0},   // an empty window
      {1000, 1, 2},   // only t = 1000
      {1000, 5, 2},   // 995 lies on the lower edge: excluded
      {1000, 6, 3},
      {1000, 10, 3},  // 990 on the edge
      {1000, 11, 4},
      {1004, 100, 4},  // 1005 is later than now
      {1005, 100, 5},
      {989, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "now " << c.now << " window " << c.window);
    EXPECT_EQ(count_or_die(store, "k", c.now, c.window), c.expected);
  }
  EXPECT_EQ(count_or_die(store, "other", 1000, 100), 0u);
}

TEST(InMemoryRateLimitStore, RecordPrunesEverythingAtOrBeforeOneDayAgo) {
  const std::int64_t t = 1'700'000'000;
  {
    InMemoryRateLimitStore store;
    record_or_die(store, "k", t);
    record_or_die(store, "k", t + kDay);
    EXPECT_EQ(store.retained("k"), 1u);
    EXPECT_EQ(count_or_die(store, "k", t + kDay, 10 * kDay), 1u);
  }
  {
    InMemoryRateLimitStore store;
    record_or_die(store, "k", t);
    record_or_die(store, "k", t + kDay - 1);
    EXPECT_EQ(store.retained("k"), 2u);
    // A window longer than the retention sees only what was kept.
    EXPECT_EQ(count_or_die(store, "k", t + kDay - 1, 10 * kDay), 2u);
    record_or_die(store, "k", t + kDay + 5);
    EXPECT_EQ(count_or_die(store, "k", t + kDay + 5, 10 * kDay), 2u);
  }
  {
    // Pruning happens on record only; counts never change the list.
    InMemoryRateLimitStore store;
    record_or_die(store, "k", t);
    EXPECT_EQ(count_or_die(store, "k", t + 2 * kDay, 3 * kDay), 1u);
    EXPECT_EQ(store.retained("k"), 1u);
  }
}

// The store keeps runs of equal times; whatever order records arrive in, it
// must answer exactly like the plain list of timestamps it stands for.
TEST(InMemoryRateLimitStore, MatchesTheListModelForOutOfOrderRecords) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    InMemoryRateLimitStore store;
    std::vector<std::int64_t> model;
    std::int64_t clock = 1'000'000;
    for (int step = 0; step < 400; ++step) {
      // Mostly small steps forward, sometimes back (concurrent callers),
      // now and then a jump past the retention.
      const auto roll = rng() % 100;
      std::int64_t now = clock;
      if (roll < 60) {
        clock += static_cast<std::int64_t>(rng() % 3);
        now = clock;
      } else if (roll < 95) {
        now = clock - static_cast<std::int64_t>(rng() % 120);
      } else {
        clock += kDay - 50 + static_cast<std::int64_t>(rng() % 100);
        now = clock;
      }
      record_or_die(store, "k", now);
      model.push_back(now);
      std::erase_if(model, [&](std::int64_t t) { return t <= now - kDay; });

      ASSERT_EQ(store.retained("k"), model.size()) << "after record at " << now;
      const std::int64_t at = clock - static_cast<std::int64_t>(rng() % 200) + 100;
      for (std::uint64_t window : {0ull, 1ull, 7ull, 60ull, 3600ull, 200'000ull}) {
        const auto expected = std::count_if(model.begin(), model.end(), [&](std::int64_t t) {
          return t <= at && at - static_cast<std::int64_t>(window) < t;
        });
        ASSERT_EQ(count_or_die(store, "k", at, window), static_cast<std::uint64_t>(expected))
            << "count at " << at << " window " << window;
      }
    }
  }
}

TEST(InMemoryRateLimitStore, ExtremeTimesAndWindowsDoNotOverflow) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  InMemoryRateLimitStore store;
  record_or_die(store, "k", kMin);
  record_or_die(store, "k", kMin + 1);
  EXPECT_EQ(store.retained("k"), 2u);
  EXPECT_EQ(count_or_die(store, "k", kMin + 1, kHuge), 2u);
  EXPECT_EQ(count_or_die(store, "k", kMin, 1), 1u);

  record_or_die(store, "k", kMax);
  EXPECT_EQ(store.retained("k"), 1u);
  EXPECT_EQ(count_or_die(store, "k", kMax, kHuge), 1u);
  EXPECT_EQ(count_or_die(store, "k", kMax, 0), 0u);
}

TEST(InMemoryRateLimitStore, ConcurrentRecordsAreAllCounted) {
  InMemoryRateLimitStore store;
  constexpr int kThreads = 4;
  constexpr int kRecords = 5000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&store, i] {
      for (int n = 0; n < kRecords; ++n) {
        // Each thread walks its own slightly shifted clock, so records
        // interleave out of order under the lock.
        const std::int64_t now = 5000 + n / 10 + i;
        if (!store.record(i % 2 == 0 ? "a" : "b", now)) std::abort();
        if (!store.count(i % 2 == 0 ? "a" : "b", now, 60)) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.retained("a"), 2u * kRecords);
  EXPECT_EQ(store.retained("b"), 2u * kRecords);
  EXPECT_EQ(count_or_die(store, "a", 10'000, 10'000), 2u * kRecords);
}

TEST(InMemoryRateLimitStore, RecordAndCountCountsEachWindowIncludingTheNewEvent) {
  InMemoryRateLimitStore store;
  ASSERT_TRUE(store.record("k", 900));
  ASSERT_TRUE(store.record("k", 990));
  const std::uint64_t windows[] = {60, 3600, 1, 10};
  EXPECT_EQ(store.record_and_count("k", 1000, windows).value(),
            (std::vector<std::uint64_t>{2, 3, 1, 1}));  // 990 is on the 10 s edge
  EXPECT_EQ(store.record_and_count("k", 1000, {}).value(), std::vector<std::uint64_t>{});
  EXPECT_EQ(store.retained("k"), 4u);
  // Out of order: the counts are those of count() right after the record
  // (events after 950 lie outside every window ending at 950).
  EXPECT_EQ(store.record_and_count("k", 950, windows).value(),
            (std::vector<std::uint64_t>{2, 2, 1, 1}));
}

}  // namespace
}  // namespace ambrel
