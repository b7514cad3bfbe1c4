"""The Redis classes as production uses them: against servers that answer
slowly, wrongly or never (a fake server on loopback), other Python threads
keep running and every call ends within its deadline; over TLS with
certificates the test makes; and through a Redis that is killed and
restarted under load (the fault drill)."""

import shutil
import socket
import subprocess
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
from test_redis_classes import free_port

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


# ------------------------------------------------------------------ TLS

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(directory):
    """Two CAs; a server certificate for the name localhost only; client
    certificates from each CA."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", *ec, "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2",
                "-subj", f"/CN=ambrel test {ca}", cwd=directory)
    (directory / "server.ext").write_text("subjectAltName=DNS:localhost\n")
    for name, ca, ext in (("server", "ca", ["-extfile", "server.ext"]), ("client", "ca", []),
                          ("stranger", "other-ca", [])):
        openssl("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=directory)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2", *ext, cwd=directory)
    return directory


@pytest.fixture(scope="module")
def tls_redis(tmp_path_factory):
    """A redis-server that speaks TLS only and wants client certificates."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    certs = make_certificates(tmp_path_factory.mktemp("certs"))
    port = free_port()
    process = subprocess.Popen(
        ["redis-server", "--port", "0", "--tls-port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--tls-cert-file", certs / "server.pem", "--tls-key-file", certs / "server.key",
         "--tls-ca-cert-file", certs / "ca.pem", "--tls-auth-clients", "yes"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if process.poll() is not None:
                pytest.skip(f"this redis-server has no TLS: {process.stdout.read().decode()[-300:]}")
            assert time.monotonic() < deadline, "the TLS redis-server did not start"
            time.sleep(0.05)
    yield port, certs
    process.kill()
    process.wait()


# query parameters -> None (works) or a text the error contains
TLS_CASES = {
    "good certificate": ("localhost", "ssl_ca_certs={ca}&ssl_certfile={client}&ssl_keyfile={client_key}", None),
    "key in the certificate file": ("localhost", "ssl_ca_certs={ca}&ssl_certfile={client_bundle}", None),
    "CA directory": ("localhost", "ssl_ca_certs={ca_dir}&ssl_certfile={client}&ssl_keyfile={client_key}", None),
    "wrong CA": ("localhost", "ssl_ca_certs={other_ca}&ssl_certfile={client}&ssl_keyfile={client_key}",
                 "TLS certificate verification failed: "),
    "system CAs only": ("localhost", "ssl_certfile={client}&ssl_keyfile={client_key}",
                        "TLS certificate verification failed: "),
    "wrong host name": ("127.0.0.1", "ssl_ca_certs={ca}&ssl_certfile={client}&ssl_keyfile={client_key}",
                        "TLS certificate verification failed: IP address mismatch"),
    "host name not checked": ("127.0.0.1", "ssl_ca_certs={ca}&ssl_check_hostname=false&ssl_certfile={client}"
                                           "&ssl_keyfile={client_key}", None),
    "nothing checked": ("127.0.0.1", "ssl_cert_reqs=none&ssl_certfile={client}&ssl_keyfile={client_key}", None),
    "optional means required": ("localhost", "ssl_cert_reqs=optional&ssl_ca_certs={other_ca}"
                                             "&ssl_certfile={client}&ssl_keyfile={client_key}",
                                "TLS certificate verification failed: "),
    "no client certificate": ("localhost", "ssl_ca_certs={ca}", "TLS"),
    "client certificate of another CA": ("localhost", "ssl_ca_certs={ca}&ssl_certfile={stranger}"
                                                      "&ssl_keyfile={stranger_key}", "TLS"),
    "unreadable CA file": ("localhost", "ssl_ca_certs={ca}.missing", "cannot load ssl_ca_certs "),
}


@pytest.mark.parametrize("case", TLS_CASES)
def test_tls_connections(tls_redis, case):
    port, certs = tls_redis
    host, query, error = TLS_CASES[case]
    (certs / "client-bundle.pem").write_bytes((certs / "client.pem").read_bytes() + (certs / "client.key").read_bytes())
    (certs / "ca-dir").mkdir(exist_ok=True)
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", certs / "ca.pem"],
                                  capture_output=True, text=True, check=True).stdout.strip()
    (certs / "ca-dir" / f"{subject_hash}.0").write_bytes((certs / "ca.pem").read_bytes())
    query = query.format(ca=certs / "ca.pem", other_ca=certs / "other-ca.pem", ca_dir=certs / "ca-dir",
                         client=certs / "client.pem", client_key=certs / "client.key",
                         client_bundle=certs / "client-bundle.pem", stranger=certs / "stranger.pem",
                         stranger_key=certs / "stranger.key")
    url = f"rediss://{host}:{port}/0?{query}"
    if error is None:
        sessions = RedisSessionStore.from_url(url)
        sessions.invalidate(f"tls-{case}")
        assert sessions.is_invalidated(f"tls-{case}")
        gate = Gate(SEARCH_LIMITED, rate_store=RedisRateLimitStore.from_url(url), enable_drift=False)
        assert gate.evaluate(ActionContext("agent-7", "agent", "web.search")).is_permit
    else:
        with pytest.raises(ValueError) as raised:
            RedisSessionStore.from_url(url)
        assert error in str(raised.value)


# ------------------------------------------------------------ fault drill

def test_four_processes_ride_out_a_killed_redis():
    import redis_drill
    summaries, resubscribed, problems = redis_drill.run(processes=4, down=1.5, outages=1, settle=3.5)
    assert problems == []
    assert len(summaries) == 4 and all(t is not None and t < redis_drill.RECOVERY_BOUND for t in resubscribed)
