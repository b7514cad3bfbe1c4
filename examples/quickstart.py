"""A gate deciding an agent platform's tool calls.

Run from the repository root: .venv/bin/python examples/quickstart.py
(--part N runs one part only: 1 decisions, 2 signed permits and a channel,
3 the audit trail of part 1's decisions, 4 two gateways on Redis).

The last part runs two gateway processes on one Redis: it starts a
redis-server of its own on a free loopback port, or uses the server that
AMBREL_REDIS_URL names, and is skipped when neither is at hand.
"""

import argparse
import contextlib
import json
import logging
import multiprocessing
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from collections.abc import Iterator
from multiprocessing.connection import Connection
from pathlib import Path

from ambrel import (
    ActionContext,
    AmbrelKeyPair,
    Gate,
    InvalidationScope,
    ManagedAuditChain,
    PqTokenSigner,
    PublicKeyBundle,
    RedisInvalidationBroadcaster,
    RedisRateLimitStore,
    RedisSessionStore,
    SecureChannel,
    SignedAuditChain,
    Verdict,
    refresh_log_levels,
    spawn_invalidation_listener,
)

POLICIES = Path(__file__).with_name("policies.toml").read_text(encoding="utf-8")


def show(title: str | None, verdict: Verdict) -> None:
    if title:
        print(title)
    print(f"  => {verdict!r}")
    token = verdict.permit_token
    if token is not None:
        print(f"     token {token.token_id}, valid {token.expires_at - token.issued_at} s, "
              f"signed={token.signature is not None}")
    elif verdict.is_refuse:
        print(f"     code {verdict.code}")


@contextlib.contextmanager
def gate_log_printed() -> Iterator[None]:
    """Prints the gate's log events, INFO and up, while the block runs."""
    logger = logging.getLogger("ambrel.core.gate")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("     log: %(levelname)-7s %(name)s: %(message)s"))
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    refresh_log_levels()  # the engine builds INFO events from now on (else within a second)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        refresh_log_levels()


def main(audit_chain: ManagedAuditChain) -> None:
    gate = Gate(POLICIES, invariants=[("max_amount", "amount", 1000.0)], max_session_actions=500,
                audit_chain=audit_chain)
    print(f"gate with {gate.evaluator_count} evaluators (policies, drift, invariants)\n")

    show("agent-7 reads a shared file:",
         gate.evaluate(ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/report.pdf")))

    show("agent-7 exports the customer list:",
         gate.evaluate(ActionContext("agent-7", "agent", "customers.export")))

    payment = ActionContext("agent-9", "agent", "payments.send", roles=["billing"], params={"amount": 120.0})
    payment.with_param("currency", "EUR")
    show("agent-9 (billing) pays 120 EUR:", gate.evaluate(payment))

    search = ActionContext("agent-3", "agent", "web.search")
    for attempt in range(1, 5):
        show(f"agent-3 web search #{attempt} (3 per minute allowed):", gate.evaluate(search))

    show("agent-7's session suddenly comes from another IP:",
         gate.evaluate(ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/a.txt",
                                     session_id="5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20",
                                     origin_ip="203.0.113.7", ip="198.51.100.23")))

    observer = Gate(POLICIES, observe_only=True, audit_chain=audit_chain)
    print("the same export through an observe-only gate (logged, not blocked):")
    with gate_log_printed():
        verdict = observer.evaluate(ActionContext("agent-7", "agent", "customers.export"))
    show(None, verdict)

    gate.reload("")
    show("after a hot reload to the empty kill-switch set, the shared file again:",
         gate.evaluate(ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/report.pdf")))


# Runs in a separate process: it knows only the root's public key, the
# directory file and the token's wire fields.
VERIFIER = """
import sys
from ambrel import DirectoryTokenVerifier, PermitToken, PublicKeyDirectory
directory_path, root_key_hex, token_id, evaluation_id, issued, expires, action, signature_hex = sys.argv[1:]
directory = PublicKeyDirectory.from_signed_file(directory_path, bytes.fromhex(root_key_hex))
token = PermitToken(token_id, evaluation_id, int(issued), int(expires), action)
DirectoryTokenVerifier(directory).verify(token, bytes.fromhex(signature_hex))
print(f"  verifier process: token {token_id} verified through {directory!r}")
"""


def signed_tokens_and_channel() -> None:
    print("\n--- signed permits, a key directory and a sealed channel ---")
    gate_keys = AmbrelKeyPair.generate()
    gate = Gate(POLICIES, token_signer=PqTokenSigner.from_keypair_hybrid(gate_keys))
    verdict = gate.evaluate(ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/report.pdf"))
    token, signature = verdict.permit_token, verdict.signature
    if token is None or signature is None:
        sys.exit(f"expected a signed permit, got {verdict!r}")
    print(f"hybrid-signed permit: {len(signature)} envelope bytes, {token!r}")

    root = AmbrelKeyPair.generate()  # the key authority; verifiers pin its public key
    with tempfile.TemporaryDirectory() as folder:
        directory_file = Path(folder) / "directory.json"
        directory_file.write_bytes(root.build_signed_manifest([gate_keys.public_keys()]))
        subprocess.run([sys.executable, "-c", VERIFIER, str(directory_file),
                        root.public_keys().ml_dsa_verifying_key.hex(), token.token_id, token.evaluation_id,
                        str(token.issued_at), str(token.expires_at), token.action_name, signature.hex()],
                       check=True)

    auditor = AmbrelKeyPair.generate()
    to_auditor = SecureChannel(gate_keys, auditor.public_keys())
    sealed = to_auditor.send_signed(b'{"event": "export blocked"}', "audit-feed", "req-42")
    opened = SecureChannel(auditor, gate_keys.public_keys()).receive_signed(sealed, "audit-feed")
    print(f"sealed {len(sealed)} bytes for {to_auditor.remote_key_id}; the auditor opened: {opened.decode()}")


def check_audit_trail(chain: ManagedAuditChain, sink: Path, public_keys: PublicKeyBundle) -> None:
    print("\n--- the signed audit trail of the first part's decisions ---")
    chain.drain()  # the sink file now holds every entry
    count = SignedAuditChain.verify_jsonl(sink.read_bytes() + chain.export_tail_jsonl(), public_keys)
    print(f"{sink.name}: {count} hash-linked, hybrid-signed entries verified")

    # Someone rewrites history: the refused export (entry 1) becomes a permit.
    lines = sink.read_bytes().splitlines(keepends=True)
    line = json.loads(lines[1])
    data = bytes(line["signed_payload"]["data"]).replace(b'"verdict":"refuse"', b'"verdict":"permit"')
    line["signed_payload"]["data"] = list(data)
    lines[1] = json.dumps(line, separators=(",", ":")).encode() + b"\n"
    sink.write_bytes(b"".join(lines))
    try:
        SignedAuditChain.verify_jsonl(sink.read_bytes(), public_keys)
    except ValueError as error:
        print(f"after editing entry 1's verdict: {error}")
    else:
        sys.exit("the edited verdict went unnoticed")

    # Or quietly drops a line.
    del lines[1]
    try:
        SignedAuditChain.verify_jsonl(b"".join(lines), public_keys)
    except ValueError as error:
        print(f"after deleting entry 1: {error}")
    else:
        sys.exit("the deleted entry went unnoticed")


def hijacked(session_id: str) -> ActionContext:
    # The session began at one address and now acts from another.
    return ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/a.txt", session_id=session_id,
                         origin_ip="203.0.113.7", ip="198.51.100.23")


def guarded(node: str, gate: Gate, sessions: RedisSessionStore, ctx: ActionContext, session_id: str,
            what: str) -> None:
    """What a gateway does per call: the shared session store first, then the gate."""
    if sessions.is_invalidated(session_id):
        print(f"  node {node}: {what} => refused, the shared store says the session is invalidated", flush=True)
    else:
        print(f"  node {node}: {what} => {gate.evaluate(ctx).kind}", flush=True)


def redis_gateway(url: str, channel: str) -> tuple[Gate, RedisInvalidationBroadcaster, RedisSessionStore]:
    """One gateway's Redis-backed gate: rate limits and invalidations shared."""
    broadcaster = RedisInvalidationBroadcaster.from_url(url, channel)
    gate = Gate(POLICIES, rate_store=RedisRateLimitStore.from_url(url), broadcaster=broadcaster)
    return gate, broadcaster, RedisSessionStore.from_url(url)


def node_b(url: str, channel: str, conn: Connection) -> None:
    """The second gateway process, driven by node A over `conn`."""
    gate, broadcaster, sessions = redis_gateway(url, channel)
    received: queue.Queue[InvalidationScope] = queue.Queue()

    def on_invalidation(scope: InvalidationScope) -> None:
        # Runs on the listener's thread: mark the session for every node.
        if scope.target_kind == "session":
            sessions.invalidate(scope.target_id)
        received.put(scope)

    listener = spawn_invalidation_listener(broadcaster, on_invalidation)
    # Our own invalidations come back through Redis like everyone else's:
    # once one does, this node's subscription is up.
    probe = str(uuid.uuid4())
    while True:
        gate.evaluate(hijacked(probe))
        try:
            if received.get(timeout=0.2).target_id == probe:
                break
        except queue.Empty:
            pass
    conn.send("ready")
    for command, argument in iter(conn.recv, None):
        if command == "search":
            searcher, session_id = argument
            guarded("B", gate, sessions, ActionContext(searcher, "agent", "web.search", session_id=session_id),
                    session_id, f"{searcher} searches the web")
        elif command == "await":
            while (scope := received.get(timeout=10)).target_id != argument:
                pass
            print(f"  node B: listener got '{scope.reason}' for session {argument[:8]}..., "
                  "marked it invalidated in Redis", flush=True)
        elif command == "act":
            guarded("B", gate, sessions, ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/b.txt",
                                                       session_id=argument), argument, "agent-7 reads a file")
        conn.send("done")
    listener.abort()


def start_redis() -> tuple[subprocess.Popen[bytes], str] | None:
    """A throwaway redis-server on a free loopback port and its URL, or None."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"redis://127.0.0.1:{port}/0"
    deadline = time.monotonic() + 10
    while True:
        try:
            RedisSessionStore.from_url(url)
            return server, url
        except ValueError:
            if server.poll() is not None or time.monotonic() > deadline:
                server.kill()
                server.wait()
                return None
            time.sleep(0.05)


def two_gateways_on_redis() -> None:
    print("\n--- two gateway processes sharing one Redis ---")
    url, server = os.environ.get("AMBREL_REDIS_URL", ""), None
    if not url:
        if shutil.which("redis-server") is None:
            print("skipped: no redis-server on PATH and AMBREL_REDIS_URL is not set")
            return
        started = start_redis()
        if started is None:
            print("skipped: redis-server did not start")
            return
        server, url = started
    try:
        channel = f"ambrel-quickstart-{uuid.uuid4()}"
        try:
            gate, _, sessions = redis_gateway(url, channel)
        except ValueError as error:  # never shows the URL's password
            print(f"skipped: {error}")
            return
        spawn = multiprocessing.get_context("spawn")  # a fresh interpreter: sys.executable
        to_b, b_end = spawn.Pipe()
        process_b = spawn.Process(target=node_b, args=(url, channel, b_end))
        process_b.start()
        try:
            if not to_b.poll(30) or to_b.recv() != "ready":
                sys.exit("node B did not come up")

            def ask_b(command: str, argument: object) -> None:
                to_b.send((command, argument))
                if not to_b.poll(30):
                    sys.exit(f"node B did not answer {command}")
                to_b.recv()

            # A fresh principal, so that a long-lived server's counts from an
            # earlier run do not matter.
            searcher, search_session = f"agent-{uuid.uuid4().hex[:4]}", str(uuid.uuid4())
            print(f"web.search allows 3 per minute per agent, counted in Redis by both nodes (pid {os.getpid()} "
                  f"and pid {process_b.pid}):", flush=True)
            for node in "ABABA":
                if node == "A":
                    guarded("A", gate, sessions, ActionContext(searcher, "agent", "web.search",
                                                               session_id=search_session),
                            search_session, f"{searcher} searches the web")
                else:
                    ask_b("search", (searcher, search_session))

            session_id = str(uuid.uuid4())
            print("agent-7's session comes from another IP at node A; node B's listener hears of it:", flush=True)
            print(f"  node A: agent-7 reads a file => {gate.evaluate(hijacked(session_id)).kind}", flush=True)
            ask_b("await", session_id)
            print("the session's next action, on either node:", flush=True)
            guarded("A", gate, sessions, ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/b.txt",
                                                       session_id=session_id), session_id, "agent-7 reads a file")
            ask_b("act", session_id)
        finally:
            to_b.send(None)
            process_b.join(10)
            if process_b.is_alive():
                process_b.kill()
    finally:
        if server is not None:
            server.kill()
            server.wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", type=int, choices=range(1, 5), help="run only this part (3 runs part 1 first)")
    part = parser.parse_args().part
    audit_keys = AmbrelKeyPair.generate()
    with tempfile.TemporaryDirectory() as audit_folder:
        audit_sink = Path(audit_folder) / "audit.jsonl"
        # A worker moves entries to the file once 1000 are in memory, and every 5 seconds.
        audit_chain = ManagedAuditChain(audit_keys, str(audit_sink), max_entries=1000, flush_interval_secs=5.0)
        if part in (None, 1, 3):
            main(audit_chain)
        if part in (None, 2):
            signed_tokens_and_channel()
        if part in (None, 3):
            check_audit_trail(audit_chain, audit_sink, audit_keys.public_keys())
    if part in (None, 4):
        two_gateways_on_redis()
