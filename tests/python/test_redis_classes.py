"""The Redis-backed classes against a redis-server of the tests' own, on a
free loopback port: the session store and the rate-limit store shared by
several objects, and invalidations that travel from one broadcaster object
to the listeners of another."""

import pickle
import shutil
import socket
import subprocess
import time
import uuid
import weakref

import pytest

from _ambrel_engine import (
    ActionContext,
    Gate,
    RedisInvalidationBroadcaster,
    RedisRateLimitStore,
    RedisSessionStore,
    spawn_invalidation_listener,
)

from listening import GATE_MESSAGE, LISTENER_MESSAGE, TIMEOUT, Collector, hijacked_session, wait_until

if shutil.which("redis-server") is None:
    pytest.skip("redis-server is not installed", allow_module_level=True)

# Every wait in this file is bounded: a lost scope or a deadlock fails the
# test instead of hanging the run.
PASSWORD = "s3cret-pw"

SEARCH_THREE_PER_MINUTE = """
[[policies]]
name = "search-rate-limited"
effect = "permit"
conditions = [{ action = "web.search" }, { rate_limit = { max = 3, window = "1m" } }]
"""


# ------------------------------------------------------------ the server

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_reply(stream):
    line = stream.readline().rstrip(b"\r\n")
    kind, rest = line[:1], line[1:].decode()
    if kind == b"+":
        return rest
    if kind == b"-":
        raise RuntimeError(rest)
    if kind == b":":
        return int(rest)
    if kind == b"$":
        return None if rest == "-1" else stream.read(int(rest) + 2)[:-2].decode()
    if kind == b"*":
        return [read_reply(stream) for _ in range(int(rest))]
    raise ConnectionError(f"unexpected reply {line!r}")


def redis_call(port, *args):
    """One command on a connection of its own, in the server's protocol."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as connection:
        request = f"*{len(args)}\r\n".encode()
        for arg in args:
            data = arg.encode()
            request += b"$%d\r\n%s\r\n" % (len(data), data)
        connection.sendall(request)
        return read_reply(connection.makefile("rb"))


class RedisServer:
    """A redis-server without persistence, with a user alice (PASSWORD)."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--user", "alice", "on", f">{PASSWORD}", "~*", "&*", "+@all"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                if redis_call(self.port, "PING") == "PONG":
                    return self
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"redis-server did not answer on port {self.port}")
            time.sleep(0.05)

    def stop(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None

    def call(self, *args):
        return redis_call(self.port, *args)

    def wait_for_subscribers(self, channel, count):
        # A bridge subscribes shortly after its broadcaster is built; what is
        # published before that is not delivered to it.
        deadline = time.monotonic() + TIMEOUT
        while self.call("PUBSUB", "NUMSUB", channel)[1] < count:
            assert time.monotonic() < deadline, f"fewer than {count} bridges subscribed to {channel}"
            time.sleep(0.01)


@pytest.fixture(scope="module")
def redis():
    server = RedisServer().start()
    yield server
    server.stop()


@pytest.fixture
def own_redis():
    """A server that the test may stop and start again."""
    server = RedisServer().start()
    yield server
    server.stop()


def closed_port_url(credentials=""):
    return f"redis://{credentials}127.0.0.1:{free_port()}/0"


def fresh(prefix):
    return f"{prefix}-{uuid.uuid4()}"


# ---------------------------------------------------------- construction

CONSTRUCTORS = {
    "RedisSessionStore": lambda url: RedisSessionStore.from_url(url),
    "RedisSessionStore.with_ttl": lambda url: RedisSessionStore.from_url_with_ttl(url, 60),
    "RedisRateLimitStore": lambda url: RedisRateLimitStore.from_url(url),
    "RedisInvalidationBroadcaster": lambda url: RedisInvalidationBroadcaster.from_url(url, "ch"),
}
PREFIXES = {
    "RedisSessionStore": "RedisSessionStore::from_url: session backend unavailable: ",
    "RedisSessionStore.with_ttl": "RedisSessionStore::from_url_with_ttl: session backend unavailable: ",
    "RedisRateLimitStore": "RedisRateLimitStore::from_url: rate-limit backend unavailable: ",
    "RedisInvalidationBroadcaster": "RedisInvalidationBroadcaster::from_url: redis client error: ",
}
# The broadcaster tells a refused URL from a failed connection.
CONNECTION_PREFIXES = dict(PREFIXES, RedisInvalidationBroadcaster="RedisInvalidationBroadcaster::from_url: "
                                                                  "redis connection manager: ")


@pytest.mark.parametrize("name", CONSTRUCTORS)
@pytest.mark.parametrize("url", ["127.0.0.1:6379", "http://127.0.0.1/", "redis://", "redis://127.0.0.1:port/0",
                                 "redis://127.0.0.1:6379/db", "rediss://127.0.0.1:6379/0?ssl_cert_reqs=maybe",
                                 "redis://127.0.0.1:6379/0?timeout=0"])
def test_an_unusable_url_raises_value_error_with_the_class_prefix(name, url):
    with pytest.raises(ValueError) as raised:
        CONSTRUCTORS[name](url)
    assert str(raised.value).startswith(PREFIXES[name])
    assert len(str(raised.value)) > len(PREFIXES[name])


@pytest.mark.parametrize("name", CONSTRUCTORS)
def test_an_unreachable_server_raises_value_error_with_the_connection_prefix(name):
    with pytest.raises(ValueError) as raised:
        CONSTRUCTORS[name](closed_port_url())
    assert str(raised.value).startswith(CONNECTION_PREFIXES[name])


@pytest.mark.parametrize("name", CONSTRUCTORS)
def test_a_password_is_never_echoed(redis, name):
    urls = [
        closed_port_url(f"alice:{PASSWORD}@"),  # refused connection
        f"redis://alice:{PASSWORD}@127.0.0.1:notaport/0",  # malformed
        f"redis://alice:{PASSWORD}x@127.0.0.1:{redis.port}/0",  # wrong password
        f"redis://:{PASSWORD}@127.0.0.1:{redis.port}/0",  # the default user has none
    ]
    for url in urls:
        with pytest.raises(ValueError) as raised:
            CONSTRUCTORS[name](url)
        assert PASSWORD not in str(raised.value) and PASSWORD not in repr(raised.value)
    # The right password opens it; nothing the object shows holds it.
    opened = CONSTRUCTORS[name](f"redis://alice:{PASSWORD}@127.0.0.1:{redis.port}/0")
    assert PASSWORD not in repr(opened)


def test_a_zero_ttl_is_refused_after_the_url(redis):
    with pytest.raises(ValueError) as raised:
        RedisSessionStore.from_url_with_ttl(redis.url, 0)
    assert str(raised.value) == ("RedisSessionStore::from_url_with_ttl: session store: "
                                 "ttl_secs must be > 0 (Redis treats 0 as expire-now)")
    with pytest.raises(ValueError, match="^RedisSessionStore::from_url_with_ttl: session backend unavailable: "):
        RedisSessionStore.from_url_with_ttl("http://127.0.0.1/", 0)
    with pytest.raises(OverflowError):
        RedisSessionStore.from_url_with_ttl(redis.url, -1)


@pytest.mark.parametrize("cls", [RedisSessionStore, RedisRateLimitStore, RedisInvalidationBroadcaster])
def test_the_classes_are_built_only_by_from_url(cls):
    with pytest.raises(TypeError, match="^cannot create '.*' instances; use from_url"):
        cls()
    with pytest.raises(TypeError, match="^cannot create"):
        cls.__new__(cls)


@pytest.mark.parametrize("name", ["RedisSessionStore", "RedisRateLimitStore", "RedisInvalidationBroadcaster"])
def test_instances_are_plain_final_objects(redis, name):
    instance = CONSTRUCTORS[name](redis.url)
    with pytest.raises(TypeError):
        type("Sub", (type(instance),), {})
    with pytest.raises(TypeError):
        weakref.ref(instance)
    with pytest.raises(TypeError):
        pickle.dumps(instance)
    with pytest.raises(AttributeError):
        instance.extra = 1


def test_a_database_number_selects_the_database(redis):
    session_id = fresh("sess")
    RedisSessionStore.from_url(f"redis://127.0.0.1:{redis.port}/3").invalidate(session_id)
    assert redis.call("EXISTS", f"ambrel:session:{session_id}") == 0
    assert RedisSessionStore.from_url(redis.url).is_invalidated(session_id) is False
    assert RedisSessionStore.from_url(f"redis://127.0.0.1:{redis.port}/3").is_invalidated(session_id) is True


# --------------------------------------------------------- session store

@pytest.mark.parametrize("session_id", ["5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20", "sess 42", "", "s\u00e9ance"])
def test_an_invalidation_is_seen_by_every_store_of_the_server(redis, session_id):
    session_id += fresh("")  # a key of this test's own
    writer, reader = RedisSessionStore.from_url(redis.url), RedisSessionStore.from_url(redis.url)
    assert reader.is_invalidated(session_id) is False
    writer.invalidate(session_id)
    assert reader.is_invalidated(session_id) is True
    assert writer.is_invalidated(session_id) is True
    # The id is the key as given, never parsed or normalised.
    assert reader.is_invalidated(session_id.upper() + " ") is False
    assert 0 < redis.call("TTL", f"ambrel:session:{session_id}") <= 86400


def test_a_poison_pill_expires_with_the_stores_ttl(redis):
    session_id = fresh("sess")
    RedisSessionStore.from_url_with_ttl(redis.url, 1).invalidate(session_id)
    reader = RedisSessionStore.from_url(redis.url)
    assert reader.is_invalidated(session_id) is True
    wait_until(lambda: not reader.is_invalidated(session_id), "the pill expired")


def test_an_undecodable_session_raises_runtime_error_and_is_left_alone(redis):
    session_id = fresh("sess")
    key = f"ambrel:session:{session_id}"
    redis.call("SET", key, "not a session")
    store = RedisSessionStore.from_url(redis.url)
    for call, prefix in [(store.is_invalidated, "RedisSessionStore::is_invalidated: "),
                         (store.invalidate, "RedisSessionStore::invalidate: ")]:
        with pytest.raises(RuntimeError) as raised:
            call(session_id)
        assert str(raised.value).startswith(prefix + "session store corruption: session decode failed: ")
    assert redis.call("GET", key) == "not a session"


def test_redis_going_away_fails_closed_and_its_return_heals(own_redis):
    sessions = RedisSessionStore.from_url(own_redis.url)
    gate = Gate(SEARCH_THREE_PER_MINUTE, enable_drift=False, rate_store=RedisRateLimitStore.from_url(own_redis.url))
    search = ActionContext(fresh("agent"), "agent", "web.search")
    assert gate.evaluate(search).is_permit

    own_redis.stop()
    for call, prefix in [(sessions.is_invalidated, "RedisSessionStore::is_invalidated: "),
                         (sessions.invalidate, "RedisSessionStore::invalidate: ")]:
        with pytest.raises(RuntimeError) as raised:
            call("sess-1")
        assert str(raised.value).startswith(prefix + "session backend unavailable: ")
    refused = gate.evaluate(search)  # the rate limit cannot be checked
    assert (refused.kind, refused.reason) == ("refuse", "rate-limit backend unavailable")

    own_redis.start()  # same port; the objects reconnect by themselves
    sessions.invalidate("sess-1")
    assert sessions.is_invalidated("sess-1") is True
    assert gate.evaluate(search).is_permit


# ------------------------------------------------------ rate-limit store

def test_two_gates_on_one_server_share_a_rate_limit_exactly(redis):
    first = Gate(SEARCH_THREE_PER_MINUTE, enable_drift=False, rate_store=RedisRateLimitStore.from_url(redis.url))
    second = Gate.from_dict({"policies": [{"name": "search-rate-limited", "effect": "permit", "conditions": [
        {"action": "web.search"}, {"rate_limit": {"max": 3, "window": "1m"}}]}]},
        enable_drift=False, rate_store=RedisRateLimitStore.from_url(redis.url))
    search = ActionContext(fresh("agent"), "agent", "web.search")
    verdicts = [gate.evaluate(search) for gate in (first, second) * 3]
    assert [v.kind for v in verdicts] == ["permit"] * 3 + ["refuse"] * 3
    # Another principal has a limit of its own.
    assert first.evaluate(ActionContext(fresh("agent"), "agent", "web.search")).is_permit


def test_one_store_object_shared_by_two_gates_counts_once_per_evaluation(redis):
    store = RedisRateLimitStore.from_url(redis.url)
    gates = [Gate(SEARCH_THREE_PER_MINUTE, enable_drift=False, rate_store=store) for _ in range(2)]
    del store  # the gates hold it
    principal = fresh("agent")
    verdicts = [gates[i % 2].evaluate(ActionContext(principal, "agent", "web.search")) for i in range(4)]
    assert [v.is_permit for v in verdicts] == [True, True, True, False]
    # One event per evaluation, refused ones included, in the one key.
    assert redis.call("ZCARD", f"ambrel:rl:{principal}:web.search") == 4


def test_a_gate_without_rate_store_keeps_its_own_counter(redis):
    shared = Gate(SEARCH_THREE_PER_MINUTE, enable_drift=False, rate_store=RedisRateLimitStore.from_url(redis.url))
    local = Gate(SEARCH_THREE_PER_MINUTE, enable_drift=False, rate_store=None)
    search = ActionContext(fresh("agent"), "agent", "web.search")
    assert [shared.evaluate(search).is_permit for _ in range(4)] == [True, True, True, False]
    assert [local.evaluate(search).is_permit for _ in range(4)] == [True, True, True, False]


@pytest.mark.parametrize("make, call, exc_type, message", [
    (lambda url: RedisSessionStore.from_url(url), lambda obj: Gate("", rate_store=obj), TypeError,
     "argument 'rate_store': expected RedisRateLimitStore or None, got RedisSessionStore"),
    (lambda url: RedisInvalidationBroadcaster.from_url(url, "c"), lambda obj: Gate("", rate_store=obj), TypeError,
     "argument 'rate_store': expected RedisRateLimitStore or None, got RedisInvalidationBroadcaster"),
    (lambda url: RedisRateLimitStore.from_url(url), lambda obj: Gate.from_json_string('{"policies": []}',
                                                                                      broadcaster=obj),
     ValueError, GATE_MESSAGE),
    (lambda url: RedisRateLimitStore.from_url(url), lambda obj: spawn_invalidation_listener(obj, print),
     ValueError, LISTENER_MESSAGE),
    (lambda url: RedisSessionStore.from_url(url), lambda obj: spawn_invalidation_listener(obj, print),
     ValueError, LISTENER_MESSAGE),
])
def test_the_redis_classes_are_accepted_only_in_their_own_places(redis, make, call, exc_type, message):
    with pytest.raises(exc_type) as raised:
        call(make(redis.url))
    assert str(raised.value) == message


# ----------------------------------------------------------- broadcaster

def test_a_gates_invalidation_reaches_every_broadcaster_of_the_channel(redis, allow_reads_toml):
    channel, other_channel = fresh("ch"), fresh("ch")
    publisher = RedisInvalidationBroadcaster.from_url(redis.url, channel)
    peer = RedisInvalidationBroadcaster.from_url(redis.url, channel)
    elsewhere = RedisInvalidationBroadcaster.from_url(redis.url, other_channel)
    redis.wait_for_subscribers(channel, 2)
    redis.wait_for_subscribers(other_channel, 1)
    on_publisher, on_peer, on_elsewhere = Collector(), Collector(), Collector()
    handles = [spawn_invalidation_listener(publisher, on_publisher), spawn_invalidation_listener(peer, on_peer),
               spawn_invalidation_listener(elsewhere, on_elsewhere)]

    session_id = str(uuid.uuid4())
    gate = Gate(allow_reads_toml, broadcaster=publisher)
    verdict = gate.evaluate(hijacked_session(session_id))
    assert verdict.is_invalidate
    # Then one on the other channel: the first scope that listener gets.
    Gate(allow_reads_toml, broadcaster=elsewhere).evaluate(hijacked_session(str(uuid.uuid4())))

    for collector in (on_peer, on_publisher):  # its own publish comes back through Redis too
        (scope,) = collector.wait_for(1)
        assert (scope.target_kind, scope.target_id, scope.evaluator) == ("session", session_id, verdict.evaluator)
        assert scope.reason == verdict.reason
    assert on_elsewhere.wait_for(1)[0].target_id != session_id
    for handle in handles:
        handle.abort()


def test_a_listener_marks_the_session_invalidated_in_the_shared_store(redis, allow_reads_toml):
    channel = fresh("ch")
    node_a = RedisInvalidationBroadcaster.from_url(redis.url, channel)
    node_b = RedisInvalidationBroadcaster.from_url(redis.url, channel)
    redis.wait_for_subscribers(channel, 2)
    store_b = RedisSessionStore.from_url(redis.url)
    # The callback blocks on Redis, on the listener's thread, under the GIL.
    marked = Collector(action=lambda scope: store_b.invalidate(scope.target_id))
    handle = spawn_invalidation_listener(node_b, marked)

    session_id = str(uuid.uuid4())
    store_a = RedisSessionStore.from_url(redis.url)
    assert store_a.is_invalidated(session_id) is False
    assert Gate(allow_reads_toml, broadcaster=node_a).evaluate(hijacked_session(session_id)).is_invalidate
    marked.wait_for(1)
    assert store_a.is_invalidated(session_id) is True
    handle.abort()


def test_the_bridge_stops_when_its_last_holder_lets_go(redis, allow_reads_toml):
    channel = fresh("ch")
    broadcaster = RedisInvalidationBroadcaster.from_url(redis.url, channel)
    redis.wait_for_subscribers(channel, 1)
    received = Collector()
    handle = spawn_invalidation_listener(broadcaster, received)
    gate = Gate(allow_reads_toml, broadcaster=broadcaster)
    del broadcaster  # the gate still holds it: the listener keeps receiving
    gate.evaluate(hijacked_session(str(uuid.uuid4())))
    received.wait_for(1)
    assert not handle.is_finished

    del gate  # the last holder: its bridge is stopped and joined here
    wait_until(lambda: handle.is_finished, "the listener saw its channel close")
    wait_until(lambda: redis.call("PUBSUB", "NUMSUB", channel)[1] == 0, "the bridge unsubscribed")


def test_a_callback_holding_its_broadcaster_releases_it_on_abort(redis, allow_reads_toml):
    # The listener's thread drops the last reference: the bridge is joined
    # there, under the GIL, which the bridge never needs.
    channel = fresh("ch")
    broadcaster = RedisInvalidationBroadcaster.from_url(redis.url, channel)
    redis.wait_for_subscribers(channel, 1)
    holder = Collector(action=lambda scope, kept=broadcaster: None)
    handle = spawn_invalidation_listener(broadcaster, holder)
    Gate(allow_reads_toml, broadcaster=broadcaster).evaluate(hijacked_session(str(uuid.uuid4())))
    holder.wait_for(1)
    del broadcaster, holder
    handle.abort()
    wait_until(lambda: redis.call("PUBSUB", "NUMSUB", channel)[1] == 0, "the bridge unsubscribed")
