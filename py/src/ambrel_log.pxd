# Declarations of the module's log sink and its event queue.
from libc.stdint cimport int64_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.utility cimport pair
from libcpp.vector cimport vector


cdef extern from "log_queue.h" namespace "ambrel::py":
    cdef cppclass QueuedLogEvent:
        int level
        string target
        string message
        vector[pair[string, string]] fields
        double created


cdef extern from "log_bridge.h" namespace "ambrel::py" nogil:
    cbool log_pending()
    void log_route(int min_level) except +
    void log_after_fork() except +
    cbool log_wait(int64_t timeout_ms)
    void log_stop()
    uint64_t log_take(vector[QueuedLogEvent]& out) except +
    uint64_t log_dropped()
    void log_set_capacity(size_t capacity)
