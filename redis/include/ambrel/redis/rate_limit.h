// RedisRateLimitStore: the rate-limit store over Redis, so that limits hold
// across replicas. Key k is the sorted set "ambrel:rl:k"; each event is a
// member "<now>:<uuid>" scored by its time; a record prunes what is 24 hours
// old and refreshes the key's expiry, all in one MULTI/EXEC pipeline, which
// in record_and_count also holds the ZCOUNT of every window asked for.
//
// Thread safety: no lock of its own; calls share the connection.
#pragma once

#include <memory>
#include <string>

#include "ambrel/core/rate_limit.h"
#include "ambrel/redis/connection.h"

namespace ambrel::redis {

// How the store reads its replies (BackendUnavailable for any other shape):
// a ZCOUNT's answer, and EXEC's answer to record_and_count's transaction,
// whose elements from `first` on are the counts of the `windows` windows.
[[nodiscard]] Result<std::uint64_t, StoreError> count_from_reply(const Reply& reply);
[[nodiscard]] Result<std::vector<std::uint64_t>, StoreError> counts_from_exec(const Reply& executed, std::size_t first,
                                                                            std::size_t windows);

class RedisRateLimitStore final : public RateLimitStore {
 public:
  static constexpr std::int64_t kRetentionSeconds = 86400;

  // Every failure is BackendUnavailable with the client's text.
  [[nodiscard]] static Result<std::shared_ptr<RedisRateLimitStore>, StoreError> from_url(std::string_view url);

  [[nodiscard]] Result<std::uint64_t, StoreError> count(std::string_view key, std::int64_t now,
                                                                 std::uint64_t window_secs) override;
  [[nodiscard]] Result<std::vector<std::uint64_t>, StoreError> record_and_count(
      std::string_view key, std::int64_t now, std::span<const std::uint64_t> windows) override;
  const RedisUrl& url() const { return connection_->url(); }

 private:
  explicit RedisRateLimitStore(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  const std::shared_ptr<Connection> connection_;
};

}  // namespace ambrel::redis
