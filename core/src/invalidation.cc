/*
 * Delivers invalidation scopes from one sender to many receivers through a fixed ring, and runs
 * handlers for them on background threads. Channel and receivers share one ChannelState under its
 * mutex; a send overwrites the oldest slot instead of waiting, and each receiver keeps its own
 * cursor into the count of scopes sent. A receiver that falls more than a ring behind is told how
 * many scopes it lost, then resumes at the oldest one held. Destroying the channel closes the
 * state, which lives on until its receivers have let go of it.
 */
#include "ambrel/core/invalidation.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ambrel/core/log.h"

namespace ambrel {

std::string InvalidationError::to_string() const {
  switch (kind) {
    case Kind::kBackendUnavailable: return "invalidation broadcast backend unavailable: " + message;
    case Kind::kLagged: return "invalidation subscriber lagged, " + std::to_string(dropped) + " messages dropped";
    case Kind::kClosed: return "invalidation channel closed";
    case Kind::kOther: return "invalidation broadcast: " + message;
  }
  // Reached only when kind holds a value outside the enumerators, as each case above returns.
  return message;
}


// ------------------------------------------------------------------ channel

namespace detail {

struct ChannelState {
  // Rounds up to a power of two, with at least one slot: 0 gives 1 and 1000 gives 1024.
  explicit ChannelState(std::size_t capacity) : ring(std::bit_ceil(std::max<std::size_t>(capacity, 1))) {}

  std::mutex mu;
  std::condition_variable cv;
  // State below is protected by mu.
  std::vector<InvalidationScope> ring;  // scope n sits at ring[n % size]
  std::uint64_t sent = 0;               // scopes sent so far
  std::size_t receivers = 0;
  bool closed = false;

  // Ends every wait under way. Taking the lock first means a receiver is
  // either waiting already or sees the change that caused the wake before
  // it waits.
  void wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "ambrel_core::invalidation";

}  // namespace

InvalidationChannel::InvalidationChannel(std::size_t capacity)
    : state_(std::make_shared<detail::ChannelState>(capacity)) {}

// Receivers still share the state, so they can read what is buffered before they see closed.
InvalidationChannel::~InvalidationChannel() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

void InvalidationChannel::send(const InvalidationScope& scope) {
  {
    std::lock_guard lock(state_->mu);
    // sent stays as it is here, so a scope nobody was subscribed for leaves no gap that a later
    // receiver could take for lag.
    if (state_->receivers == 0) return;  // nobody would ever read it
    state_->ring[state_->sent % state_->ring.size()] = scope;
    ++state_->sent;
  }
  state_->cv.notify_all();
}

// The cursor starts at sent, so a receiver gets only scopes sent after this call. Counting it and
// reading sent under one lock leaves no moment in which a send could slip between the two.
InvalidationReceiver InvalidationChannel::subscribe() const {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
  return InvalidationReceiver(state_, state_->sent);
}

std::size_t InvalidationChannel::receiver_count() const {
  std::lock_guard lock(state_->mu);
  return state_->receivers;
}

// Needs no lock because the ring keeps the length it was built with.
std::size_t InvalidationChannel::capacity() const { return state_->ring.size(); }

void InvalidationChannel::wake_receivers() const { state_->wake(); }

InvalidationReceiver::InvalidationReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

// Leaves other without a state, so that its destructor does not lower the receiver count a second
// time.
InvalidationReceiver::InvalidationReceiver(InvalidationReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

InvalidationReceiver::~InvalidationReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  --state_->receivers;
}

Result<InvalidationScope, InvalidationError> InvalidationReceiver::receive() {
  static const std::atomic<bool> kNever{false};
  // receive_unless() returns an empty optional only when stop is set, and kNever never is, so
  // there is always a result to dereference.
  return *receive_unless(kNever);
}

// Blocks until there is something to report. The order of the checks matters: stop wins even over
// buffered scopes, lag comes before reading because the slot at next_ is already overwritten, and
// closed comes last so that buffered scopes are drained first. Must not be called on a receiver
// that was moved from.
std::optional<Result<InvalidationScope, InvalidationError>> InvalidationReceiver::receive_unless(
    const std::atomic<bool>& stop) {
  detail::ChannelState& state = *state_;
  std::unique_lock lock(state.mu);
  state.cv.wait(lock, [&] { return stop.load() || next_ < state.sent || state.closed; });
  if (stop.load()) return std::nullopt;
  const std::uint64_t held = state.ring.size();
  // With 4 slots, sent at 6 and next_ at 0, dropped is 6 - 4 - 0 = 2 and next_ becomes 2, the
  // oldest scope still held. The next call then reads ring[2].
  if (state.sent - next_ > held) {
    const std::uint64_t dropped = state.sent - held - next_;
    next_ = state.sent - held;
    return Result<InvalidationScope, InvalidationError>(
        Err(InvalidationError{InvalidationError::Kind::kLagged, {}, dropped}));
  }
  if (next_ < state.sent) return Result<InvalidationScope, InvalidationError>(state.ring[next_++ % held]);
  return Result<InvalidationScope, InvalidationError>(Err(InvalidationError{InvalidationError::Kind::kClosed, {}, 0}));
}

Result<void, InvalidationError> InMemoryInvalidationBroadcaster::publish(const InvalidationScope& scope) {
  channel_.send(scope);
  return {};
}

// ----------------------------------------------------------------- listener

struct ListenerHandle::Control {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::weak_ptr<detail::ChannelState> channel;  // to wake the listener; never kept alive by it
};

// stop must be set before the wake, or the listener could check it, find it false and go back to
// waiting. finished is set here too, so is_finished() is true at once even while a handler call is
// still running.
void ListenerHandle::abort() {
  control_->stop = true;
  control_->finished = true;
  if (auto channel = control_->channel.lock()) channel->wake();
}

bool ListenerHandle::is_finished() const { return control_->finished; }

ListenerHandle spawn_listener(InvalidationBroadcaster& broadcaster, ScopeHandler handler) {
  // Subscribes on the calling thread, so scopes published after spawn_listener() returns reach the
  // listener even if its thread has not started yet.
  auto receiver = std::make_shared<InvalidationReceiver>(broadcaster.subscribe());
  auto control = std::make_shared<ListenerHandle::Control>();
  control->channel = receiver->state_;
  // Detached: nothing ever waits for a listener (its handler may need a lock
  // that the one who stops it holds); it ends by itself.
  std::thread([receiver, control, handler = std::move(handler)] {
    for (;;) {
      auto next = receiver->receive_unless(control->stop);
      // Empty means abort() was called; this way out logs nothing.
      if (!next) break;
      if (*next) {
        handler(**next);
      } else if (next->error().kind == InvalidationError::Kind::kLagged) {
        AMBREL_LOG(kWarn, kTarget, "invalidation listener lagged, messages dropped",
                   {"dropped", std::to_string(next->error().dropped)});
      } else {
        AMBREL_LOG(kDebug, kTarget, "invalidation listener: channel closed, exiting");
        break;
      }
    }
    // Set before the thread releases its receiver, so receiver_count() may still include a
    // listener that reports finished.
    control->finished = true;
  }).detach();
  return ListenerHandle(std::move(control));
}

}  // namespace ambrel
