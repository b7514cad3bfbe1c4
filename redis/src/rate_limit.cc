#include "ambrel/redis/rate_limit.h"

#include <limits>

#include "ambrel/core/uuid.h"

namespace ambrel::redis {
namespace {

StoreError unavailable(std::string message) {
  return StoreError::rate_limit(StoreError::Kind::kBackendUnavailable, std::move(message));
}

std::string key_of(std::string_view key) { return "ambrel:rl:" + std::string(key); }

// Events after `now` count too: they were recorded by a replica whose clock
// runs ahead of ours, and leaving them out would let the two replicas
// together permit more than the limit.
Argv zcount(const std::string& redis_key, std::int64_t now, std::uint64_t window_secs) {
  // Windows beyond the range of time stamps count everything.
  const std::int64_t from = window_secs >= (std::uint64_t{1} << 62) ? std::numeric_limits<std::int64_t>::min()
                                                                     : now - static_cast<std::int64_t>(window_secs);
  return {"ZCOUNT", redis_key, "(" + std::to_string(from), "+inf"};
}

}  // namespace

Result<std::uint64_t, StoreError> count_from_reply(const Reply& reply) {
  if (reply.kind != Reply::Kind::kInteger || reply.integer < 0) return Err(unavailable("unexpected ZCOUNT reply"));
  return static_cast<std::uint64_t>(reply.integer);
}

Result<std::vector<std::uint64_t>, StoreError> counts_from_exec(const Reply& executed, std::size_t first,
                                                                std::size_t windows) {
  // A transaction that did not run answers EXEC with nil.
  if (executed.kind != Reply::Kind::kArray) return Err(unavailable("transaction aborted"));
  if (executed.elements.size() != first + windows) return Err(unavailable("unexpected EXEC reply"));
  std::vector<std::uint64_t> counts;
  counts.reserve(windows);
  for (std::size_t i = first; i < executed.elements.size(); ++i) {
    AMBREL_ASSIGN_OR_RETURN(const std::uint64_t counted, count_from_reply(executed.elements[i]));
    counts.push_back(counted);
  }
  return counts;
}

Result<std::shared_ptr<RedisRateLimitStore>, StoreError> RedisRateLimitStore::from_url(std::string_view url) {
  auto parsed = RedisUrl::parse(url);
  if (!parsed) return Err(unavailable(std::move(parsed).error()));
  auto connection = Connection::open(*parsed);
  if (!connection) return Err(unavailable(std::move(connection).error()));
  return std::shared_ptr<RedisRateLimitStore>(new RedisRateLimitStore(std::move(*connection)));
}

Result<std::vector<std::uint64_t>, StoreError> RedisRateLimitStore::record_and_count(
    std::string_view key, std::int64_t now, std::span<const std::uint64_t> windows) {
  // One transaction: the ZCOUNTs see this record and every record that
  // committed before it, none after it.
  const std::string redis_key = key_of(key);
  const std::string score = std::to_string(now);
  std::vector<Argv> commands = {
      {"MULTI"},
      {"ZADD", redis_key, score, score + ":" + Uuid::new_v4().to_string()},
      {"ZREMRANGEBYSCORE", redis_key, std::to_string(std::numeric_limits<std::int64_t>::min()),
       std::to_string(now - kRetentionSeconds)},
      {"EXPIRE", redis_key, std::to_string(kRetentionSeconds)},
  };
  // EXEC answers for every command after MULTI, so the counts start here.
  const std::size_t counts_from = commands.size() - 1;
  for (const std::uint64_t window_secs : windows) commands.push_back(zcount(redis_key, now, window_secs));
  commands.push_back({"EXEC"});

  auto replies = connection_->pipeline(commands);
  if (!replies) return Err(unavailable(std::move(replies).error()));
  return counts_from_exec(replies->back(), counts_from, windows.size());
}

Result<std::uint64_t, StoreError> RedisRateLimitStore::count(std::string_view key, std::int64_t now,
                                                                      std::uint64_t window_secs) {
  auto reply = connection_->command(zcount(key_of(key), now, window_secs));
  if (!reply) return Err(unavailable(std::move(reply).error()));
  return count_from_reply(*reply);
}

}  // namespace ambrel::redis
