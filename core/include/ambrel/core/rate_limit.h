// RateLimitStore: timestamped events per text key, recorded by the policy
// evaluator once per evaluation and counted inside a window for rate_limit
// conditions. InMemoryRateLimitStore is the in-process implementation.
//
// The evaluator records and counts in one call, record_and_count, which a
// store performs atomically: each evaluation sees exactly the events recorded
// before its own, plus its own. So evaluations racing on one key, in one
// process or in many sharing a store, are permitted exactly `max` times in a
// window, never fewer.
//
// Contract (fail-closed): a store never hides an error; the policy evaluator
// refuses on an error.
// Thread safety: implementations must allow concurrent calls; records and
// counts for one key are serialised.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/result.h"
#include "ambrel/core/store_error.h"
#include "ambrel/core/string_map.h"

namespace ambrel {

class RateLimitStore {
 public:
  virtual ~RateLimitStore() = default;
  RateLimitStore() = default;
  RateLimitStore(const RateLimitStore&) = delete;
  RateLimitStore& operator=(const RateLimitStore&) = delete;

  // Records one event at `now` (whole Unix seconds) under `key`: a
  // record_and_count that counts no window.
  [[nodiscard]] Result<void, StoreError> record(std::string_view key, std::int64_t now);
  // Counts the events t of `key` with now - window_secs < t <= now.
  [[nodiscard]] virtual Result<std::uint64_t, StoreError> count(
      std::string_view key, std::int64_t now, std::uint64_t window_secs) = 0;
  // record(key, now) and then count(key, now, w) for each w of `windows`, as
  // one atomic step: no other record of `key` falls between them. The counts
  // come in the order of `windows`.
  [[nodiscard]] virtual Result<std::vector<std::uint64_t>, StoreError> record_and_count(
      std::string_view key, std::int64_t now, std::span<const std::uint64_t> windows) = 0;
};

// Keeps 24 hours of events per key in memory. Keys are never removed; only
// their old events are pruned (on record). A failure in the middle of an
// update poisons the store: every later call fails with "rate-limit lock
// poisoned".
class InMemoryRateLimitStore final : public RateLimitStore {
 public:
  static constexpr std::int64_t kRetentionSeconds = 86400;

  [[nodiscard]] Result<std::uint64_t, StoreError> count(
      std::string_view key, std::int64_t now, std::uint64_t window_secs) override;
  [[nodiscard]] Result<std::vector<std::uint64_t>, StoreError> record_and_count(
      std::string_view key, std::int64_t now, std::span<const std::uint64_t> windows) override;

  // Events currently retained for `key` (diagnostics and tests).
  std::uint64_t retained(std::string_view key);

 private:
  // Events of one second are kept as one run; runs are sorted by time.
  struct Run {
    std::int64_t time;
    std::uint64_t events;
  };

  using Runs = std::deque<Run>;

  // Both need mu_ held, exclusively for the record.
  Result<Runs*, StoreError> record_locked(std::string_view key, std::int64_t now);
  static std::uint64_t count_runs(const Runs& runs, std::int64_t now, std::uint64_t window_secs);

  std::shared_mutex mu_;
  // State below is protected by mu_.
  bool poisoned_ = false;
  StringMap<Runs> events_;
};

}  // namespace ambrel
