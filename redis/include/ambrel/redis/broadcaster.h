// RedisInvalidationBroadcaster: invalidation over Redis publish/subscribe.
// publish() sends the scope's JSON to the channel; a bridge thread with a
// subscription connection of its own forwards every decoded scope to the
// local channel (capacity 1024) that subscribe() hands receivers of, so a
// node's own publishes come back to it through Redis like everyone else's.
// The bridge retries every 2 seconds while Redis is away, and stops when the
// broadcaster goes (its receivers then close after draining).
//
// Log events, target "ambrel_redis::broadcaster": DEBUG "redis pubsub
// bridge: no local subscribers, sleeping" (channel); WARN "redis pubsub
// bridge error, retrying" (error, channel); WARN "redis pubsub: bad payload
// type" (error); WARN "redis pubsub: invalidation scope decode failed"
// (error).
//
// Thread safety: publish() and subscribe() from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ambrel/core/invalidation.h"
#include "ambrel/redis/connection.h"

namespace ambrel::redis {

struct RedisBroadcasterError {
  enum class Kind { kClient, kConnection };
  Kind kind;
  std::string message;
  // "redis client error: ..." or "redis connection manager: ...".
  std::string to_string() const;
};

// How the bridge reads a subscription's pushed reply: the scope of a
// message, nullopt for anything else (the subscription's confirmation); a
// message whose payload is no scope is a problem, logged as `event`.
struct PushProblem {
  std::string_view event;
  std::string error;
};
[[nodiscard]] Result<std::optional<InvalidationScope>, PushProblem> scope_from_push(const Reply& pushed);

class RedisInvalidationBroadcaster final : public InvalidationBroadcaster {
 public:
  [[nodiscard]] static Result<std::shared_ptr<RedisInvalidationBroadcaster>, RedisBroadcasterError> from_url(
      std::string_view url, std::string channel);
  // Stops the bridge and waits for it (it never needs anything the caller
  // could hold).
  ~RedisInvalidationBroadcaster() override;

  [[nodiscard]] Result<void, InvalidationError> publish(const InvalidationScope& scope) override;
  InvalidationReceiver subscribe() override { return local_.subscribe(); }
  std::size_t subscriber_count() const { return local_.receiver_count(); }
  const std::string& channel() const { return channel_; }
  const RedisUrl& url() const { return connection_->url(); }

 private:
  RedisInvalidationBroadcaster(std::shared_ptr<Connection> connection, std::string channel)
      : connection_(std::move(connection)), channel_(std::move(channel)) {}
  void run_bridge();
  // One subscription: until the connection ends or the bridge stops.
  void relay(Link& link);

  const std::shared_ptr<Connection> connection_;
  const std::string channel_;
  InvalidationChannel local_{InMemoryInvalidationBroadcaster::kCapacity};

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  Link* subscription_ = nullptr;  // protected by mu_: the link the bridge reads, to shut it down
  std::thread bridge_;
};

}  // namespace ambrel::redis
