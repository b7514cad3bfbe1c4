#include "ambrel/pq/verdict.h"

#include "ambrel/core/log.h"

namespace ambrel::pq {

Result<void, PqError> ReplayCache::check_and_insert(std::string_view nonce) {
  std::lock_guard lock(mu_);
  if (!seen_.emplace(nonce).second) return Err(PqError::replay(std::string(nonce)));
  if (seen_.size() > max_tracked_nonces_) {
    // Bounded by clearing, not eviction: the nonce just accepted goes too.
    // The event is emitted under the lock so that one clearing is one event.
    seen_.clear();
    AMBREL_LOG(kWarn, "ambrel_pq::verdict", "nonce cache cleared, consider increasing max_tracked_nonces");
  }
  return {};
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace ambrel::pq
