"""What the listener tests share: a callback that collects scopes, waits
bounded by TIMEOUT (a listener runs on a thread of its own), the messages
that refuse a wrong broadcaster, and a context that drift invalidates."""

import threading
import time

from _ambrel_engine import ActionContext

TIMEOUT = 10.0

LISTENER_MESSAGE = "broadcaster must be InMemoryInvalidationBroadcaster or RedisInvalidationBroadcaster"
GATE_MESSAGE = "broadcaster must be RedisInvalidationBroadcaster or InMemoryInvalidationBroadcaster"


def hijacked_session(session_id):
    # The session began at one address and now acts from another: drift
    # invalidates it.
    return ActionContext("agent-7", "agent", "files.read", session_id=session_id, origin_ip="203.0.113.7",
                         ip="198.51.100.23")


class Collector:
    """A callback that records every scope and lets the test wait for them."""

    def __init__(self, action=None):
        self.scopes = []
        self._action = action
        self._changed = threading.Condition()

    def __call__(self, scope):
        if self._action is not None:
            self._action(scope)
        with self._changed:
            self.scopes.append(scope)
            self._changed.notify_all()

    def wait_for(self, count):
        with self._changed:
            arrived = self._changed.wait_for(lambda: len(self.scopes) >= count, TIMEOUT)
            assert arrived, f"{len(self.scopes)} of {count} scopes arrived"
            return list(self.scopes)

    def ids(self, count):
        return [scope.target_id for scope in self.wait_for(count)]


def wait_until(predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.005)
