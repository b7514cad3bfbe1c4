"""Known secrets (key seeds, a key file's bytes, a Redis password) handed to
every public path that can fail or log: no error text, repr, log record (down
to TRACE) or CLI output may show them, in any of the forms a program would
print bytes in."""

import base64
import json
import logging
import socket
import threading

import pytest

import ambrel
from ambrel.cli import main
from _ambrel_engine import (
    ActionContext,
    AmbrelKeyPair,
    AuditEntry,
    Gate,
    ManagedAuditChain,
    PermitToken,
    PqTokenSigner,
    RedisRateLimitStore,
    RedisSessionStore,
    RedisInvalidationBroadcaster,
    SecureChannel,
    SignedAuditChain,
)

PASSWORD = "Hunter2-S3CRET@pw"
SEED_NAMES = ("ml_dsa_signing_key", "ml_kem_decapsulation_key", "ed25519_signing_key", "x25519_secret_key")


def secret_seeds(pair):
    """The four seeds of a pair, read from its secret blob (magic, version,
    then compact JSON whose byte arrays are lists of numbers)."""
    document = json.loads(pair.to_secret_bytes()[5:])
    return [bytes(document[name]) for name in SEED_NAMES]


def printed_forms(secret: bytes):
    """The ways a program could print these bytes: hex either case, base64
    either alphabet, Python's repr, and a JSON number list (8 bytes of each
    suffice to recognise them)."""
    head = secret[:8]
    return [
        head.hex(), head.hex().upper(),
        base64.b64encode(secret).decode()[:12], base64.urlsafe_b64encode(secret).decode()[:12],
        repr(secret)[2:18], ",".join(str(b) for b in head), ", ".join(str(b) for b in head),
    ]


class Collected(logging.Handler):
    """Every record under "ambrel", its message and all of its fields."""

    def __init__(self):
        super().__init__(level=1)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())
        self.texts.append(repr(getattr(record, "ambrel_fields", {})))


@pytest.fixture
def trace_logs():
    handler = Collected()
    logger = logging.getLogger("ambrel")
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(1)
    ambrel.refresh_log_levels()
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old_level)
    ambrel.refresh_log_levels()


@pytest.fixture
def echoing_server():
    """A fake Redis on loopback that answers every command with an error
    quoting it, as some servers do for an unknown AUTH."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    stop = threading.Event()

    def serve():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    data = conn.recv(65536)
                    quoted = data.replace(b"\r\n", b" ")
                    conn.sendall(b"-ERR unknown command '" + quoted + b"'\r\n")
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    stop.set()
    thread.join()
    listener.close()


def attempt(outputs, call):
    """Runs a call that may fail; keeps what it shows."""
    try:
        result = call()
        outputs.append(repr(result))
        outputs.append(str(result))
    except Exception as error:  # every failure's text is output
        outputs.append(f"{type(error).__name__}: {error}")
        outputs.append(repr(error))


def assert_nothing_shows(outputs, secrets):
    text = "\n".join(outputs)
    for secret in secrets:
        for form in (printed_forms(secret) if isinstance(secret, bytes) else [secret]):
            assert form not in text, f"a secret shows as {form!r}"


def test_key_material_never_shows(tmp_path, trace_logs, capsys):
    pair = AmbrelKeyPair.generate()
    other = AmbrelKeyPair.generate()
    seeds = secret_seeds(pair)
    blob = pair.to_secret_bytes()
    key_file = tmp_path / "sign.key"
    pair.save_to_file(key_file)
    outputs = [repr(pair), str(pair), repr(pair.public_keys())]

    # Damaged blobs and key files: one seed array cut short, a byte changed,
    # the blob cut in half.
    document = json.loads(blob[5:])
    short = dict(document, ml_dsa_signing_key=document["ml_dsa_signing_key"][:31])
    for damaged in (blob[:5] + json.dumps(short).encode(), blob[:-3], blob[: len(blob) // 2],
                    blob.replace(b"ml_dsa_signing_key", b"ml_dsa_signing_kez")):
        attempt(outputs, lambda: AmbrelKeyPair.from_secret_bytes(damaged))
        bad_file = tmp_path / "damaged.key"
        bad_file.write_bytes(damaged)
        attempt(outputs, lambda: AmbrelKeyPair.load_from_file(bad_file))
        for argv in (["keys", "public", bad_file], ["evaluate", bad_file, bad_file],
                     ["check", bad_file], ["audit", "tail", bad_file],
                     ["audit", "verify", "--bundle", bad_file, bad_file]):
            attempt(outputs, lambda: main([str(a) for a in argv]))

    # Signers built from the seeds, used and misused.
    signer = PqTokenSigner.from_keypair_hybrid(pair)
    outputs += [repr(signer), str(signer)]
    bundle = pair.public_keys()
    wrong = other.public_keys()
    attempt(outputs, lambda: PqTokenSigner.hybrid(seeds[0][:31], bundle.ml_dsa_verifying_key, seeds[2],
                                                  bundle.ed25519_verifying_key, pair.id).sign(
        PermitToken("t", "e", 1, 31, "files.read")))
    attempt(outputs, lambda: PqTokenSigner.pq_only(seeds[0], wrong.ml_dsa_verifying_key, pair.id).verify(
        PermitToken("t", "e", 1, 31, "files.read"), b"\x00" * 10))
    channel = SecureChannel(pair, other.public_keys())
    outputs += [repr(channel), str(channel)]
    attempt(outputs, lambda: channel.receive_data(b"\x00" * 200))
    attempt(outputs, lambda: channel.receive_signed(b"\x01" * 3000, "ctx"))

    # Audit chains signed with the seeds, and a key file given as a log.
    chain = SignedAuditChain(pair)
    outputs += [repr(chain), str(chain)]
    chain.append(AuditEntry("agent-7", "files.read", "permit", "permitted"))
    attempt(outputs, lambda: SignedAuditChain.verify_jsonl(chain.export_jsonl(), wrong))
    attempt(outputs, lambda: ManagedAuditChain(pair, key_file, resume=True))
    for argv in (["evaluate", "--sign-key", key_file, "--audit-log", key_file, "--audit-key", key_file,
                  tmp_path / "p.toml"],):
        (tmp_path / "p.toml").write_text('[[policies]]\nname = "all"\neffect = "permit"\nconditions = []\n')
        attempt(outputs, lambda: main([str(a) for a in argv]))

    captured = capsys.readouterr()
    outputs += [captured.out, captured.err] + trace_logs.texts
    assert_nothing_shows(outputs, seeds)
    assert key_file.read_bytes() == blob, "the key file was changed"


def redis_urls(ports):
    for port in ports:
        yield f"redis://admin:{PASSWORD}@127.0.0.1:{port}/0"
        yield f"redis://:{PASSWORD}@127.0.0.1:{port}/0"


@pytest.fixture
def closed_port():
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    return port


PASSWORD_PARTS = [PASSWORD, PASSWORD.split("@")[0], PASSWORD.split("@")[1]]


@pytest.mark.parametrize("store", [RedisRateLimitStore, RedisSessionStore, RedisInvalidationBroadcaster])
def test_redis_password_never_shows(store, closed_port, echoing_server, trace_logs):
    outputs = []
    for url in redis_urls([closed_port, echoing_server]):
        attempt(outputs, lambda: store.from_url(url))
    assert_nothing_shows(outputs + trace_logs.texts, PASSWORD_PARTS)


def test_cli_never_prints_the_redis_password(closed_port, echoing_server, trace_logs, capsys, tmp_path):
    policy = tmp_path / "p.toml"
    policy.write_text('[[policies]]\nname = "all"\neffect = "permit"\n'
                      'conditions = [{ rate_limit = { max = 5, window = "1m" } }]\n')
    request = tmp_path / "r.json"
    request.write_text(json.dumps({"principal_id": "a", "principal_kind": "agent", "action_name": "files.read"}))
    outputs = []
    for url in redis_urls([closed_port, echoing_server]):
        attempt(outputs, lambda: main(["evaluate", "--redis", url, str(policy), str(request)]))
    captured = capsys.readouterr()
    assert_nothing_shows(outputs + [captured.out, captured.err] + trace_logs.texts, PASSWORD_PARTS)


def test_gate_logs_at_trace_show_no_signing_key(trace_logs):
    pair = AmbrelKeyPair.generate()
    gate = Gate('[[policies]]\nname = "all"\neffect = "permit"\nconditions = []\n',
                token_signer=PqTokenSigner.from_keypair_hybrid(pair), audit_chain=SignedAuditChain(pair))
    outputs = [repr(gate)]
    for _ in range(3):
        verdict = gate.evaluate(ActionContext("agent-7", "agent", "files.read"))
        outputs += [repr(verdict), str(verdict)]
    outputs += trace_logs.texts
    assert_nothing_shows(outputs, secret_seeds(pair))
