// The module's sink for the core's log events: every routed event is copied
// into one process-wide LogQueue, and Python takes the events from there.
//
// The sink never calls into Python and never waits for the GIL, so any
// thread may emit at any time, during interpreter exit included. A thread
// with a Python thread state (one inside a module call, under the GIL)
// leaves its events for the call to hand over before it returns; any other
// thread (a listener, the Redis bridge) also wakes the delivery thread.
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "log_queue.h"

namespace ambrel::py {

namespace detail {
// Never destroyed: threads of the core may still emit while the process
// tears down its static objects, and a condition variable must not be
// destroyed under a thread that waits on it. Replaced only after fork().
extern std::atomic<LogQueue*> g_log_queue;
}  // namespace detail

// The queue events go to.
inline LogQueue& log_queue() { return *detail::g_log_queue.load(std::memory_order_acquire); }

// From now on the core builds events at `min_level` (0 TRACE .. 4 ERROR)
// and above and queues them; any other value stops building them.
void log_route(int min_level);

// REQUIRES: called in a child process right after fork(), on its only
// thread. The parent's queue (its events, its lock's state) stays behind;
// the child gets an empty one of the default capacity.
void log_after_fork();

inline bool log_pending() { return log_queue().pending(); }
inline bool log_wait(std::int64_t timeout_ms) {
  return log_queue().wait(std::chrono::milliseconds(timeout_ms));
}
inline void log_stop() { log_queue().stop(); }
inline std::uint64_t log_take(std::vector<QueuedLogEvent>& out) { return log_queue().take(out); }
inline std::uint64_t log_dropped() { return log_queue().dropped(); }
inline void log_set_capacity(std::size_t capacity) { log_queue().set_capacity(capacity); }

}  // namespace ambrel::py
