# Declarations of the session stores, the Redis rate-limit store, the
# invalidation broadcasters and the listener that the module uses.
from cpython.ref cimport PyObject
from libc.stdint cimport uint64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.string cimport string

from ambrel_core cimport GateOptions, InvalidationScope


cdef extern from "ambrel/core/session_store.h" namespace "ambrel":
    cdef cppclass SessionStore:
        pass

    cdef cppclass InMemorySessionStore(SessionStore):
        size_t size()


cdef extern from "ambrel/core/invalidation.h" namespace "ambrel":
    cdef cppclass InvalidationBroadcaster:
        pass

    cdef cppclass InMemoryInvalidationBroadcaster(InvalidationBroadcaster):
        size_t subscriber_count()

    cdef cppclass ListenerHandle:
        void abort()
        cbool is_finished()


cdef extern from "ambrel/core/rate_limit.h" namespace "ambrel":
    cdef cppclass RateLimitStore:
        pass


cdef extern from "ambrel/redis/session_store.h" namespace "ambrel::redis":
    cdef cppclass RedisSessionStore(SessionStore):
        pass


cdef extern from "ambrel/redis/rate_limit.h" namespace "ambrel::redis":
    cdef cppclass RedisRateLimitStore(RateLimitStore):
        pass


cdef extern from "ambrel/redis/broadcaster.h" namespace "ambrel::redis":
    cdef cppclass RedisInvalidationBroadcaster(InvalidationBroadcaster):
        pass


cdef extern from "store_bridge.h" namespace "ambrel::py":
    ctypedef shared_ptr[InMemorySessionStore] MemorySessionStoreHandle
    ctypedef shared_ptr[InMemoryInvalidationBroadcaster] MemoryBroadcasterHandle
    ctypedef shared_ptr[RedisSessionStore] RedisSessionStoreHandle
    ctypedef shared_ptr[RedisRateLimitStore] RedisRateLimitStoreHandle
    ctypedef shared_ptr[RedisInvalidationBroadcaster] RedisBroadcasterHandle
    ctypedef void (*ScopeDelivery)(PyObject* callback, const InvalidationScope& scope) noexcept

    MemorySessionStoreHandle memory_session_store_new() except +
    # These may wait on Redis: the module calls them without the GIL.
    cbool store_is_invalidated(SessionStore& store, const string& session_id, cbool& out,
                               string& error) except + nogil
    cbool store_invalidate(SessionStore& store, const string& session_id, string& error) except + nogil

    cbool redis_session_store_new(const string& url, uint64_t ttl_secs, RedisSessionStoreHandle& out,
                                  string& error) except + nogil
    cbool redis_rate_limit_store_new(const string& url, RedisRateLimitStoreHandle& out,
                                     string& error) except + nogil
    cbool redis_broadcaster_new(const string& url, const string& channel, RedisBroadcasterHandle& out,
                                string& error) except + nogil

    MemoryBroadcasterHandle memory_broadcaster_new() except +
    int broadcaster_publish(InvalidationBroadcaster& broadcaster, const string& kind, const string& id,
                            const string& reason, const string& evaluator, string& error) except +
    void set_gate_broadcaster(GateOptions& options, shared_ptr[InvalidationBroadcaster] broadcaster) except +
    # Declared with the handle type the module holds; C++ converts it.
    void set_gate_rate_store(GateOptions& options, RedisRateLimitStoreHandle store) except +

    void spawn_python_listener(InvalidationBroadcaster& broadcaster, PyObject* callback, ScopeDelivery deliver,
                               optional[ListenerHandle]& out) except +
    void python_exiting()
    void write_stderr(const string& line)
