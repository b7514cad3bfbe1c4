#include "ambrel/core/rate_limit.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace ambrel {
namespace {

constexpr std::string_view kPoisoned = "rate-limit lock poisoned";

StoreError poisoned_error() {
  return StoreError::rate_limit(StoreError::Kind::kOther, std::string(kPoisoned));
}

}  // namespace

Result<InMemoryRateLimitStore::Runs*, StoreError> InMemoryRateLimitStore::record_locked(
    std::string_view key, std::int64_t now) {
  if (poisoned_) return Err(poisoned_error());
  try {
    auto it = events_.find(key);
    if (it == events_.end()) it = events_.emplace(std::string(key), Runs{}).first;
    Runs& runs = it->second;

    // Concurrent callers read the clock before they take the lock, so a
    // record may arrive slightly out of time order: it joins its run at the
    // sorted position. In order (the usual case) this touches only the back.
    if (runs.empty() || runs.back().time < now) {
      runs.push_back({now, 1});
    } else if (runs.back().time == now) {
      ++runs.back().events;
    } else {
      auto pos = std::lower_bound(runs.begin(), runs.end(), now,
                                  [](const Run& run, std::int64_t t) { return run.time < t; });
      if (pos->time == now) {
        ++pos->events;
      } else {
        runs.insert(pos, Run{now, 1});
      }
    }

    // Runs are sorted, so dropping t <= now - retention from the front
    // removes exactly what a filter over the whole list would. When the
    // cutoff lies below the int64 range nothing can be at or before it.
    std::int64_t cutoff;
    if (!__builtin_sub_overflow(now, kRetentionSeconds, &cutoff)) {
      while (!runs.empty() && runs.front().time <= cutoff) runs.pop_front();
    }
    return &runs;
  } catch (...) {
    // The map may be half updated; refuse everything from now on rather
    // than count from state we cannot trust.
    poisoned_ = true;
    return Err(poisoned_error());
  }
}

std::uint64_t InMemoryRateLimitStore::count_runs(const Runs& runs, std::int64_t now,
                                                 std::uint64_t window_secs) {
  // The window is now - window_secs < t <= now; its lower end may lie far
  // below the int64 range, hence the wider type.
  const __int128 too_old = static_cast<__int128>(now) - static_cast<__int128>(window_secs);
  std::uint64_t total = 0;
  // Counts almost always ask about the newest events, so walk from the back
  // and stop at the first run that is too old.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    if (run->time > now) continue;
    if (run->time <= too_old) break;
    total += run->events;
  }
  return total;
}

Result<void, StoreError> RateLimitStore::record(std::string_view key, std::int64_t now) {
  auto recorded = record_and_count(key, now, {});
  if (!recorded) return Err(std::move(recorded).error());
  return {};
}

Result<std::uint64_t, StoreError> InMemoryRateLimitStore::count(
    std::string_view key, std::int64_t now, std::uint64_t window_secs) {
  std::shared_lock lock(mu_);
  if (poisoned_) return Err(poisoned_error());
  const auto it = events_.find(key);
  if (it == events_.end()) return 0;
  return count_runs(it->second, now, window_secs);
}

Result<std::vector<std::uint64_t>, StoreError> InMemoryRateLimitStore::record_and_count(
    std::string_view key, std::int64_t now, std::span<const std::uint64_t> windows) {
  std::vector<std::uint64_t> counts;
  counts.reserve(windows.size());
  std::unique_lock lock(mu_);
  auto recorded = record_locked(key, now);
  if (!recorded) return Err(std::move(recorded).error());
  for (const std::uint64_t window_secs : windows) counts.push_back(count_runs(**recorded, now, window_secs));
  return counts;
}

std::uint64_t InMemoryRateLimitStore::retained(std::string_view key) {
  std::shared_lock lock(mu_);
  const auto it = events_.find(key);
  if (it == events_.end()) return 0;
  std::uint64_t total = 0;
  for (const Run& run : it->second) total += run.events;
  return total;
}

}  // namespace ambrel
