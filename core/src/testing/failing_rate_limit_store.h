// A RateLimitStore that forwards to an in-memory store and fails record or
// count on demand (tests only), for the fail-closed paths of the policy
// evaluator.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ambrel/core/rate_limit.h"

namespace ambrel::testing {

class FailingRateLimitStore final : public RateLimitStore {
 public:
  // Set from any thread; read on every call.
  std::atomic<bool> fail_record{false};
  std::atomic<bool> fail_count{false};

  Result<void, RateLimitStoreError> record(std::string_view key, std::int64_t now) override {
    records_.fetch_add(1);
    if (fail_record) return Err(unavailable());
    return inner_.record(key, now);
  }

  Result<std::uint64_t, RateLimitStoreError> count(std::string_view key, std::int64_t now,
                                                   std::uint64_t window_secs) override {
    counts_.fetch_add(1);
    if (fail_count) return Err(unavailable());
    return inner_.count(key, now, window_secs);
  }

  // Calls made so far, failed ones included.
  int records() const { return records_.load(); }
  int counts() const { return counts_.load(); }

  static RateLimitStoreError unavailable() {
    return {RateLimitStoreError::Kind::kBackendUnavailable, "connection refused"};
  }

 private:
  InMemoryRateLimitStore inner_;
  std::atomic<int> records_{0};
  std::atomic<int> counts_{0};
};

}  // namespace ambrel::testing
