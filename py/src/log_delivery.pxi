# The module's end of the core's log events. The ambrel package delivers
# them to Python's logging with these private functions (it decides loggers,
# levels and records); the module calls that may emit events on the calling
# thread hand them over before they return, so that a caller who reads its
# log capture right after the call finds them there.

# The package's delivery function; None until the package starts it.
cdef object _log_deliver = None


cdef void _call_log_deliver() noexcept:
    if _log_deliver is not None:
        _log_deliver()


# One relaxed load when nothing is queued.
cdef inline void _hand_over_log_events() noexcept:
    if logbridge.log_pending():
        _call_log_deliver()


def _log_start(deliver):
    """Sets the function that module calls run when they leave log events queued; None unsets it."""
    global _log_deliver
    if deliver is not None and not callable(deliver):
        _wrong_type("deliver", "a callable or None", deliver)
    _log_deliver = deliver


def _log_route(min_level):
    """From now on the core builds log events at min_level (0 TRACE .. 4 ERROR) and above; any other int: none."""
    cdef int64_t level = to_i64(min_level, "min_level")
    logbridge.log_route(<int>level if -1 <= level <= 5 else -1)


def _log_wait(timeout):
    """Waits without the GIL until a thread outside Python queues a log event, _log_stop is called or timeout seconds pass; False once stopped."""
    cdef double seconds = to_float(timeout, "timeout")
    if not 0.0 <= seconds <= 86400.0:
        raise ValueError("timeout must be between 0 and 86400 seconds")
    cdef int64_t milliseconds = <int64_t>(seconds * 1000.0)
    cdef cbool running
    with nogil:
        running = logbridge.log_wait(milliseconds)
    return running


def _log_stop():
    """Ends every _log_wait, now and later (interpreter exit)."""
    logbridge.log_stop()


def _log_take():
    """The queued log events as (level, target, message, fields, created) tuples, oldest first, and the number dropped since the previous take."""
    cdef vector[logbridge.QueuedLogEvent] events
    cdef uint64_t dropped = logbridge.log_take(events)
    cdef logbridge.QueuedLogEvent* event
    cdef size_t i, j
    taken = []
    for i in range(events.size()):
        event = &events[i]
        fields = {}
        for j in range(event.fields.size()):
            fields[_text(event.fields[j].first)] = _text(event.fields[j].second)
        taken.append((event.level, _text(event.target), _text(event.message), fields, event.created))
    return taken, dropped


def _log_dropped():
    """Log events dropped for a full queue since the process started."""
    return logbridge.log_dropped()


def _log_set_capacity(capacity):
    """How many log events may wait in the queue (4096 at start)."""
    cdef uint64_t count = to_u64(capacity, "capacity")
    if count == 0:
        raise ValueError("capacity must be at least 1")
    logbridge.log_set_capacity(count)


def _log_after_fork():
    """Gives a child process an empty queue of its own (call right after fork)."""
    logbridge.log_after_fork()
