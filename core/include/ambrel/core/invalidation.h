// Invalidation broadcasting: the gate publishes every Invalidate verdict's
// scope through its InvalidationBroadcaster (a failed publish never changes
// the verdict), and every node's listeners receive it from the
// broadcaster's local channel.
//
// The channel is bounded: it holds the last C scopes (C rounded up to a
// power of two). A receiver gets every scope sent after it was created, in
// send order; one that falls more than C behind is told how many it missed
// (Lagged) and goes on with the oldest still held; once the sending side is
// gone and all is read, it is told Closed.
//
// A listener (spawn_listener) is a thread of its own that hands each scope
// to a handler; abort() tells it to stop and never waits for it, so a
// caller holding a lock the handler needs cannot deadlock.
//
// Thread safety: publish(), subscribe() and receivers' operations may run
// on any threads at once; one receiver is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ambrel/core/result.h"
#include "ambrel/core/verdict.h"

namespace ambrel {

struct InvalidationError {
  enum class Kind { kBackendUnavailable, kLagged, kClosed, kOther };
  Kind kind;
  std::string message;        // BackendUnavailable, Other
  std::uint64_t dropped = 0;  // Lagged

  // "invalidation broadcast backend unavailable: ...", "invalidation
  // subscriber lagged, N messages dropped", "invalidation channel closed" or
  // "invalidation broadcast: ...".
  std::string to_string() const;
};

namespace detail {
struct ChannelState;
}  // namespace detail

class InvalidationBroadcaster;
class ListenerHandle;
using ScopeHandler = std::function<void(const InvalidationScope&)>;
ListenerHandle spawn_listener(InvalidationBroadcaster& broadcaster, ScopeHandler handler);

// The receiving end of a channel.
class InvalidationReceiver {
 public:
  InvalidationReceiver(InvalidationReceiver&& other) noexcept;
  InvalidationReceiver& operator=(InvalidationReceiver&&) = delete;
  InvalidationReceiver(const InvalidationReceiver&) = delete;
  ~InvalidationReceiver();

  // The next scope; or Lagged with the number missed; or Closed. Blocks.
  [[nodiscard]] Result<InvalidationScope, InvalidationError> receive();
  // The same, or absent as soon as `stop` is set (and the channel woken).
  [[nodiscard]] std::optional<Result<InvalidationScope, InvalidationError>> receive_unless(
      const std::atomic<bool>& stop);

 private:
  friend class InvalidationChannel;
  friend ListenerHandle spawn_listener(InvalidationBroadcaster& broadcaster, ScopeHandler handler);
  InvalidationReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next);

  std::shared_ptr<detail::ChannelState> state_;
  std::uint64_t next_;  // the number of the next scope to read
};

// The sending side of a channel; dropping it closes the channel.
class InvalidationChannel {
 public:
  // REQUIRES: capacity >= 1 (rounded up to a power of two).
  explicit InvalidationChannel(std::size_t capacity);
  ~InvalidationChannel();
  InvalidationChannel(const InvalidationChannel&) = delete;
  InvalidationChannel& operator=(const InvalidationChannel&) = delete;

  // Never blocks, never fails; with no receiver the scope is dropped.
  void send(const InvalidationScope& scope);
  InvalidationReceiver subscribe() const;
  std::size_t receiver_count() const;
  std::size_t capacity() const;
  // Wakes every receiver waiting in receive_unless() so it rechecks `stop`.
  void wake_receivers() const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

class InvalidationBroadcaster {
 public:
  virtual ~InvalidationBroadcaster() = default;
  InvalidationBroadcaster() = default;
  InvalidationBroadcaster(const InvalidationBroadcaster&) = delete;
  InvalidationBroadcaster& operator=(const InvalidationBroadcaster&) = delete;

  [[nodiscard]] virtual Result<void, InvalidationError> publish(const InvalidationScope& scope) = 0;
  // A receiver of every scope this node receives from now on.
  virtual InvalidationReceiver subscribe() = 0;
};

// The gate's broadcaster when none is supplied: discards every scope; its
// receivers only ever see Closed, when it goes.
class NullInvalidationBroadcaster final : public InvalidationBroadcaster {
 public:
  [[nodiscard]] Result<void, InvalidationError> publish(const InvalidationScope&) override { return {}; }
  InvalidationReceiver subscribe() override { return channel_.subscribe(); }

 private:
  InvalidationChannel channel_{1};
};

// A process-local broadcaster: publish() sends on a channel of 1024 and
// never fails, also with nobody subscribed.
class InMemoryInvalidationBroadcaster final : public InvalidationBroadcaster {
 public:
  static constexpr std::size_t kCapacity = 1024;

  [[nodiscard]] Result<void, InvalidationError> publish(const InvalidationScope& scope) override;
  InvalidationReceiver subscribe() override { return channel_.subscribe(); }
  std::size_t subscriber_count() const { return channel_.receiver_count(); }

 private:
  InvalidationChannel channel_{kCapacity};
};

// Stops or queries one listener. Dropping it leaves the listener running.
class ListenerHandle {
 public:
  struct Control;
  explicit ListenerHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  // The listener stops when it next waits; a handler call already running
  // completes first. Never waits for the listener. Again: no effect.
  void abort();
  // True once abort() was called or the channel closed.
  bool is_finished() const;

 private:
  std::shared_ptr<Control> control_;
};

// Subscribes now (every scope published after the call returns reaches the
// handler), then runs the listener loop on a thread of its own: each scope
// to the handler in order; WARN "invalidation listener lagged, messages
// dropped" (field dropped) on a lag; DEBUG "invalidation listener: channel
// closed, exiting" and the end on Closed. Target "ambrel_core::invalidation".
// The broadcaster is not kept alive by the listener.
ListenerHandle spawn_listener(InvalidationBroadcaster& broadcaster, ScopeHandler handler);

}  // namespace ambrel
