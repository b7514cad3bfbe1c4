#include "ambrel/pq/verdict.h"

#include "ambrel/core/log.h"

namespace ambrel::pq {

Result<void, PqError> ReplayCache::check_and_insert(std::string_view nonce, UtcTime signed_at, UtcTime now) {
  std::lock_guard lock(mu_);
  if (max_age_secs_) expire(now);
  if (seen_.contains(nonce)) return Err(PqError::replay(std::string(nonce)));
  const auto inserted = by_age_.emplace(signed_at, std::string(nonce)).first;
  seen_.insert(inserted->second);
  if (seen_.size() > max_tracked_nonces_) {
    // The events are emitted under the lock so that one overflow is one event.
    if (max_age_secs_) {
      seen_.erase(by_age_.begin()->second);
      by_age_.erase(by_age_.begin());
      AMBREL_LOG(kWarn, "ambrel_pq::verdict", "nonce cache full, oldest nonce dropped, consider increasing max_tracked_nonces");
    } else {
      // Bounded by clearing, not eviction: the nonce just accepted goes too.
      seen_.clear();
      by_age_.clear();
      AMBREL_LOG(kWarn, "ambrel_pq::verdict", "nonce cache cleared, consider increasing max_tracked_nonces");
    }
  }
  return {};
}

void ReplayCache::expire(UtcTime now) {
  const std::optional<UtcTime> cutoff = now.plus_seconds(-*max_age_secs_);
  if (!cutoff) return;  // before the start of representable time: nothing is that old
  while (!by_age_.empty() && by_age_.begin()->first < *cutoff) {
    seen_.erase(by_age_.begin()->second);
    by_age_.erase(by_age_.begin());
  }
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace ambrel::pq
