"""The store and broadcaster classes: the in-memory session store, the
in-memory broadcaster, and listeners that hand every published scope to a
Python callback on a thread of their own."""

import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from _ambrel_engine import (
    ActionContext,
    Gate,
    InMemoryInvalidationBroadcaster,
    InMemorySessionStore,
    spawn_invalidation_listener,
)

from listening import GATE_MESSAGE, LISTENER_MESSAGE, TIMEOUT, Collector, hijacked_session, wait_until

UUID = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20"
OTHER_UUID = "0b6f2ad1-3c4e-4f70-9a51-1d2e3f4a5b6c"
# Every wait in this file is bounded: a lost scope or a deadlock fails the
# test instead of hanging the run.

LINE_PREFIX = "[ambrel] invalidation listener callback raised, continuing: "


def read_stderr_lines(capfd, count):
    text = ""
    deadline = time.monotonic() + TIMEOUT
    while text.count("\n") < count and time.monotonic() < deadline:
        time.sleep(0.005)
        text += capfd.readouterr().err
    return text.splitlines()


# ------------------------------------------------------------ session store

@pytest.mark.parametrize("session_id", [UUID, "{" + UUID.upper() + "}", "sess-42", "", "s\u00e9ance"])
def test_invalidate_stores_a_poison_pill_under_the_exact_id(session_id):
    store = InMemorySessionStore()
    assert (store.len, store.is_invalidated(session_id)) == (0, False)

    store.invalidate(session_id)
    assert (store.len, store.is_invalidated(session_id)) == (1, True)
    store.invalidate(session_id)  # marks the stored state again; no second entry
    assert (store.len, store.is_invalidated(session_id)) == (1, True)


def test_ids_are_keys_as_given_and_never_parsed():
    store = InMemorySessionStore()
    store.invalidate(UUID)
    for same_uuid_other_text in (UUID.upper(), UUID.replace("-", ""), "urn:uuid:" + UUID, OTHER_UUID):
        assert store.is_invalidated(same_uuid_other_text) is False
    assert store.len == 1


# ------------------------------------------------------------- broadcaster

@pytest.mark.parametrize("kind, target_id, message", [
    ("user", "agent-7", "target_kind must be 'session'|'principal'|'role', got 'user'"),
    ("Session", UUID, "target_kind must be 'session'|'principal'|'role', got 'Session'"),
    ("", "", "target_kind must be 'session'|'principal'|'role', got ''"),
    ("bogus", "not-a-uuid", "target_kind must be 'session'|'principal'|'role', got 'bogus'"),  # kind first
    ("session", "not-a-uuid", "target_id not a UUID: "),
])
def test_publish_refuses_unknown_kinds_and_bad_session_ids(kind, target_id, message):
    broadcaster = InMemoryInvalidationBroadcaster()
    with pytest.raises(ValueError) as raised:
        broadcaster.publish(kind, target_id, "r")
    assert str(raised.value).startswith(message)
    if message.startswith("target_kind"):
        assert str(raised.value) == message


def test_listeners_receive_scopes_published_after_they_start_with_every_field():
    broadcaster = InMemoryInvalidationBroadcaster()
    broadcaster.publish("role", "lost", "nobody is listening")  # succeeds, reaches nobody
    received = Collector()
    spawn_invalidation_listener(broadcaster, received)
    # Published at once: the listener subscribed before the call returned.
    broadcaster.publish("session", "urn:uuid:" + UUID.upper(), "stolen cookie")
    broadcaster.publish("principal", "agent-7", "key leaked", "soc")
    broadcaster.publish("role", "billing", "role revoked", evaluator="iam")

    scopes = received.wait_for(3)
    assert [(s.target_kind, s.target_id, s.reason, s.evaluator) for s in scopes] == [
        ("session", UUID, "stolen cookie", "manual"),
        ("principal", "agent-7", "key leaked", "soc"),
        ("role", "billing", "role revoked", "iam"),
    ]
    assert repr(scopes[1]) == "InvalidationScope(target_kind=principal, target_id=agent-7, evaluator=soc)"


def test_two_listeners_each_receive_every_scope_in_order():
    broadcaster = InMemoryInvalidationBroadcaster()
    first, second = Collector(), Collector()
    spawn_invalidation_listener(broadcaster, first)
    spawn_invalidation_listener(broadcaster, second)
    assert broadcaster.subscriber_count == 2
    published = [f"agent-{i}" for i in range(200)]
    for principal in published:
        broadcaster.publish("principal", principal, "r")
    assert first.ids(200) == published
    assert second.ids(200) == published


def test_a_listener_that_falls_more_than_1024_behind_loses_the_oldest():
    broadcaster = InMemoryInvalidationBroadcaster()
    started, resume = threading.Event(), threading.Event()

    def hold_the_first(scope):
        if scope.target_id == "0":
            started.set()
            resume.wait(TIMEOUT)

    received = Collector(hold_the_first)
    spawn_invalidation_listener(broadcaster, received)
    broadcaster.publish("principal", "0", "r")
    assert started.wait(TIMEOUT)  # "0" is taken; 1025 more overflow the 1024 held
    for i in range(1, 1026):
        broadcaster.publish("principal", str(i), "r")
    resume.set()
    assert received.ids(1025) == ["0"] + [str(i) for i in range(2, 1026)]


# ---------------------------------------------------------------- handles

def test_abort_stops_delivery_and_a_second_abort_does_nothing():
    broadcaster = InMemoryInvalidationBroadcaster()
    assert broadcaster.subscriber_count == 0
    received = Collector()
    handle = spawn_invalidation_listener(broadcaster, received)
    assert (broadcaster.subscriber_count, handle.is_finished) == (1, False)

    assert handle.abort() is None
    assert handle.is_finished is True
    assert handle.abort() is None
    assert handle.is_finished is True
    wait_until(lambda: broadcaster.subscriber_count == 0, "the aborted listener lets go of its receiver")

    witness = Collector()
    spawn_invalidation_listener(broadcaster, witness)
    broadcaster.publish("role", "after-abort", "r")
    witness.wait_for(1)
    assert received.scopes == []


def test_a_dropped_handle_leaves_its_listener_running():
    broadcaster = InMemoryInvalidationBroadcaster()
    received = Collector()
    spawn_invalidation_listener(broadcaster, received)  # handle dropped at once
    broadcaster.publish("role", "still-listening", "r")
    assert received.ids(1) == ["still-listening"]


def test_releasing_the_broadcaster_delivers_what_is_buffered_then_ends_its_listeners():
    broadcaster = InMemoryInvalidationBroadcaster()
    resume = threading.Event()
    slow = Collector(lambda scope: resume.wait(TIMEOUT))
    fast = Collector()
    handles = [spawn_invalidation_listener(broadcaster, slow), spawn_invalidation_listener(broadcaster, fast)]
    for i in range(4):
        broadcaster.publish("principal", str(i), "r")
    fast.wait_for(4)
    del broadcaster  # the handles do not keep it alive
    assert handles[0].is_finished is False  # still in its first callback
    resume.set()
    assert slow.ids(4) == ["0", "1", "2", "3"]
    wait_until(lambda: all(handle.is_finished for handle in handles), "both listeners finish")


@pytest.mark.parametrize("end", ["abort", "release"])
def test_a_listener_lets_go_of_its_callback_when_it_ends(end):
    broadcaster = InMemoryInvalidationBroadcaster()
    callback = Collector()
    handle = spawn_invalidation_listener(broadcaster, callback)
    held = weakref.ref(callback)
    del callback
    broadcaster.publish("role", "r", "r")
    wait_until(lambda: held() is not None and len(held().scopes) == 1, "the scope arrives")
    if end == "abort":
        handle.abort()
    else:
        del broadcaster
    wait_until(lambda: held() is None, "the listener drops its callback")


# ------------------------------------------------------ callback failures

class Outer:
    class Failure(Exception):
        pass


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("exception, line", [
    (ValueError("boom"), "ValueError: boom"),
    (Outer.Failure("nested"), "Outer.Failure: nested"),
    (UnprintableError(), "UnprintableError: <exception str() failed>"),
    (KeyError("k"), "KeyError: 'k'"),
    (SystemExit("bye"), "SystemExit: bye"),
    (KeyboardInterrupt(), "KeyboardInterrupt: "),
])
def test_a_raising_callback_writes_one_line_per_raise_and_keeps_listening(capfd, exception, line):
    def fail_on_odd(scope):
        if int(scope.target_id) % 2:
            raise exception

    broadcaster = InMemoryInvalidationBroadcaster()
    received = Collector(fail_on_odd)
    handle = spawn_invalidation_listener(broadcaster, received)
    capfd.readouterr()
    for i in range(1, 5):
        broadcaster.publish("principal", str(i), "r")
    # Scopes arrive one at a time: once "4" is in, the line for "3" is out.
    assert received.ids(2) == ["2", "4"]
    assert capfd.readouterr().err.splitlines() == [LINE_PREFIX + line] * 2
    assert handle.is_finished is False


def test_a_callback_that_cannot_be_called_reports_every_scope(capfd):
    broadcaster = InMemoryInvalidationBroadcaster()
    spawn_invalidation_listener(broadcaster, 42)
    capfd.readouterr()
    for i in range(3):
        broadcaster.publish("role", str(i), "r")
    assert read_stderr_lines(capfd, 3) == [LINE_PREFIX + "TypeError: 'int' object is not callable"] * 3


@pytest.mark.parametrize("broadcaster", [None, InMemorySessionStore(), "InMemoryInvalidationBroadcaster",
                                         Gate("")], ids=["None", "store", "str", "gate"])
def test_only_broadcasters_can_be_listened_to(broadcaster):
    with pytest.raises(ValueError) as raised:
        spawn_invalidation_listener(broadcaster, print)
    assert str(raised.value) == LISTENER_MESSAGE


# ------------------------------------------------------------------- gate

@pytest.mark.parametrize("observe_only", [False, True])
def test_a_gate_publishes_its_invalidations_into_the_shared_broadcaster(gate_from, gate_form, observe_only):
    broadcaster = InMemoryInvalidationBroadcaster()
    received = Collector()
    spawn_invalidation_listener(broadcaster, received)
    gate = gate_from(gate_form, broadcaster=broadcaster, observe_only=observe_only)

    assert gate.evaluate(ActionContext("agent-7", "agent", "files.read")).is_permit  # publishes nothing
    verdict = gate.evaluate(hijacked_session(UUID))
    assert verdict.kind == ("permit" if observe_only else "invalidate")
    broadcaster.publish("role", "sentinel", "r")

    scopes = received.wait_for(2)
    assert [(s.target_kind, s.target_id, s.evaluator) for s in scopes] == [
        ("session", UUID, "drift"), ("role", "sentinel", "manual")]
    assert scopes[0].reason == "IP changed mid-session: 203.0.113.7 \u2192 198.51.100.23"


def test_gate_broadcasters_of_another_type_are_refused(gate_from, gate_form):
    for wrong in (InMemorySessionStore(), "broadcaster", object()):
        with pytest.raises(ValueError) as raised:
            gate_from(gate_form, broadcaster=wrong)
        assert str(raised.value) == GATE_MESSAGE


def test_a_gate_keeps_the_broadcaster_open_after_the_python_object_goes(allow_reads_toml):
    broadcaster = InMemoryInvalidationBroadcaster()
    received = Collector()
    handle = spawn_invalidation_listener(broadcaster, received)
    gate = Gate(allow_reads_toml, broadcaster=broadcaster)
    del broadcaster
    assert gate.evaluate(hijacked_session(UUID)).is_invalidate
    assert received.ids(1) == [UUID]
    assert handle.is_finished is False
    del gate
    wait_until(lambda: handle.is_finished, "the listener sees the channel close")


# ------------------------------------------------ the invalidation flow

def test_the_documented_invalidation_flow_ends_the_session_it_names(allow_reads_toml):
    broadcaster, store = InMemoryInvalidationBroadcaster(), InMemorySessionStore()
    gate = Gate(allow_reads_toml, broadcaster=broadcaster)
    listener = Collector(lambda scope: store.invalidate(scope.target_id))
    spawn_invalidation_listener(broadcaster, listener)

    def guarded(session_id, **session):
        if store.is_invalidated(session_id):
            return "refused: session invalidated"
        return gate.evaluate(ActionContext("agent-7", "agent", "files.read", session_id=session_id,
                                           **session)).kind

    assert guarded(UUID) == "permit"
    assert guarded(UUID, origin_ip="203.0.113.7", ip="198.51.100.23") == "invalidate"
    assert listener.ids(1) == [UUID]
    wait_until(lambda: store.is_invalidated(UUID), "the listener marks the session")
    assert guarded(UUID) == "refused: session invalidated"
    assert guarded(OTHER_UUID) == "permit"
    # An id the gate cannot carry is refused before anything is decided,
    # never swapped for a random one that the store would not know.
    with pytest.raises(ValueError, match="^session_id not a UUID: "):
        guarded("sess-42", origin_ip="203.0.113.7", ip="198.51.100.23")


# ------------------------------------------------ callbacks that call in

def test_callbacks_of_several_listeners_may_call_the_module_without_deadlock(allow_reads_toml):
    broadcaster = InMemoryInvalidationBroadcaster()
    store = InMemorySessionStore()
    gate = Gate(allow_reads_toml, broadcaster=broadcaster)

    def mark_invalidated(scope):
        store.invalidate(scope.target_id)
        assert store.is_invalidated(scope.target_id)
        gate.evaluate(ActionContext("agent-7", "agent", "files.read"))  # another blocking call, on a permit

    listeners = [Collector(mark_invalidated) for _ in range(4)]
    for listener in listeners:
        spawn_invalidation_listener(broadcaster, listener)
    sessions = [UUID, OTHER_UUID]
    for session in sessions:
        broadcaster.publish("session", session, "manual sweep")
    assert gate.evaluate(hijacked_session(UUID)).is_invalidate  # publishes UUID once more, from the gate
    for listener in listeners:
        assert listener.ids(3) == [UUID, OTHER_UUID, UUID]
    assert (store.len, store.is_invalidated(OTHER_UUID)) == (2, True)


# Each script runs in a child process that must end on its own within the
# timeout: a hang or a crash at release or at exit fails the case.
RELEASE_SCRIPTS = {
    "release mid-callback": """
        broadcaster = InMemoryInvalidationBroadcaster()
        gate = Gate("", broadcaster=broadcaster)
        started = threading.Semaphore(0)
        def slow(scope):
            started.release()
            time.sleep(0.2)
        handles = [spawn_invalidation_listener(broadcaster, slow) for _ in range(3)]
        broadcaster.publish("role", "a", "r")
        broadcaster.publish("role", "b", "r")
        for _ in handles:
            assert started.acquire(timeout=10)
        del gate, broadcaster  # the last references go while callbacks run
        deadline = time.monotonic() + 10
        while not all(handle.is_finished for handle in handles):
            assert time.monotonic() < deadline
            time.sleep(0.01)
    """,
    "exit mid-callback": """
        broadcaster = InMemoryInvalidationBroadcaster()
        started = threading.Event()
        def slow(scope):
            started.set()
            time.sleep(0.3)
        for _ in range(3):
            spawn_invalidation_listener(broadcaster, slow)
        for i in range(50):
            broadcaster.publish("role", str(i), "r")
        assert started.wait(10)
        # Exits with listeners running and scopes still queued for them.
    """,
    "exit with a callback blocked for good": """
        broadcaster = InMemoryInvalidationBroadcaster()
        started = threading.Event()
        def stuck(scope):
            started.set()
            threading.Event().wait()
        spawn_invalidation_listener(broadcaster, stuck)
        spawn_invalidation_listener(broadcaster, lambda scope: None)
        broadcaster.publish("role", "a", "r")
        assert started.wait(10)
    """,
}


@pytest.mark.parametrize("script", RELEASE_SCRIPTS.values(), ids=RELEASE_SCRIPTS.keys())
def test_releasing_or_exiting_while_listeners_run_does_not_hang(script):
    program = "import threading, time\n" \
              "from ambrel import Gate, InMemoryInvalidationBroadcaster, spawn_invalidation_listener\n" \
              + textwrap.dedent(script) + "print('done')\n"
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", program], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout.splitlines()[-1:]) == (0, ["done"]), result.stderr
