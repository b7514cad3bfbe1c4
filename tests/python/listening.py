"""What the listener tests share: a callback that collects scopes, and
waits bounded by TIMEOUT (a listener runs on a thread of its own)."""

import threading
import time

TIMEOUT = 10.0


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
