#include "ambrel/redis/broadcaster.h"

#include <chrono>

#include "ambrel/core/log.h"

namespace ambrel::redis {
namespace {

constexpr std::string_view kTarget = "ambrel_redis::broadcaster";
constexpr std::chrono::seconds kRetryDelay{2};

}  // namespace

Result<std::optional<InvalidationScope>, PushProblem> scope_from_push(const Reply& pushed) {
  // ["message", channel, payload]
  if (pushed.kind != Reply::Kind::kArray || pushed.elements.size() != 3 || pushed.elements[0].text != "message") {
    return std::optional<InvalidationScope>();
  }
  const Reply& payload = pushed.elements[2];
  if (payload.kind != Reply::Kind::kString) {
    return Err(PushProblem{"redis pubsub: bad payload type", "payload is not a bulk string"});
  }
  auto scope = invalidation_scope_from_json_text(payload.text);
  if (!scope) return Err(PushProblem{"redis pubsub: invalidation scope decode failed", std::move(scope).error()});
  return std::optional<InvalidationScope>(std::move(*scope));
}

std::string RedisBroadcasterError::to_string() const {
  switch (kind) {
    case Kind::kClient: return "redis client error: " + message;
    case Kind::kConnection: return "redis connection manager: " + message;
  }
  return message;
}

Result<std::shared_ptr<RedisInvalidationBroadcaster>, RedisBroadcasterError> RedisInvalidationBroadcaster::from_url(
    std::string_view url, std::string channel) {
  auto parsed = RedisUrl::parse(url);
  if (!parsed) return Err(RedisBroadcasterError{RedisBroadcasterError::Kind::kClient, std::move(parsed).error()});
  auto connection = Connection::open(*parsed);
  if (!connection) {
    return Err(RedisBroadcasterError{RedisBroadcasterError::Kind::kConnection, std::move(connection).error()});
  }
  std::shared_ptr<RedisInvalidationBroadcaster> broadcaster(
      new RedisInvalidationBroadcaster(std::move(*connection), std::move(channel)));
  broadcaster->bridge_ = std::thread([raw = broadcaster.get()] { raw->run_bridge(); });
  return broadcaster;
}

RedisInvalidationBroadcaster::~RedisInvalidationBroadcaster() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (subscription_ != nullptr) subscription_->shut_down();
  }
  wake_.notify_all();
  if (bridge_.joinable()) bridge_.join();
}

Result<void, InvalidationError> RedisInvalidationBroadcaster::publish(const InvalidationScope& scope) {
  auto reply = connection_->command({"PUBLISH", channel_, json::write(to_json(scope))});
  if (!reply) return Err(InvalidationError{InvalidationError::Kind::kBackendUnavailable, std::move(reply).error(), 0});
  return {};
}

void RedisInvalidationBroadcaster::run_bridge() {
  while (!stop_) {
    // The destructor's stop_ cuts a connect short.
    const Deadline deadline = Clock::now() + connection_->url().timeout;
    auto link = Link::open(connection_->endpoint(), deadline, &stop_);
    Result<Reply, std::string> subscribed = link ? link->command({"SUBSCRIBE", channel_}, deadline)
                                                 : Result<Reply, std::string>(Err(link.error()));
    if (!subscribed && link) subscribed = Err(connection_->endpoint().masked(std::move(subscribed).error()));
    if (subscribed) {
      relay(*link);
      if (local_.receiver_count() == 0 && !stop_) {
        AMBREL_LOG(kDebug, kTarget, "redis pubsub bridge: no local subscribers, sleeping", {"channel", channel_});
      }
    } else if (!stop_) {
      AMBREL_LOG(kWarn, kTarget, "redis pubsub bridge error, retrying", {"error", subscribed.error()},
                 {"channel", channel_});
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, kRetryDelay, [this] { return stop_.load(); });
  }
}

void RedisInvalidationBroadcaster::relay(Link& link) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    subscription_ = &link;
  }
  // Reads wait without a time limit: the subscription may be quiet for
  // hours. The destructor shuts the socket down to end a read.
  for (;;) {
    auto message = link.next_reply();
    if (!message) break;  // the connection ended (or was shut down)
    auto scope = scope_from_push(*message);
    if (!scope) {
      AMBREL_LOG(kWarn, kTarget, scope.error().event, {"error", scope.error().error});
    } else if (*scope) {
      local_.send(**scope);
    }
  }
  std::lock_guard lock(mu_);
  subscription_ = nullptr;
}

}  // namespace ambrel::redis
