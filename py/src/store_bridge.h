// The handle types of the stores and broadcasters the module holds, the
// setters that hand them to a gate's options, and the one place where a
// thread that Python did not start calls into Python: the handler of an
// invalidation listener. The Cython layer calls the stores and broadcasters
// themselves directly.
//
// A listener is a detached thread of the core's. Its handler takes the GIL
// around every callback and holds a reference to the Python callable, which
// it drops with the GIL held when the listener ends. Once the interpreter
// has begun to exit (python_exiting), no listener thread enters Python any
// more: deliveries are skipped and the callable's reference is left behind,
// since touching a finalized interpreter from a foreign thread is fatal.
//
// Thread safety: every function but the handler is called with the GIL held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ambrel/core/gate.h"
#include "ambrel/core/invalidation.h"
#include "ambrel/core/session_store.h"
#include "ambrel/redis/broadcaster.h"
#include "ambrel/redis/rate_limit.h"
#include "ambrel/redis/session_store.h"

namespace ambrel::py {

using MemorySessionStoreHandle = std::shared_ptr<InMemorySessionStore>;
using MemoryBroadcasterHandle = std::shared_ptr<InMemoryInvalidationBroadcaster>;
using RedisSessionStoreHandle = std::shared_ptr<redis::RedisSessionStore>;
using RedisRateLimitStoreHandle = std::shared_ptr<redis::RedisRateLimitStore>;
using RedisBroadcasterHandle = std::shared_ptr<redis::RedisInvalidationBroadcaster>;

// The gate's policy evaluator counts in this very store.
void set_gate_rate_store(GateOptions& options, std::shared_ptr<RateLimitStore> store);
// The gate publishes through this very broadcaster.
void set_gate_broadcaster(GateOptions& options, std::shared_ptr<InvalidationBroadcaster> broadcaster);

// ---------------------------------------------------------------- listeners

// Hands one scope to a Python callable. Called with the GIL held; leaves no
// Python exception set.
using ScopeDelivery = void (*)(PyObject* callback, const InvalidationScope& scope);

// REQUIRES: the GIL is held. Subscribes now, then on the listener's thread
// calls `deliver(callback, scope)` with the GIL held for every scope, in
// order. Keeps a reference to `callback` for the listener's life. Throws
// std::system_error when no thread can be started. The handle goes to
// `out`, which the Cython layer holds.
void spawn_python_listener(InvalidationBroadcaster& broadcaster, PyObject* callback, ScopeDelivery deliver,
                           std::optional<ListenerHandle>& out);

// REQUIRES: the GIL is held (an atexit hook). From now on no listener
// thread enters Python; releases the GIL while it waits, at most a couple
// of seconds, for the deliveries already under way to return.
void python_exiting();

// Writes `line` to the process's standard error (descriptor 2) in one
// write where the system allows it.
void write_stderr(const std::string& line);

}  // namespace ambrel::py
