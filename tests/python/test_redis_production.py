"""The Redis classes as production uses them: against servers that answer
slowly, wrongly or never (a fake server on loopback), other Python threads
keep running and every call ends within its deadline; over TLS with
certificates the test makes; and through a Redis that is killed and
restarted under load (the fault drill)."""

import shutil
import threading
import time

import pytest

from _ambrel_engine import (
    ActionContext,
    Gate,
    RedisInvalidationBroadcaster,
    RedisRateLimitStore,
    RedisSessionStore,
)

from fake_redis import FakeRedis, answering, silent, wait_for_request

SEARCH_LIMITED = """
[[policies]]
name = "search-rate-limited"
effect = "permit"
conditions = [{ action = "web.search" }, { rate_limit = { max = 1000000, window = "1m" } }]
"""


def slow_reply(connection, stopping):
    """Answers each request one byte every 300 ms: every read is quick, the
    reply as a whole is not."""
    while wait_for_request(connection, stopping):
        for byte in b"$5\r\nhello\r\n":
            if stopping.wait(0.3):
                return
            connection.sendall(bytes([byte]))


def huge_reply(connection, stopping):
    """Announces 64 MiB and streams them until the client hangs up."""
    if wait_for_request(connection, stopping):
        connection.sendall(b"$67108864\r\n")
        chunk = b"x" * 65536
        for _ in range(1024):
            connection.sendall(chunk)


class Ticker:
    """Counts how often another Python thread gets to run meanwhile."""

    def __enter__(self):
        self.ticks = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()
        return self

    def _run(self):
        while not self.done.is_set():
            self.ticks += 1
            time.sleep(0.01)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def session_check(url):
    return RedisSessionStore.from_url(url).is_invalidated("s-1")


def rate_limited_evaluation(url):
    gate = Gate(SEARCH_LIMITED, rate_store=RedisRateLimitStore.from_url(url), enable_drift=False)
    return gate.evaluate(ActionContext("agent-7", "agent", "web.search"))


# Each call is blocked on the server for about its 1-second deadline; with
# the GIL held, the ticker would not run at all.
@pytest.mark.parametrize("call, expected", [
    (session_check, (RuntimeError, "RedisSessionStore::is_invalidated: session backend unavailable: "
                                   "redis command timed out after 1s")),
    (rate_limited_evaluation, "rate-limit backend unavailable"),
])
@pytest.mark.parametrize("script", [silent, slow_reply], ids=["silent", "slow"])
def test_other_threads_run_while_a_call_waits_on_redis(script, call, expected):
    with FakeRedis(script) as server, Ticker() as ticker:
        started = time.monotonic()
        if isinstance(expected, tuple):
            with pytest.raises(expected[0]) as raised:
                call(server.url(query="?timeout=1"))
            assert str(raised.value) == expected[1]
        else:
            verdict = call(server.url(query="?timeout=1"))
            assert verdict.is_refuse and verdict.reason == expected
        took = time.monotonic() - started
    assert 0.9 < took < 1.6
    assert ticker.ticks >= 30


def test_connecting_releases_the_gil_too():
    # AUTH is never answered: from_url waits out its deadline.
    with FakeRedis(silent) as server, Ticker() as ticker:
        with pytest.raises(ValueError) as raised:
            RedisRateLimitStore.from_url(server.url("alice:pw@", "?timeout=1"))
    assert str(raised.value) == ("RedisRateLimitStore::from_url: rate-limit backend unavailable: "
                                 "redis connect timed out after 1s")
    assert ticker.ticks >= 30


@pytest.mark.parametrize("script, error", [
    (huge_reply, "reply larger than 1048576 bytes refused"),
    (answering(b"?what\r\n"), 'Protocol error, got "?" as reply type byte'),
])
def test_a_reply_that_cannot_be_right_fails_and_the_connection_is_replaced(script, error):
    with FakeRedis(script) as server:
        store = RedisSessionStore.from_url(server.url())
        for attempt in (1, 2):
            with pytest.raises(RuntimeError) as raised:
                store.is_invalidated("s-1")
            assert str(raised.value).endswith(error)
            assert server.accepted == attempt
