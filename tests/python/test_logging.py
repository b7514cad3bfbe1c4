"""The engine's log events in Python's logging: loggers, levels, fields, the
events of background threads, a full queue, and the levels the engine is
told to build."""

import logging
import os
import subprocess
import sys
import textwrap

import pytest

import _ambrel_engine
import ambrel
from ambrel import ActionContext, Gate, InMemoryInvalidationBroadcaster, spawn_invalidation_listener
from ambrel._logging import logger_name
from listening import wait_until


@pytest.fixture
def engine_log(caplog):
    """caplog, with the engine told at once to build events from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger="ambrel")
    ambrel.refresh_log_levels()
    return caplog


def engine_records(caplog, message=None):
    # A refusal's, an invalidation's and an observe-only event's message go
    # on with their fields after ": ".
    return [r for r in caplog.records
            if r.name.startswith("ambrel.") and (message is None or r.getMessage() == message
                                                 or r.getMessage().startswith(message + ": "))]


def the_record(caplog, message):
    found = engine_records(caplog, message)
    assert len(found) == 1, [r.getMessage() for r in engine_records(caplog)]
    return found[0]


def test_observe_only_would_have_blocked_is_logged_before_evaluate_returns(engine_log, allow_files_toml):
    gate = Gate(allow_files_toml, observe_only=True)
    verdict = gate.evaluate(ActionContext("agent-7", "agent", "customers.export"))

    assert verdict.is_permit
    record = the_record(engine_log, "observe-only: would have blocked this action")
    assert (record.name, record.levelno, record.action) == ("ambrel.core.gate", logging.INFO, "customers.export")
    assert record.ambrel_fields == {"evaluation_id": record.evaluation_id, "action": "customers.export",
                                    "principal": "agent-7",
                                    "outcome": "refuse [POLICY_DENIED] policy: denied by policy 'block-exports'"}
    assert len(record.evaluation_id) == 36
    # The refusal it did not enforce is logged too, before it.
    refused = the_record(engine_log, "action refused")
    assert refused.levelno == logging.WARNING and refused.created <= record.created


# What a call logs: (message, logger, level, fields that must be among the record's attributes).
EVENTS = {
    "permit": (lambda toml: Gate(toml).evaluate(ActionContext("agent-7", "agent", "files.read")),
               [("gate evaluation started", "ambrel.core.gate", logging.INFO, {"principal": "agent-7"}),
                ("running evaluator", "ambrel.core.gate", logging.DEBUG, {}),
                ("policy permits action", "ambrel.core.policy", logging.DEBUG, {"policy": "agents-read-files"}),
                ("all evaluators passed, action permitted", "ambrel.core.gate", logging.INFO, {})]),
    "policy refusal": (lambda toml: Gate(toml).evaluate(ActionContext("agent-7", "agent", "customers.export")),
                       [("policy refuses action", "ambrel.core.policy", logging.DEBUG, {"policy": "block-exports"}),
                        ("action refused", "ambrel.core.gate", logging.WARNING, {"evaluator": "policy"})]),
    "invariant": (lambda toml: Gate(toml, invariants=[("max_amount", "amount", 100.0)]).evaluate(
                      ActionContext("agent-7", "agent", "files.read", params={"amount": 500.0})),
                  [("invariant violation", "ambrel.core.invariant", logging.ERROR, {"invariant": "max_amount"})]),
    # The detector's "message" field would clash with LogRecord.message.
    "drift warning": (lambda toml: Gate(toml).evaluate(
                          ActionContext("agent-7", "agent", "files.read", action_count=50)),
                      [("drift warning", "ambrel.core.drift", logging.WARNING,
                        {"field_message": "elevated action rate: 50/min"})]),
    "reload": (lambda toml: Gate(toml).reload(""),
               [("policies reloaded: 0 rules", "ambrel.core.policy", logging.INFO, {})]),
}


@pytest.mark.parametrize("call, expected", EVENTS.values(), ids=EVENTS.keys())
def test_each_event_reaches_its_targets_logger_at_the_mapped_level_with_its_fields(engine_log, allow_files_toml,
                                                                                    call, expected):
    call(allow_files_toml)
    for message, name, level, fields in expected:
        record = engine_records(engine_log, message)[0]
        assert (record.name, record.levelno) == (name, level), message
        assert {key: getattr(record, key, None) for key in fields} == fields, message
        # The record's own attributes are untouched: the message is the event's
        # (a refusal's goes on with its fields).
        assert record.msg.startswith(message) and record.args == ()


@pytest.mark.parametrize("target, name", [
    ("ambrel_core::policy", "ambrel.core.policy"),
    ("ambrel_redis::broadcaster", "ambrel.redis.broadcaster"),
    ("ambrel_pq::audit_sink", "ambrel.pq.audit_sink"),
    ("ambrel_core", "ambrel.core"),
    ("bench", "ambrel.bench"),
    ("other::deep::module", "ambrel.other.deep.module"),
])
def test_targets_map_to_loggers_under_ambrel(target, name):
    assert logger_name(target) == name


def test_a_logger_set_above_a_level_gets_none_of_its_events(engine_log, allow_files_toml):
    logging.getLogger("ambrel.core.policy").setLevel(logging.WARNING)
    try:
        Gate(allow_files_toml).evaluate(ActionContext("agent-7", "agent", "files.read"))
    finally:
        logging.getLogger("ambrel.core.policy").setLevel(logging.NOTSET)
    names = {r.name for r in engine_records(engine_log)}
    assert "ambrel.core.gate" in names and "ambrel.core.policy" not in names


def test_without_a_refresh_a_lowered_level_reaches_the_engine_by_itself(caplog, allow_files_toml):
    caplog.set_level(logging.WARNING, logger="ambrel")
    ambrel.refresh_log_levels()
    caplog.set_level(logging.DEBUG, logger="ambrel")  # the delivery thread re-reads it periodically
    gate = Gate(allow_files_toml)
    wait_until(lambda: gate.evaluate(ActionContext("agent-7", "agent", "files.read")) and
               engine_records(caplog, "running evaluator"), "DEBUG events are built")


def test_events_of_a_listener_thread_are_delivered_by_the_delivery_thread(engine_log):
    broadcaster = InMemoryInvalidationBroadcaster()
    handle = spawn_invalidation_listener(broadcaster, lambda scope: None)
    del broadcaster  # the listener's thread logs that its channel closed, and ends
    message = "invalidation listener: channel closed, exiting"
    wait_until(lambda: engine_records(engine_log, message), "the listener's event arrives")
    record = the_record(engine_log, message)
    assert (record.name, record.levelno, record.threadName) == (
        "ambrel.core.invalidation", logging.DEBUG, "ambrel-log-delivery")
    assert handle.is_finished


@pytest.fixture
def set_queue_capacity():
    yield _ambrel_engine._log_set_capacity
    _ambrel_engine._log_set_capacity(4096)


def test_a_full_queue_drops_and_counts_then_warns_once_delivery_resumes(engine_log, allow_files_toml,
                                                                        set_queue_capacity):
    gate = Gate(allow_files_toml)
    permit = ActionContext("agent-7", "agent", "files.read")
    gate.evaluate(permit)
    emitted = len(engine_records(engine_log))
    capacity = 3
    assert emitted > capacity
    engine_log.clear()
    dropped_before = ambrel.dropped_log_events()
    set_queue_capacity(capacity)

    gate.evaluate(permit)  # returns although the queue fills up

    kept = engine_records(engine_log)
    assert len(kept) == capacity and kept[0].getMessage() == "gate evaluation started"
    warning = [r for r in engine_log.records if r.name == "ambrel"]
    assert len(warning) == 1 and warning[0].levelno == logging.WARNING
    assert warning[0].dropped == emitted - capacity
    assert warning[0].getMessage() == f"log events dropped: {emitted - capacity}, the queue was full"
    assert ambrel.dropped_log_events() == dropped_before + emitted - capacity

    engine_log.clear()
    set_queue_capacity(4096)
    gate.evaluate(permit)
    assert len(engine_records(engine_log)) == emitted  # and no further warning
    assert [r for r in engine_log.records if r.name == "ambrel"] == []


# Each case runs in a fresh interpreter, whose logging starts unconfigured.
# It prints the core level the engine was told (0 TRACE .. 4 ERROR, 5 none)
# and how many events a refused evaluation queued at that level.
LEVEL_CASES = {
    "left alone: NullHandler only": ("", 5),
    "basicConfig()": ("logging.basicConfig()", 3),
    "basicConfig at DEBUG": ("logging.basicConfig(level=logging.DEBUG)", 1),
    "level 5 on one engine logger": ("logging.basicConfig(level=logging.ERROR);"
                                     "logging.getLogger('ambrel.core.policy').setLevel(5)", 0),
    "a handler at ERROR": ("h = logging.StreamHandler(); h.setLevel(logging.ERROR);"
                           "logging.getLogger('ambrel').addHandler(h); logging.getLogger('ambrel').setLevel(1)", 4),
    "logging.disable": ("logging.basicConfig(level=logging.DEBUG); logging.disable(logging.CRITICAL)", 5),
    "not propagated, NullHandler only": ("logging.basicConfig(level=logging.DEBUG);"
                                         "logging.getLogger('ambrel').propagate = False", 5),
    "no handler anywhere: lastResort": ("logging.getLogger('ambrel').handlers.clear()", 3),
}


@pytest.mark.parametrize("setup, level", LEVEL_CASES.values(), ids=LEVEL_CASES.keys())
def test_the_engine_builds_only_the_levels_some_handler_receives(setup, level):
    program = textwrap.dedent(f"""
        import logging
        import _ambrel_engine, ambrel
        from ambrel import _logging
        # Nothing delivers: the events stay in the queue.
        _logging._stop.set(); _ambrel_engine._log_stop(); _logging._thread.join()
        _ambrel_engine._log_start(None)
        {setup}
        ambrel.refresh_log_levels()
        ambrel.Gate("").evaluate(ambrel.ActionContext("a", "agent", "x"))
        events, _ = _ambrel_engine._log_take()
        print(_logging.wanted_core_level(), len(events))
    """)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    core_level, queued = map(int, result.stdout.split())
    assert core_level == level
    # The refusal logs a WARN event; none is built when the level is off.
    assert (queued > 0) == (level <= 3), queued


EXIT_SCRIPT = """
import logging, sys, time
import ambrel
from ambrel import ActionContext, Gate, InMemoryInvalidationBroadcaster, spawn_invalidation_listener

class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(0.01)
        print(record.name, record.getMessage(), flush=True)

logging.getLogger("ambrel").addHandler(Slow())
logging.getLogger("ambrel").setLevel(logging.DEBUG)
ambrel.refresh_log_levels()
broadcaster = InMemoryInvalidationBroadcaster()
gate = Gate("", broadcaster=broadcaster)
spawn_invalidation_listener(broadcaster, lambda scope: gate.evaluate(ActionContext("a", "agent", "x")))
spawn_invalidation_listener(InMemoryInvalidationBroadcaster(), print)  # ends at once: a background event
for i in range(50):
    broadcaster.publish("role", str(i), "r")
gate.evaluate(ActionContext("a", "agent", "x"))
print("done", flush=True)
"""


def test_the_interpreter_exits_with_listeners_and_slow_handlers_at_work():
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", EXIT_SCRIPT], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "done" in result.stdout.splitlines()
    assert any(line.startswith("ambrel.core.gate action refused: ") for line in result.stdout.splitlines())
    assert "Exception ignored" not in result.stderr and "Fatal" not in result.stderr, result.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_delivers_its_own_background_events(engine_log):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report, then leave without running the parent's cleanups
        try:
            broadcaster = InMemoryInvalidationBroadcaster()
            spawn_invalidation_listener(broadcaster, lambda scope: None)
            del broadcaster
            message = "invalidation listener: channel closed, exiting"
            wait_until(lambda: engine_records(engine_log, message), "the child's listener event")
            os.write(write_end, b"ok")
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        answer = reader.read()
    os.waitpid(pid, 0)
    assert answer == b"ok"
