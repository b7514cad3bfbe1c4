// A bounded queue of log events between the threads that emit them and the
// Python code that hands them to `logging`.
//
// Emitting never waits for room: when `capacity` events are queued, push
// drops the event and counts it. The lock is held only to append an event
// that is already built, or to swap the whole batch out.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ambrel::py {

struct QueuedLogEvent {
  int level = 0;  // an ambrel::log::Level
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  double created = 0.0;  // Unix seconds at emission
};

class LogQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  // REQUIRES: capacity > 0.
  explicit LogQueue(std::size_t capacity = kDefaultCapacity);

  // Appends `event`, or drops and counts it when the queue is full.
  // `wake`: also end a wait() under way (or the next one).
  bool push(QueuedLogEvent&& event, bool wake);

  // Returns when a push with `wake` happened since the last return, when
  // stop() was called, or after `timeout`. False once stopped.
  bool wait(std::chrono::milliseconds timeout);
  void stop();

  // Replaces the contents of `out` with every queued event, oldest first,
  // and returns the number dropped since the previous take.
  std::uint64_t take(std::vector<QueuedLogEvent>& out);

  // True when events may be queued; a cheap hint for the emitting thread,
  // which always sees its own pushes.
  bool pending() const { return pending_.load(std::memory_order_relaxed); }

  // Events dropped since construction.
  std::uint64_t dropped() const;

  // REQUIRES: capacity > 0. Events already queued beyond it stay.
  void set_capacity(std::size_t capacity);

 private:
  mutable std::mutex mu_;
  std::condition_variable woken_cv_;
  // Protected by mu_.
  std::vector<QueuedLogEvent> events_;
  std::size_t capacity_;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  bool woken_ = false;
  bool stopped_ = false;

  std::atomic<bool> pending_{false};
};

}  // namespace ambrel::py
