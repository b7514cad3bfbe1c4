"""The engine's log events, delivered to Python's `logging`.

Each event goes to the logger of its target: "ambrel_core::policy" to
"ambrel.core.policy", "ambrel_redis::broadcaster" to
"ambrel.redis.broadcaster" (any other target goes under "ambrel."). Levels:
TRACE is 5, DEBUG, INFO, WARN (WARNING) and ERROR are logging's own.

The event's message is the record's message, with no arguments. A refusal
("action refused"), an invalidation ("authority invalidated") and an
observe-only "observe-only: would have blocked this action" spell out, after
the message and ": ", whose action it was and what happened, as name=value
pairs (principal, action, code, evaluation_id, then the reason, scope or
outcome), so that a plain logging.basicConfig() line says it all:
"WARNING:ambrel.core.gate:action refused: principal=coder-1
action=web.fetch code=NO_POLICY_MATCH evaluation_id=... reason=[...] ...".
Its fields
are attributes of the record (logging's `extra`), and all of them together,
under their own names, are the dict `record.ambrel_fields`. A field whose
name a LogRecord uses itself ("message", "name", "args", ...) becomes
"field_" + name: the drift detector's "message" is `record.field_message`.
`record.created` is when the event happened, which for an event of a
background thread may be a little before it reached Python.

Events of a module call made from Python (Gate.evaluate, Gate.reload, ...)
reach the handlers before the call returns. Events of the engine's own
threads (invalidation listeners, the Redis bridge) are queued and delivered
by a daemon thread, "ambrel-log-delivery"; those threads never wait for the
interpreter. While 4096 events wait, any further one is dropped and counted
(dropped_log_events()), and the next delivery logs a WARNING "log events
dropped: N, ..." on the "ambrel" logger, with N also in `record.dropped`.

The engine builds only the events that some logger under "ambrel" would
pass to a handler other than a NullHandler: with logging left alone, it
builds none. It learns of a change of the logging configuration within
REFRESH_SECONDS, or at once through refresh_log_levels(); until then, events
at a newly enabled level are not produced (a newly disabled one is filtered
in Python at once).
"""

from __future__ import annotations

import atexit
import logging
import os
import sys
import threading
import time
import traceback

import _ambrel_engine as _engine

__all__ = ["dropped_log_events", "refresh_log_levels"]

#: How often the delivery thread re-reads the logging configuration.
REFRESH_SECONDS = 1.0

# The logging level of each core level, in the core's order: TRACE, DEBUG,
# INFO, WARN, ERROR; the core level's number is the index.
_LEVELS = (5, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR)
_ROUTE_NONE = len(_LEVELS)
_NEVER = sys.maxsize  # above every level

_FIELD_PREFIX = "field_"
_RESERVED = frozenset(logging.LogRecord("", 0, "", 0, "", None, None).__dict__) | {
    "message", "asctime", "ambrel_fields"}

# At interpreter exit, how long to wait for a delivery under way.
_EXIT_WAIT_SECONDS = 1.0


def logger_name(target: str) -> str:
    """The logger of a core target: "ambrel_core::policy" -> "ambrel.core.policy"."""
    name = target.replace("::", ".")
    if name.startswith("ambrel_"):
        return "ambrel." + name[len("ambrel_"):]
    return "ambrel." + name


# The events whose message is followed by these fields, in this order. The
# last field is free text and ends the line; the others are quoted when they
# hold white space, so that each pair stays one word. Every value has its
# unprintable characters escaped: a principal id or an action name comes from
# the caller's request, and a line break in one must not forge a log line.
_SPELLED_OUT = {
    ("ambrel_core::gate", "action refused"): ("principal", "action", "code", "evaluation_id", "reason"),
    ("ambrel_core::gate", "authority invalidated"): ("principal", "action", "evaluation_id", "scope"),
    ("ambrel_core::gate", "observe-only: would have blocked this action"):
        ("principal", "action", "evaluation_id", "outcome"),
}


def _printable(value: str) -> str:
    """value with each character that is not printable (line breaks, tabs,
    other controls and separators) written as its escape: "\\n", "\\u2028"."""
    if value.isprintable():
        return value
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in value)


def readable_message(target: str, message: str, fields: dict[str, str]) -> str:
    """The record's message: the event's own, followed for the events above
    by ": name=value ..."."""
    names = _SPELLED_OUT.get((target, message))
    if names is None:
        return message
    pairs = []
    for index, name in enumerate(names):
        if name not in fields:
            continue
        value = _printable(fields[name])
        if index < len(names) - 1 and (not value or " " in value or '"' in value):
            value = '"' + value.replace('"', '\\"') + '"'
        pairs.append(f"{name}={value}")
    return f"{message}: {' '.join(pairs)}"


_loggers: dict[str, logging.Logger] = {}


def _logger_for(target: str) -> logging.Logger:
    logger = _loggers.get(target)
    if logger is None:
        logger = _loggers[target] = logging.getLogger(logger_name(target))
    return logger


def _record(logger: logging.Logger, level: int, target: str, message: str, fields: dict[str, str],
            created: float) -> logging.LogRecord:
    extra: dict[str, object] = {(_FIELD_PREFIX + name if name in _RESERVED else name): value
                                for name, value in fields.items()}
    extra["ambrel_fields"] = fields
    record = logger.makeRecord(logger.name, level, target, 0, readable_message(target, message, fields), (), None,
                               extra=extra)
    record.relativeCreated += (created - record.created) * 1000.0
    record.created = created
    record.msecs = float(int((created - int(created)) * 1000.0))
    return record


def _deliver() -> None:
    """Hands every queued event to its logger; never raises."""
    events, dropped = _engine._log_take()
    for level, target, message, fields, created in events:
        try:
            logger = _logger_for(target)
            python_level = _LEVELS[level]
            if logger.isEnabledFor(python_level):
                logger.handle(_record(logger, python_level, target, message, fields, created))
        except Exception:  # a failing filter must not cost the other events
            traceback.print_exc()
    if dropped:
        logging.getLogger("ambrel").warning("log events dropped: %d, the queue was full", dropped,
                                            extra={"dropped": dropped})


def _threshold(logger: logging.Logger) -> int:
    """The lowest level at which a record of `logger` reaches a handler that
    is not a NullHandler (logging's lastResort when there is none at all)."""
    if logger.disabled:
        return _NEVER
    lowest, found = _NEVER, False
    node: logging.Logger | None = logger
    while node is not None:
        for handler in node.handlers:
            found = True
            if not isinstance(handler, logging.NullHandler):
                lowest = min(lowest, handler.level)
        node = node.parent if node.propagate else None
    if not found and logging.lastResort is not None:
        lowest = logging.lastResort.level
    return max(lowest, logger.getEffectiveLevel(), logger.manager.disable + 1)


def wanted_core_level() -> int:
    """The core level (0 TRACE .. 4 ERROR) from which some logger under
    "ambrel" passes events to a handler, or 5 when none does. A logger that
    does not exist behaves as its nearest existing ancestor, so the existing
    ones are enough."""
    loggers = [logging.getLogger("ambrel")]
    loggers += [logger for name, logger in list(logging.Logger.manager.loggerDict.items())
                if name.startswith("ambrel.") and isinstance(logger, logging.Logger)]
    threshold = min(_threshold(logger) for logger in loggers)
    return next((core for core, level in enumerate(_LEVELS) if level >= threshold), _ROUTE_NONE)


_route_lock = threading.Lock()
_routed = -1  # what the core was last told; -1: nothing yet


def refresh_log_levels() -> None:
    """Tells the engine at once which log levels the loggers under "ambrel"
    now pass on, instead of within REFRESH_SECONDS; call it after changing
    the logging configuration when the very next events matter."""
    global _routed
    with _route_lock:
        level = wanted_core_level()
        if level != _routed:
            _engine._log_route(level)
            _routed = level


def dropped_log_events() -> int:
    """How many of the engine's log events were dropped because the queue
    to Python was full, since the process started."""
    return int(_engine._log_dropped())


def _run(stop: threading.Event) -> None:
    next_refresh = time.monotonic() + REFRESH_SECONDS
    while not stop.is_set():
        _engine._log_wait(REFRESH_SECONDS)
        _deliver()
        if time.monotonic() >= next_refresh:
            try:
                refresh_log_levels()
            except Exception:  # an odd logger must not end delivery
                traceback.print_exc()
            next_refresh = time.monotonic() + REFRESH_SECONDS


_stop = threading.Event()
_thread: threading.Thread | None = None


def _start_thread() -> None:
    global _stop, _thread
    _stop = threading.Event()
    _thread = threading.Thread(target=_run, args=(_stop,), name="ambrel-log-delivery", daemon=True)
    _thread.start()


def _at_exit() -> None:
    _stop.set()
    _engine._log_stop()
    if _thread is not None:
        _thread.join(_EXIT_WAIT_SECONDS)
    _engine._log_route(_ROUTE_NONE)
    _deliver()  # what is still queued


def _after_fork_in_child() -> None:
    _engine._log_after_fork()
    _start_thread()


def start() -> None:
    """Starts delivering the engine's log events (once, when ambrel is imported)."""
    # A library configures no logging of its own; this handler only keeps
    # logging's last resort from printing the engine's warnings to stderr.
    logging.getLogger("ambrel").addHandler(logging.NullHandler())
    _engine._log_start(_deliver)
    refresh_log_levels()
    _start_thread()
    atexit.register(_at_exit)
    os.register_at_fork(after_in_child=_after_fork_in_child)
