#include "ambrel/redis/session_store.h"

namespace ambrel::redis {
namespace {

StoreError unavailable(std::string message) {
  return StoreError::session(StoreError::Kind::kBackendUnavailable, std::move(message));
}

std::string key_of(std::string_view session_id) { return "ambrel:session:" + std::string(session_id); }

}  // namespace

Result<std::optional<SessionState>, StoreError> session_from_reply(const Reply& reply) {
  if (reply.kind == Reply::Kind::kNil) return std::optional<SessionState>();
  auto state = session_state_from_json_text(reply.text);
  if (!state) {
    return Err(StoreError::session(StoreError::Kind::kCorruption, "session decode failed: " + state.error()));
  }
  return std::optional<SessionState>(std::move(*state));
}

Result<std::shared_ptr<RedisSessionStore>, StoreError> RedisSessionStore::from_url(std::string_view url,
                                                                                          std::uint64_t ttl_secs) {
  auto parsed = RedisUrl::parse(url);
  if (!parsed) return Err(unavailable(std::move(parsed).error()));
  if (ttl_secs == 0) {
    return Err(StoreError::session(StoreError::Kind::kOther, "ttl_secs must be > 0 (Redis treats 0 as expire-now)"));
  }
  auto connection = Connection::open(*parsed);
  if (!connection) return Err(unavailable(std::move(connection).error()));
  return std::shared_ptr<RedisSessionStore>(new RedisSessionStore(std::move(*connection), ttl_secs));
}

Result<std::optional<SessionState>, StoreError> RedisSessionStore::get(std::string_view session_id) {
  auto reply = connection_->command({"GET", key_of(session_id)});
  if (!reply) return Err(unavailable(std::move(reply).error()));
  return session_from_reply(*reply);
}

Result<void, StoreError> RedisSessionStore::put(std::string_view session_id, const SessionState& state) {
  auto reply =
      connection_->command({"SETEX", key_of(session_id), std::to_string(ttl_secs_), json::write(to_json(state))});
  if (!reply) return Err(unavailable(std::move(reply).error()));
  return {};
}

}  // namespace ambrel::redis
