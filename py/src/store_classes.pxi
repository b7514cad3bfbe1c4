# The store and broadcaster classes: RedisRateLimitStore, RedisSessionStore,
# InMemorySessionStore, RedisInvalidationBroadcaster,
# InMemoryInvalidationBroadcaster and InvalidationListenerHandle, with the
# module function spawn_invalidation_listener.
#
# The Redis classes open their connection in from_url. Every call that may
# wait on Redis (from_url, is_invalidated, invalidate) releases the GIL
# while it waits, so other Python threads run meanwhile. None of them has a
# repr, and no error text they raise holds the URL's password.

from cpython.ref cimport PyObject
from libcpp.memory cimport make_shared, static_pointer_cast


@cython.final
@cython.auto_pickle(False)
cdef class RedisRateLimitStore:
    """Redis-backed rate-limit store, in place of the gate's in-memory
counter, so that rate limits hold across every replica that shares the
Redis server. All state lives under ambrel:rl:* keys, kept 24 hours (the
in-memory default). Pass it as the rate_store keyword of Gate; the gate
counts in this very store. Fail-closed: a Redis error while recording or
counting makes the evaluation refuse ("rate-limit backend unavailable").
Each evaluation records its principal:action pair and counts its windows
in one atomic step, so replicas sharing the server permit exactly the
limit between them."""

    cdef stores.RedisRateLimitStoreHandle store

    def __cinit__(self, *args):
        _require_internal(args, "cannot create 'RedisRateLimitStore' instances; use from_url()")

    @classmethod
    @cython.binding(True)
    def from_url(cls, url):
        """Connects to Redis at url (redis://[user[:password]@]host:port/db,
rediss://... for TLS, or unix:///path?db=N) and returns a new store. The
first connection is made now, within 5 seconds; later transient failures
are repaired by the connection's automatic reconnection. Every command
has the same 5-second deadline, ?timeout=SECONDS in the URL another one.
rediss:// takes ssl_cert_reqs (required, the default; optional; none),
ssl_ca_certs (the system's CAs when absent), ssl_certfile, ssl_keyfile and
ssl_check_hostname (true unless ssl_cert_reqs=none) as query parameters.

Raises ValueError "RedisRateLimitStore::from_url: ..." for a malformed URL
or a failed initial connection."""
        cdef string url_text = to_text(url, "url")
        cdef core.Result[stores.RedisRateLimitStoreHandle, stores.StoreError] opened
        with nogil:
            opened = stores.RedisRateLimitStore.from_url(url_text)
        if not opened.has_value():
            raise_value_error("RedisRateLimitStore::from_url: ", opened.error().to_string())
        cdef RedisRateLimitStore out = RedisRateLimitStore.__new__(RedisRateLimitStore, _INTERNAL)
        out.store = opened.value()
        return out


# The session-store methods the two session stores share; `prefix` names
# the method in the error text.
cdef object _session_is_invalidated(stores.SessionStore& store, object session_id, str prefix):
    cdef string key = to_text(session_id, "session_id")
    cdef core.Result[cbool, stores.StoreError] invalidated
    with nogil:
        invalidated = stores.is_invalidated(store, key)
    if not invalidated.has_value():
        _raise(RuntimeError, prefix, invalidated.error().to_string())
    return invalidated.value()


cdef int _session_invalidate(stores.SessionStore& store, object session_id, str prefix) except -1:
    cdef string key = to_text(session_id, "session_id")
    cdef stores.StoreStatus done
    with nogil:
        done = stores.invalidate(store, key)
    if not done.has_value():
        _raise(RuntimeError, prefix, done.error().to_string())
    return 0


@cython.final
@cython.auto_pickle(False)
cdef class RedisSessionStore:
    """Redis-backed distributed session store: every replica sees the same
sessions and, above all, the same invalidations. Sessions are stored as
JSON under ambrel:session:* keys with a time to live that Redis enforces
by itself (no clean-up loop). Fail-closed: any Redis error on a read or a
write raises, so that the caller refuses. For the MCP middleware (construct
and hold it now; the middleware will take it) and for integrators that
manage session state themselves."""

    cdef stores.RedisSessionStoreHandle sessions

    def __cinit__(self, *args):
        _require_internal(args, "cannot create 'RedisSessionStore' instances; use from_url() or from_url_with_ttl()")

    @classmethod
    @cython.binding(True)
    def from_url(cls, url):
        """Connects to Redis at url (redis://[user[:password]@]host:port/db,
rediss://... for TLS, or unix:///path?db=N; the query parameters of
RedisRateLimitStore.from_url) and returns a new store whose sessions live
24 hours (86400 seconds) after their last write.

Raises ValueError "RedisSessionStore::from_url: ..." for a malformed URL or
a failed initial connection (5 seconds at most)."""
        return _open_redis_sessions(to_text(url, "url"), 86400, "RedisSessionStore::from_url: ")

    @classmethod
    @cython.binding(True)
    def from_url_with_ttl(cls, url, ttl_secs):
        """As from_url, with sessions that live ttl_secs seconds after their
last write.

Raises ValueError "RedisSessionStore::from_url_with_ttl: ..." for a
malformed URL, a failed connection, or a ttl_secs of 0 (Redis would
expire every session at once)."""
        cdef string url_text = to_text(url, "url")
        cdef uint64_t ttl = to_u64(ttl_secs, "ttl_secs")
        return _open_redis_sessions(url_text, ttl, "RedisSessionStore::from_url_with_ttl: ")

    def is_invalidated(self, session_id):
        """True only when the session is stored and marked invalidated; a
session never stored is not invalidated. The id is the store key as given
(any text). Blocks on Redis.

Raises RuntimeError "RedisSessionStore::is_invalidated: ..." when Redis
fails or the stored value does not decode: treat it as a refusal."""
        return _session_is_invalidated(self.sessions.get()[0], session_id, "RedisSessionStore::is_invalidated: ")

    def invalidate(self, session_id):
        """Marks the session invalidated for every replica. A session not
stored yet is stored as an invalidated poison pill, which lives as long as
any session. Blocks on Redis. Returns None.

Raises RuntimeError "RedisSessionStore::invalidate: ..." when Redis fails
or the stored value does not decode."""
        _session_invalidate(self.sessions.get()[0], session_id, "RedisSessionStore::invalidate: ")


cdef RedisSessionStore _open_redis_sessions(const string& url, uint64_t ttl_secs, str prefix):
    cdef core.Result[stores.RedisSessionStoreHandle, stores.StoreError] opened
    with nogil:
        opened = stores.RedisSessionStore.from_url(url, ttl_secs)
    if not opened.has_value():
        raise_value_error(prefix, opened.error().to_string())
    cdef RedisSessionStore out = RedisSessionStore.__new__(RedisSessionStore, _INTERNAL)
    out.sessions = opened.value()
    return out


@cython.final
@cython.auto_pickle(False)
cdef class InMemorySessionStore:
    """InMemorySessionStore()
--

In-process session store: the default of the MCP middleware when no Redis
store is supplied. Not distributed, and sessions are lost on restart; it
keeps the code path the same for single-node and multi-node deployments."""

    cdef stores.MemorySessionStoreHandle sessions

    # Built in __cinit__, so that __new__ never leaves the handle empty.
    def __cinit__(self):
        self.sessions = make_shared[stores.InMemorySessionStore]()

    def is_invalidated(self, session_id):
        """True only when the session is stored and marked invalidated; a
session never stored is not invalidated. The id is the store key as given
(any text).

Raises RuntimeError "InMemorySessionStore::is_invalidated: ..." if the
store is broken."""
        return _session_is_invalidated(self.sessions.get()[0], session_id, "InMemorySessionStore::is_invalidated: ")

    def invalidate(self, session_id):
        """Marks the session invalidated. A session not stored yet is stored
as an invalidated poison pill, so every later check of that id sees it.
Returns None.

Raises RuntimeError "InMemorySessionStore::invalidate: ..." if the store
is broken."""
        _session_invalidate(self.sessions.get()[0], session_id, "InMemorySessionStore::invalidate: ")

    @property
    def len(self):
        """Number of sessions currently tracked (observability / tests)."""
        return self.sessions.get().size()


@cython.final
@cython.auto_pickle(False)
cdef class RedisInvalidationBroadcaster:
    """Invalidation broadcaster over Redis publish/subscribe. Pass it as the
broadcaster keyword of Gate: an Invalidate verdict on any node then reaches
the listeners of every node subscribed to the same channel, this one
included. Fail-closed: a failed publish never weakens the local verdict.
Redis keeps no history: a node not subscribed at the moment of a publish
never sees it, so keep invalidations in a session store as well.
Construction starts a background bridge that forwards the channel's
messages to local listeners; it stops when the last holder of the
broadcaster (this object, a gate) lets go."""

    cdef stores.RedisBroadcasterHandle broadcaster

    def __cinit__(self, *args):
        _require_internal(args, "cannot create 'RedisInvalidationBroadcaster' instances; use from_url()")

    @classmethod
    @cython.binding(True)
    def from_url(cls, url, channel):
        """Connects to Redis at url and returns a broadcaster on the pub/sub
channel of that name.

Raises ValueError "RedisInvalidationBroadcaster::from_url: ..." for a
malformed URL or a failed initial connection (5 seconds at most)."""
        cdef string url_text = to_text(url, "url")
        cdef string channel_text = to_text(channel, "channel")
        cdef core.Result[stores.RedisBroadcasterHandle, stores.RedisBroadcasterError] opened
        with nogil:
            opened = stores.RedisInvalidationBroadcaster.from_url(url_text, move(channel_text))
        if not opened.has_value():
            raise_value_error("RedisInvalidationBroadcaster::from_url: ", opened.error().to_string())
        cdef RedisInvalidationBroadcaster out = RedisInvalidationBroadcaster.__new__(RedisInvalidationBroadcaster,
                                                                                     _INTERNAL)
        out.broadcaster = opened.value()
        return out


@cython.final
@cython.auto_pickle(False)
cdef class InMemoryInvalidationBroadcaster:
    """InMemoryInvalidationBroadcaster()
--

Process-local invalidation broadcaster, the default when no Redis
broadcaster is configured: listeners receive every publish made after they
subscribed. For single-node deployments that want the code path of the
distributed one, and for exercising the broadcaster contract without Redis.
Pass it as the broadcaster keyword of Gate: the gate publishes into this
very broadcaster."""

    cdef stores.MemoryBroadcasterHandle broadcaster

    # Built in __cinit__, so that __new__ never leaves the handle empty.
    def __cinit__(self):
        self.broadcaster = make_shared[stores.InMemoryInvalidationBroadcaster]()

    @cython.embedsignature(False)
    def publish(self, target_kind, target_id, reason, evaluator="manual"):
        """publish($self, target_kind, target_id, reason, evaluator=...)
--

Publishes an invalidation by hand, for tests and scenarios; real callers
get publishing from Gate.evaluate when an evaluator invalidates.

target_kind is "session" (target_id a session UUID), "principal" or
"role"; evaluator defaults to "manual". Returns None.

Raises ValueError "target_kind must be 'session'|'principal'|'role', got
'...'" or "target_id not a UUID: ...", RuntimeError "publish: ..."."""
        cdef string kind = to_text(target_kind, "target_kind")
        cdef string id_text = to_text(target_id, "target_id")
        cdef core.InvalidationScope scope
        scope.reason = to_text(reason, "reason")
        scope.evaluator = to_text(evaluator, "evaluator")
        cdef core.Result[core.InvalidationTarget, core.InputError] target = core.InvalidationTarget.parse(kind,
                                                                                                         id_text)
        if not target.has_value():
            raise_value_error("", target.error().message)
        scope.target = target.value()
        cdef stores.InvalidationStatus published = self.broadcaster.get().publish(scope)
        if not published.has_value():
            _raise(RuntimeError, "publish: ", published.error().to_string())

    @property
    def subscriber_count(self):
        """Live subscriber count (observability / tests)."""
        return self.broadcaster.get().subscriber_count()


# The core broadcaster a Python broadcaster holds; ValueError(refusal) for
# any other object.
cdef shared_ptr[stores.InvalidationBroadcaster] _broadcaster_of(object broadcaster, str refusal) except *:
    if type(broadcaster) is InMemoryInvalidationBroadcaster:
        return static_pointer_cast[stores.InvalidationBroadcaster, stores.InMemoryInvalidationBroadcaster](
            (<InMemoryInvalidationBroadcaster>broadcaster).broadcaster)
    if type(broadcaster) is RedisInvalidationBroadcaster:
        return static_pointer_cast[stores.InvalidationBroadcaster, stores.RedisInvalidationBroadcaster](
            (<RedisInvalidationBroadcaster>broadcaster).broadcaster)
    raise ValueError(refusal)


@cython.final
@cython.auto_pickle(False)
cdef class InvalidationListenerHandle:
    """Opaque handle of a running invalidation listener, returned by
spawn_invalidation_listener; its owner decides its lifecycle. The listener
ends by itself when its broadcaster goes away; abort stops it sooner.
Dropping the handle leaves the listener running."""

    cdef optional[stores.ListenerHandle] handle

    def __cinit__(self, *args):
        _require_internal(args, "cannot create 'InvalidationListenerHandle' instances; "
                                "use spawn_invalidation_listener()")

    def abort(self):
        """Stops the listener when it next waits for a scope (a callback
already running completes first). Never waits; a second call does nothing."""
        if self.handle.has_value():
            self.handle.value().abort()
            self.handle.reset()

    @property
    def is_finished(self):
        """True if the listener task has finished."""
        return not self.handle.has_value() or self.handle.value().is_finished()


cdef str _callback_failure_line(BaseException exc):
    try:
        text = str(exc)
    except BaseException:
        text = "<exception str() failed>"
    return f"[ambrel] invalidation listener callback raised, continuing: {type(exc).__qualname__}: {text}\n"


# Runs on a listener's thread with the GIL held: the callback's exceptions
# are reported on standard error and go no further.
cdef void _deliver_scope(PyObject* callback, const core.InvalidationScope& scope) noexcept:
    try:
        (<object>callback)(scope_to_python(scope))
    except BaseException as exc:
        try:
            stores.write_stderr(_callback_failure_line(exc).encode("utf-8", "backslashreplace"))
        except BaseException:
            pass


def _stop_listeners_entering_python():
    stores.python_exiting()


cdef bint _exit_hook_registered = False


def spawn_invalidation_listener(broadcaster, callback):
    """Starts a listener that calls callback(scope) with an InvalidationScope
for every invalidation published on the broadcaster (an
InMemoryInvalidationBroadcaster or a RedisInvalidationBroadcaster) from now
on, in order, on a thread of its own. Exceptions raised by the callback are
reported on standard error and do not stop the listener. Returns an
InvalidationListenerHandle, whose abort stops it. Raises ValueError
"broadcaster must be InMemoryInvalidationBroadcaster or
RedisInvalidationBroadcaster" for any other broadcaster.

    from ambrel import InMemoryInvalidationBroadcaster, spawn_invalidation_listener

    broadcaster = InMemoryInvalidationBroadcaster()
    received = []
    handle = spawn_invalidation_listener(broadcaster, received.append)
    broadcaster.publish("principal", "agent-7", "credentials leaked")
    # ... received soon holds the scope
    handle.abort()"""
    global _exit_hook_registered
    cdef shared_ptr[stores.InvalidationBroadcaster] source = _broadcaster_of(
        broadcaster, "broadcaster must be InMemoryInvalidationBroadcaster or RedisInvalidationBroadcaster")
    if not _exit_hook_registered:
        # Listener threads must stop entering Python before it finalizes.
        import atexit
        atexit.register(_stop_listeners_entering_python)
        _exit_hook_registered = True
    cdef InvalidationListenerHandle out = InvalidationListenerHandle.__new__(InvalidationListenerHandle, _INTERNAL)
    stores.spawn_python_listener(source.get()[0], <PyObject*>callback, _deliver_scope, out.handle)
    return out
