// A RateLimitStore that forwards to an in-memory store and fails on demand
// (tests only), for the fail-closed paths of the policy evaluator. It also
// remembers which windows the evaluator asked it to count.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambrel/core/rate_limit.h"

namespace ambrel::testing {

class FailingRateLimitStore final : public RateLimitStore {
 public:
  // Set from any thread; read on every call.
  std::atomic<bool> fail{false};

  Result<std::uint64_t, StoreError> count(std::string_view key, std::int64_t now,
                                                   std::uint64_t window_secs) override {
    calls_.fetch_add(1);
    if (fail) return Err(unavailable());
    return inner_.count(key, now, window_secs);
  }

  Result<std::vector<std::uint64_t>, StoreError> record_and_count(
      std::string_view key, std::int64_t now, std::span<const std::uint64_t> windows) override {
    calls_.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      last_windows_.assign(windows.begin(), windows.end());
    }
    if (fail) return Err(unavailable());
    return inner_.record_and_count(key, now, windows);
  }

  // Calls made so far, failed ones included.
  int calls() const { return calls_.load(); }
  std::vector<std::uint64_t> last_windows() {
    std::lock_guard lock(mu_);
    return last_windows_;
  }

  static StoreError unavailable() {
    return StoreError::rate_limit(StoreError::Kind::kBackendUnavailable, "connection refused");
  }

 private:
  InMemoryRateLimitStore inner_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::uint64_t> last_windows_;
};

}  // namespace ambrel::testing
