// The secure channel's replay cache: the nonces of accepted signed payloads.
//
// By default it is bounded by clearing: when it would hold more than
// max_tracked_nonces it is emptied (WARN "nonce cache cleared, consider
// increasing max_tracked_nonces", target "ambrel_pq::verdict"), so a payload
// seen before the clearing is accepted again. With a maximum message age,
// a nonce is forgotten only once its payload is too old to be accepted
// anyway; should the cache still overflow, its oldest nonce is dropped (WARN
// "nonce cache full, oldest nonce dropped, consider increasing
// max_tracked_nonces").
//
// Thread safety: one mutex; check-and-insert is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ambrel/core/result.h"
#include "ambrel/core/string_map.h"
#include "ambrel/core/time.h"
#include "ambrel/pq/error.h"

namespace ambrel::pq {

class ReplayCache {
 public:
  static constexpr std::size_t kDefaultMaxTrackedNonces = 100000;

  // `max_age_secs`: nonces expire by age (see above); absent: by clearing.
  explicit ReplayCache(std::size_t max_tracked_nonces = kDefaultMaxTrackedNonces,
                       std::optional<std::int64_t> max_age_secs = std::nullopt)
      : max_tracked_nonces_(max_tracked_nonces), max_age_secs_(max_age_secs) {}

  // Fails with ReplayDetected when the nonce was seen; otherwise remembers
  // it. `signed_at` and `now` matter only with a maximum age.
  [[nodiscard]] Result<void, PqError> check_and_insert(std::string_view nonce, UtcTime signed_at = UtcTime(),
                                                       UtcTime now = UtcTime());
  std::size_t size() const;

 private:
  // Drops the nonces of payloads signed before `now` - max age.
  void expire(UtcTime now);
  // Forgets the nonce of the oldest payload (with a maximum age only).
  void drop_oldest();

  const std::size_t max_tracked_nonces_;
  const std::optional<std::int64_t> max_age_secs_;
  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::unordered_set<std::string, StringHash, std::equal_to<>> seen_;  // looked up by view
  // With a maximum age only: (signed_at, view of the nonce in seen_), oldest
  // first.
  std::set<std::pair<UtcTime, std::string_view>> by_age_;
};

}  // namespace ambrel::pq
