# Declarations of the session stores, the Redis rate-limit store, the
# invalidation broadcasters and the listener that the module uses.
from cpython.ref cimport PyObject
from libc.stdint cimport uint64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.string cimport string

from ambrel_core cimport GateOptions, InvalidationScope, Result


cdef extern from "ambrel/core/store_error.h" namespace "ambrel":
    cdef cppclass StoreError:
        string to_string() except +

    cdef cppclass StoreStatus "ambrel::Result<void, ambrel::StoreError>":
        cbool has_value()
        StoreError& error()


cdef extern from "ambrel/core/session_store.h" namespace "ambrel":
    cdef cppclass SessionStore:
        pass

    cdef cppclass InMemorySessionStore(SessionStore):
        size_t size()

    # May wait on Redis: the module calls them without the GIL. The
    # std::string_view parameters are declared as const string&: a string
    # converts on the C++ side.
    Result[cbool, StoreError] is_invalidated(SessionStore& store, const string& session_id) except + nogil
    StoreStatus invalidate(SessionStore& store, const string& session_id) except + nogil


cdef extern from "ambrel/core/invalidation.h" namespace "ambrel":
    cdef cppclass InvalidationError:
        string to_string() except +

    cdef cppclass InvalidationStatus "ambrel::Result<void, ambrel::InvalidationError>":
        cbool has_value()
        InvalidationError& error()

    cdef cppclass InvalidationBroadcaster:
        InvalidationStatus publish(const InvalidationScope& scope) except +

    cdef cppclass InMemoryInvalidationBroadcaster(InvalidationBroadcaster):
        size_t subscriber_count()

    cdef cppclass ListenerHandle:
        void abort()
        cbool is_finished()


cdef extern from "ambrel/core/rate_limit.h" namespace "ambrel":
    cdef cppclass RateLimitStore:
        pass


# Each from_url opens its connection now (at most 5 seconds): the module
# calls them without the GIL. No error text holds the URL's password.
cdef extern from "ambrel/redis/session_store.h" namespace "ambrel::redis":
    cdef cppclass RedisSessionStore(SessionStore):
        @staticmethod
        Result[shared_ptr[RedisSessionStore], StoreError] from_url(const string& url,
                                                                   uint64_t ttl_secs) except + nogil


cdef extern from "ambrel/redis/rate_limit.h" namespace "ambrel::redis":
    cdef cppclass RedisRateLimitStore(RateLimitStore):
        @staticmethod
        Result[shared_ptr[RedisRateLimitStore], StoreError] from_url(const string& url) except + nogil


cdef extern from "ambrel/redis/broadcaster.h" namespace "ambrel::redis":
    cdef cppclass RedisBroadcasterError:
        string to_string() except +

    cdef cppclass RedisInvalidationBroadcaster(InvalidationBroadcaster):
        @staticmethod
        Result[shared_ptr[RedisInvalidationBroadcaster], RedisBroadcasterError] from_url(
            const string& url, string channel) except + nogil


cdef extern from "store_bridge.h" namespace "ambrel::py":
    ctypedef shared_ptr[InMemorySessionStore] MemorySessionStoreHandle
    ctypedef shared_ptr[InMemoryInvalidationBroadcaster] MemoryBroadcasterHandle
    ctypedef shared_ptr[RedisSessionStore] RedisSessionStoreHandle
    ctypedef shared_ptr[RedisRateLimitStore] RedisRateLimitStoreHandle
    ctypedef shared_ptr[RedisInvalidationBroadcaster] RedisBroadcasterHandle
    ctypedef void (*ScopeDelivery)(PyObject* callback, const InvalidationScope& scope) noexcept

    void set_gate_broadcaster(GateOptions& options, shared_ptr[InvalidationBroadcaster] broadcaster) except +
    # Declared with the handle type the module holds; C++ converts it.
    void set_gate_rate_store(GateOptions& options, RedisRateLimitStoreHandle store) except +

    void spawn_python_listener(InvalidationBroadcaster& broadcaster, PyObject* callback, ScopeDelivery deliver,
                               optional[ListenerHandle]& out) except +
    void python_exiting()
    void write_stderr(const string& line)
