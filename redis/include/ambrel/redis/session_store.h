// RedisSessionStore: the session store over Redis, so that every replica
// sees the same sessions and invalidations. Session x is the string
// "ambrel:session:x" holding the SessionState JSON, written with SETEX so
// that it lives ttl_secs after its last write.
//
// Thread safety: no lock of its own; calls share the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ambrel/core/session_store.h"
#include "ambrel/redis/connection.h"

namespace ambrel::redis {

// How the store reads GET's answer: nil is no session; anything else must
// hold a SessionState's JSON (Corruption otherwise).
[[nodiscard]] Result<std::optional<SessionState>, StoreError> session_from_reply(const Reply& reply);

class RedisSessionStore final : public SessionStore {
 public:
  static constexpr std::uint64_t kDefaultTtlSecs = 86400;

  // The URL is examined before the TTL; ttl_secs 0: Other "ttl_secs must be
  // > 0 (Redis treats 0 as expire-now)"; connection failures:
  // BackendUnavailable.
  [[nodiscard]] static Result<std::shared_ptr<RedisSessionStore>, StoreError> from_url(
      std::string_view url, std::uint64_t ttl_secs = kDefaultTtlSecs);

  [[nodiscard]] Result<std::optional<SessionState>, StoreError> get(std::string_view session_id) override;
  [[nodiscard]] Result<void, StoreError> put(std::string_view session_id, const SessionState& state) override;

  std::uint64_t ttl_secs() const { return ttl_secs_; }
  const RedisUrl& url() const { return connection_->url(); }

 private:
  RedisSessionStore(std::shared_ptr<Connection> connection, std::uint64_t ttl_secs)
      : connection_(std::move(connection)), ttl_secs_(ttl_secs) {}

  const std::shared_ptr<Connection> connection_;
  const std::uint64_t ttl_secs_;
};

}  // namespace ambrel::redis
