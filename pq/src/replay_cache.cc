#include "ambrel/pq/replay_cache.h"

#include "ambrel/core/log.h"

namespace ambrel::pq {

Result<void, PqError> ReplayCache::check_and_insert(std::string_view nonce, UtcTime signed_at, UtcTime now) {
  std::lock_guard lock(mu_);
  if (max_age_secs_) expire(now);
  if (seen_.contains(nonce)) return Err(PqError::replay(std::string(nonce)));
  const std::string_view kept = *seen_.emplace(nonce).first;
  if (max_age_secs_) by_age_.emplace(signed_at, kept);
  if (seen_.size() > max_tracked_nonces_) {
    // The events are emitted under the lock so that one overflow is one event.
    if (max_age_secs_) {
      drop_oldest();
      AMBREL_LOG(kWarn, "ambrel_pq::verdict", "nonce cache full, oldest nonce dropped, consider increasing max_tracked_nonces");
    } else {
      // Bounded by clearing, not eviction: the nonce just accepted goes too.
      seen_.clear();
      AMBREL_LOG(kWarn, "ambrel_pq::verdict", "nonce cache cleared, consider increasing max_tracked_nonces");
    }
  }
  return {};
}

void ReplayCache::expire(UtcTime now) {
  const std::optional<UtcTime> cutoff = now.plus_seconds(-*max_age_secs_);
  if (!cutoff) return;  // before the start of representable time: nothing is that old
  while (!by_age_.empty() && by_age_.begin()->first < *cutoff) drop_oldest();
}

void ReplayCache::drop_oldest() {
  // The view points into seen_, so the nonce itself goes last.
  const std::string_view nonce = by_age_.begin()->second;
  by_age_.erase(by_age_.begin());
  seen_.erase(seen_.find(nonce));
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace ambrel::pq
