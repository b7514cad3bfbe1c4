// The secure channel's replay cache: the nonces of accepted signed payloads.
// Bounded by clearing: when it would hold more than max_tracked_nonces it is
// emptied (WARN "nonce cache cleared, consider increasing max_tracked_nonces",
// target "ambrel_pq::verdict").
//
// Thread safety: one mutex; check-and-insert is atomic.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ambrel/core/result.h"
#include "ambrel/pq/keys.h"

namespace ambrel::pq {

class ReplayCache {
 public:
  static constexpr std::size_t kDefaultMaxTrackedNonces = 100000;

  explicit ReplayCache(std::size_t max_tracked_nonces = kDefaultMaxTrackedNonces)
      : max_tracked_nonces_(max_tracked_nonces) {}

  // Fails with ReplayDetected when the nonce was seen; otherwise remembers it.
  [[nodiscard]] Result<void, PqError> check_and_insert(std::string_view nonce);
  std::size_t size() const;

 private:
  const std::size_t max_tracked_nonces_;
  mutable std::mutex mu_;
  // Protected by mu_.
  std::unordered_set<std::string> seen_;
};

}  // namespace ambrel::pq
