#include "ambrel/redis/rate_limit.h"

#include <limits>

#include "ambrel/core/uuid.h"

namespace ambrel::redis {
namespace {

RateLimitStoreError unavailable(std::string message) {
  return {RateLimitStoreError::Kind::kBackendUnavailable, std::move(message)};
}

std::string key_of(std::string_view key) { return "ambrel:rl:" + std::string(key); }

}  // namespace

Result<std::shared_ptr<RedisRateLimitStore>, RateLimitStoreError> RedisRateLimitStore::from_url(std::string_view url) {
  auto parsed = RedisUrl::parse(url);
  if (!parsed) return Err(unavailable(std::move(parsed).error()));
  auto connection = Connection::open(*parsed);
  if (!connection) return Err(unavailable(std::move(connection).error()));
  return std::shared_ptr<RedisRateLimitStore>(new RedisRateLimitStore(std::move(*connection)));
}

Result<void, RateLimitStoreError> RedisRateLimitStore::record(std::string_view key, std::int64_t now) {
  const std::string redis_key = key_of(key);
  const std::string score = std::to_string(now);
  auto replies = connection_->pipeline({
      {"MULTI"},
      {"ZADD", redis_key, score, score + ":" + Uuid::new_v4().to_string()},
      {"ZREMRANGEBYSCORE", redis_key, std::to_string(std::numeric_limits<std::int64_t>::min()),
       std::to_string(now - kRetentionSeconds)},
      {"EXPIRE", redis_key, std::to_string(kRetentionSeconds)},
      {"EXEC"},
  });
  if (!replies) return Err(unavailable(std::move(replies).error()));
  // A transaction that did not run answers EXEC with nil.
  if (replies->back().kind != Reply::Kind::kArray) return Err(unavailable("transaction aborted"));
  return {};
}

Result<std::uint64_t, RateLimitStoreError> RedisRateLimitStore::count(std::string_view key, std::int64_t now,
                                                                      std::uint64_t window_secs) {
  // Windows beyond the range of time stamps count everything.
  const std::int64_t from = window_secs >= (std::uint64_t{1} << 62) ? std::numeric_limits<std::int64_t>::min()
                                                                     : now - static_cast<std::int64_t>(window_secs);
  auto reply = connection_->command({"ZCOUNT", key_of(key), "(" + std::to_string(from), std::to_string(now)});
  if (!reply) return Err(unavailable(std::move(reply).error()));
  if (reply->kind != Reply::Kind::kInteger || reply->integer < 0) return Err(unavailable("unexpected ZCOUNT reply"));
  return static_cast<std::uint64_t>(reply->integer);
}

}  // namespace ambrel::redis
