"""The module frame: registration, class conventions, signatures and the
argument conversion rules shared by every method."""

import importlib
import importlib.metadata
import inspect
import itertools
import pathlib
import pickle
import subprocess
import sys
import textwrap
import weakref

import pytest

import _ambrel_engine
from _ambrel_engine import (
    ActionContext,
    AmbrelKeyPair,
    AuditEntry,
    DeviceFingerprint,
    DirectoryTokenVerifier,
    Gate,
    GeoLocation,
    InMemoryInvalidationBroadcaster,
    InMemorySessionStore,
    InvalidationListenerHandle,
    InvalidationScope,
    ManagedAuditChain,
    PermitToken,
    PqTokenSigner,
    PublicKeyBundle,
    PublicKeyDirectory,
    RedisInvalidationBroadcaster,
    RedisRateLimitStore,
    RedisSessionStore,
    SecureChannel,
    SignedAuditChain,
    SignedAuditEntry,
    Verdict,
    spawn_invalidation_listener,
)

UUID = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20"


def test_all_lists_the_names_in_registration_order():
    assert _ambrel_engine.__all__ == [
        "Gate",
        "ActionContext",
        "GeoLocation",
        "DeviceFingerprint",
        "Verdict",
        "PermitToken",
        "PqTokenSigner",
        "AmbrelKeyPair",
        "PublicKeyBundle",
        "AuditEntry",
        "SignedAuditEntry",
        "AuditVerifyError",
        "AuditVerifyReport",
        "SignedAuditChain",
        "ManagedAuditChain",
        "SecureChannel",
        "PublicKeyDirectory",
        "DirectoryTokenVerifier",
        "RedisRateLimitStore",
        "RedisSessionStore",
        "InMemorySessionStore",
        "RedisInvalidationBroadcaster",
        "InMemoryInvalidationBroadcaster",
        "InvalidationScope",
        "InvalidationListenerHandle",
        "spawn_invalidation_listener",
        "Explanation",
        "ExplanationStep",
    ]
    import ambrel

    assert ambrel.__all__ == [*_ambrel_engine.__all__, "PolicyProblem", "check_policies", "dropped_log_events",
                              "refresh_log_levels"]
    assert ambrel.Gate is Gate
    assert ambrel.spawn_invalidation_listener is spawn_invalidation_listener
    assert ambrel.RedisSessionStore is RedisSessionStore


def test_the_package_version_is_the_installed_distributions():
    import ambrel

    assert ambrel.__version__ == importlib.metadata.version("ambrel-engine")
    assert "__version__" not in ambrel.__all__


def test_a_second_import_returns_the_same_module_object():
    first = importlib.import_module("_ambrel_engine")
    del sys.modules["_ambrel_engine"]
    second = importlib.import_module("_ambrel_engine")
    assert second is first


def test_the_internal_failure_type_is_not_exported():
    assert not any("Failure" in name for name in dir(_ambrel_engine))


def failure_in_sub_interpreter(code):
    """What `code` raised in a fresh sub-interpreter, its type first, or None."""
    try:
        import _interpreters as interpreters  # Python 3.13 and later
    except ImportError:
        import _xxsubinterpreters as interpreters  # Python 3.11 and 3.12
    interpreter = interpreters.create()
    try:
        # 3.13's exec returns a description of the exception; 3.11's run_string raises RunFailedError.
        run = getattr(interpreters, "exec", interpreters.run_string)
        try:
            failure = run(interpreter, code)
        except getattr(interpreters, "RunFailedError", ()) as exc:
            return str(exc)
        return None if failure is None else failure.formatted
    finally:
        interpreters.destroy(interpreter)


def test_a_sub_interpreter_cannot_import_the_module():
    assert failure_in_sub_interpreter("import json") is None
    failure = failure_in_sub_interpreter("import _ambrel_engine")
    assert failure is not None and "ImportError" in failure.partition(":")[0], failure


def make_instances():
    gate = Gate("")
    ctx = ActionContext("agent-7", "agent", "files.read")
    verdict = gate.evaluate(ctx)
    pair = AmbrelKeyPair.generate()
    directory = PublicKeyDirectory.in_memory()
    broadcaster = InMemoryInvalidationBroadcaster()
    return [
        gate,
        ctx,
        GeoLocation("FR"),
        DeviceFingerprint("h"),
        verdict,
        PermitToken(UUID, UUID, 0, 30, "a"),
        PqTokenSigner.generate_pq_only(),
        pair,
        pair.public_keys(),
        AuditEntry("agent-7", "files.read", "permit", "all evaluators permitted"),
        SignedAuditChain(pair),
        ManagedAuditChain(pair, "/nonexistent/audit.jsonl"),  # the file is not touched before a flush
        SecureChannel(pair, pair.public_keys()),
        directory,
        DirectoryTokenVerifier(directory),
        InMemorySessionStore(),
        broadcaster,
        spawn_invalidation_listener(broadcaster, print),
    ]


@pytest.mark.parametrize("instance", make_instances(), ids=lambda i: type(i).__name__)
def test_instances_are_plain_final_objects(instance):
    cls = type(instance)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
    with pytest.raises(TypeError):
        pickle.dumps(instance)
    with pytest.raises(AttributeError):
        instance.extra = 1
    # Equality and hashing are by identity.
    assert instance == instance
    assert hash(instance) == hash(instance)


@pytest.mark.parametrize("cls", [Verdict, InvalidationScope, AmbrelKeyPair, PublicKeyBundle, PqTokenSigner,
                                 PublicKeyDirectory, InvalidationListenerHandle, RedisRateLimitStore,
                                 RedisSessionStore, RedisInvalidationBroadcaster])
def test_module_made_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match="cannot create"):
        cls()


# Arguments by parameter name for calling every public member of an object
# that __new__ made; a parameter missing here fails the test below.
def dummy_arguments():
    pair = AmbrelKeyPair.generate()
    token = PermitToken(UUID, UUID, 0, 30, "a")
    channel = SecureChannel(pair, pair.public_keys())
    return {
        "ctx": [ActionContext("agent-7", "agent", "files.read")],
        "policy_toml": [""],
        "policies": [{"policies": []}],
        "json_string": ['{"policies": []}'],
        "path": ["/nonexistent/ambrel"],
        "key": ["k"],
        "value": [1.0],
        "other": [GeoLocation("FR", latitude=48.8, longitude=2.3)],
        "seconds": [60],
        "keypair": [pair],
        "bundle": [pair.public_keys()],
        "bundles": [[pair.public_keys()]],
        "data": [b"{}", "{}"],  # bytes for the blob readers and the channel, text for from_json
        "key_id": [pair.id],
        "token": [token],
        "signature": [PqTokenSigner.from_keypair_hybrid(pair).sign(token)],
        "ml_dsa_signing_key": [bytes(32)],
        "ml_dsa_verifying_key": [pair.public_keys().ml_dsa_verifying_key],
        "ed25519_signing_key": [bytes(32)],
        "ed25519_verifying_key": [pair.public_keys().ed25519_verifying_key],
        "root_ml_dsa_verifying_key": [pair.public_keys().ml_dsa_verifying_key],
        "sealed": [channel.send_data(b"x"), channel.send_signed(b"x", "c", "c")],
        "context_id": ["c"],
        "correlation_id": ["c"],
        "expected_context_id": ["c"],
        "entry": [AuditEntry("agent-7", "files.read", "permit", "ok")],
        "public_keys": [pair.public_keys()],
        "segments": [[b""]],
        "line": [b"{}", "{}"],
        "before": [1],
        "session_id": [UUID, "not-a-uuid"],
        "target_kind": ["session", "principal", "user"],
        "target_id": [UUID, "agent-7"],
        "reason": ["r"],
    }


def exercise_bare_instance(name):
    cls = getattr(_ambrel_engine, name)
    if isinstance(cls, type) and issubclass(cls, BaseException):
        return  # an exception class holds no engine object
    try:
        instance = cls.__new__(cls)
    except TypeError:
        return  # refused: there is no object to misuse
    dummies = dummy_arguments()
    repr(instance)
    if hasattr(cls, "__len__"):
        len(instance)
    for attribute in dir(cls):
        if attribute.startswith("_"):
            continue
        try:
            member = getattr(instance, attribute)  # a property runs here
        except Exception:
            continue
        if not callable(member):
            continue
        required = [p.name for p in inspect.signature(member).parameters.values()
                    if p.default is p.empty and p.kind is not p.KEYWORD_ONLY]
        for arguments in itertools.product(*(dummies[param] for param in required)):
            try:
                member(*arguments)
            except Exception:
                pass  # a refusal is fine; a crash or an internal failure is not


@pytest.mark.parametrize("name", _ambrel_engine.__all__)
def test_new_without_init_refuses_or_builds_a_usable_object(name):
    # In a child process, so that a crash fails this case alone.
    result = subprocess.run([sys.executable, "-X", "faulthandler", __file__, name], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "callable_, expected",
    [
        (Gate, "(policy_toml, invariants=Ellipsis, observe_only=False, max_session_actions=None, "
               "enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, "
               "audit_chain=None, strict=False)"),
        (Gate.from_dict, "(policies, invariants=Ellipsis, observe_only=False, max_session_actions=None, "
                         "enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, "
                         "broadcaster=None, audit_chain=None, strict=False)"),
        (Gate.from_json_string, "(json_string, invariants=Ellipsis, observe_only=False, max_session_actions=None, "
                                "enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, "
                                "broadcaster=None, audit_chain=None, strict=False)"),
        (Gate.from_json_file, "(path, invariants=Ellipsis, observe_only=False, max_session_actions=None, "
                              "enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, "
                              "broadcaster=None, audit_chain=None, strict=False)"),
        (Gate.from_toml_file, "(path, invariants=Ellipsis, observe_only=False, max_session_actions=None, "
                              "enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, "
                              "broadcaster=None, audit_chain=None, strict=False)"),
        (Gate.evaluate, "(self, /, ctx)"),
        (Gate.reload, "(self, /, policy_toml, *, strict=False)"),
        (Gate.reload_json, "(self, /, json_string, *, strict=False)"),
        (Gate.reload_dict, "(self, /, policies, *, strict=False)"),
        (Gate.explain, "(self, /, ctx, *, at=None)"),
        (ActionContext, "(principal_id, principal_kind, action_name, roles=Ellipsis, resource=None, params=None, "
                        "ip=None, session_id=None, current_geo=None, origin_geo=None, origin_ip=None, device=None, "
                        "origin_device=None, session_started_at=None, action_count=None)"),
        (ActionContext.with_param, "(self, /, key, value)"),
        (GeoLocation, "(country_code, region=None, city=None, latitude=None, longitude=None)"),
        (GeoLocation.distance_km, "(self, /, other)"),
        (DeviceFingerprint, "(hash, description=None)"),
        (PermitToken, "(token_id, evaluation_id, issued_at, expires_at, action_name, signature=None)"),
        (PermitToken.canonical_bytes, "(self, /)"),
        (AmbrelKeyPair.generate_with_expiry, "(seconds)"),
        (PqTokenSigner.hybrid, "(ml_dsa_signing_key, ml_dsa_verifying_key, ed25519_signing_key, "
                               "ed25519_verifying_key, key_id)"),
        (PqTokenSigner.sign, "(self, /, token)"),
        (PublicKeyDirectory.in_memory, "(bundles=())"),
        (PublicKeyDirectory.build_signed_manifest, "(bundles, ml_dsa_signing_key)"),
        (DirectoryTokenVerifier, "(directory, hybrid=True)"),
        (DirectoryTokenVerifier.verify, "(self, /, token, signature, *, enforce_expiry=True)"),
        (SecureChannel, "(local_keypair, remote_public_keys, *, max_message_age_secs=None)"),
        (SecureChannel.send_signed, "(self, /, data, context_id, correlation_id)"),
        (AuditEntry, "(principal_id, action_name, verdict, verdict_detail, resource=None, decided_by=None, ip=None, "
                     "evaluation_id=None, session_id=None)"),
        (SignedAuditChain, "(keypair, hybrid=True, *, entry_format=2)"),
        (SignedAuditChain.append, "(self, /, entry)"),
        (SignedAuditChain.verify, "(self, /, public_keys)"),
        (SignedAuditChain.export_jsonl, "(self, /)"),
        (SignedAuditChain.prune_before, "(self, /, before)"),
        (SignedAuditChain.verify_jsonl, "(data, public_keys, hybrid=None, *, require_signed_links=False, progress=None)"),
        (SignedAuditChain.verify_jsonl_segments,
         "(segments, public_keys, hybrid=None, *, require_signed_links=False, progress=None)"),
        (SignedAuditChain.verify_segments_report,
         "(segments, public_keys, hybrid=None, *, require_signed_links=False, progress=None)"),
        (SignedAuditEntry.from_json, "(line)"),
        (ManagedAuditChain, "(keypair, sink_path, hybrid=True, max_entries=None, max_bytes=None, "
                            "flush_interval_secs=None, min_retained=256, on_sink_failure=Ellipsis, "
                            "buffer_ceiling=1000000, resume=False, *, entry_format=2, lock_timeout_secs=0.0)"),
        (ManagedAuditChain.append, "(self, /, entry)"),
        (ManagedAuditChain.flush, "(self, /)"),
        (ManagedAuditChain.drain, "(self, /)"),
        (ManagedAuditChain.export_tail_jsonl, "(self, /)"),
        (ManagedAuditChain.stats, "(self, /)"),
        (RedisRateLimitStore.from_url, "(url)"),
        (RedisSessionStore.from_url, "(url)"),
        (RedisSessionStore.from_url_with_ttl, "(url, ttl_secs)"),
        (RedisSessionStore.is_invalidated, "(self, /, session_id)"),
        (RedisSessionStore.invalidate, "(self, /, session_id)"),
        (RedisInvalidationBroadcaster.from_url, "(url, channel)"),
        (InMemorySessionStore, "()"),
        (InMemorySessionStore.is_invalidated, "(self, /, session_id)"),
        (InMemorySessionStore.invalidate, "(self, /, session_id)"),
        (InMemoryInvalidationBroadcaster, "()"),
        (InMemoryInvalidationBroadcaster.publish, "(self, /, target_kind, target_id, reason, evaluator=Ellipsis)"),
        (InvalidationListenerHandle.abort, "(self, /)"),
        (spawn_invalidation_listener, "(broadcaster, callback)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) or "",
)
def test_every_constructor_and_method_has_an_introspectable_signature(callable_, expected):
    signature = str(inspect.signature(callable_))
    if expected is not None:
        assert signature == expected


def test_docstrings_hold_text_after_the_signature():
    assert "evaluates an action context" in Gate.evaluate.__doc__.lower()
    assert Gate.evaluator_count.__doc__ == "Number of evaluators in the chain."
    assert "--" not in Gate.__doc__.splitlines()[0]


# Each case: a call, the exception type and the exact message (or its start).
CONVERSION_CASES = [
    ("bool refuses 1", lambda: Gate("", observe_only=1), TypeError,
     "argument 'observe_only': expected bool, got int"),
    ("bool refuses 0", lambda: Gate("", enable_drift=0), TypeError,
     "argument 'enable_drift': expected bool, got int"),
    ("bool refuses None", lambda: Gate("", observe_only=None), TypeError,
     "argument 'observe_only': expected bool, got NoneType"),
    ("None refused for a list default", lambda: Gate("", invariants=None), TypeError,
     "argument 'invariants': expected a sequence of (str, str, float) tuples, got NoneType"),
    ("None refused for roles", lambda: ActionContext("a", "user", "x", roles=None), TypeError,
     "argument 'roles': expected a sequence of str, got NoneType"),
    ("a text is not a list", lambda: ActionContext("a", "user", "x", roles="admin"), TypeError,
     "argument 'roles': expected a sequence of str, got str"),
    ("list items are converted", lambda: ActionContext("a", "user", "x", roles=["a", 1]), TypeError,
     "argument 'roles': expected str, got int"),
    ("tuples must be tuples", lambda: Gate("", invariants=[["n", "p", 1.0]]), TypeError,
     "argument 'invariants': expected a tuple of 3 items, got list"),
    ("tuples must have three items", lambda: Gate("", invariants=[("n", "p")]), TypeError,
     "argument 'invariants': expected a tuple of 3 items, got tuple"),
    ("unsigned refuses -1", lambda: Gate("", max_session_actions=-1), OverflowError,
     "argument 'max_session_actions': can't convert negative int to unsigned"),
    ("unsigned refuses 2**64", lambda: ActionContext("a", "user", "x", action_count=2**64), OverflowError, None),
    ("signed refuses 2**63", lambda: ActionContext("a", "user", "x", session_started_at=2**63), OverflowError, None),
    ("int refuses a float", lambda: ActionContext("a", "user", "x", action_count=1.5), TypeError,
     "argument 'action_count': expected int, got float"),
    ("float refuses a text", lambda: Gate("", geo_drift_max_km="5"), TypeError,
     "argument 'geo_drift_max_km': expected float, got str"),
    ("text refuses bytes", lambda: Gate(b""), TypeError, "argument 'policy_toml': expected str, got bytes"),
    ("lone surrogates fail to encode", lambda: ActionContext("\ud800", "user", "x"), UnicodeEncodeError, None),
    ("params must be a dict", lambda: ActionContext("a", "user", "x", params=[("k", 1.0)]), TypeError,
     "argument 'params': expected dict or None, got list"),
    ("params values are floats", lambda: ActionContext("a", "user", "x", params={"k": "v"}), TypeError,
     "argument 'params': expected float, got str"),
    ("byte sequences refuse text", lambda: PermitToken(UUID, UUID, 0, 30, "a", signature="ab"), TypeError,
     "argument 'signature': expected a byte sequence, got str"),
    ("byte values stay in 0..255", lambda: PermitToken(UUID, UUID, 0, 30, "a", signature=[1, 256]),
     OverflowError, "argument 'signature': byte value 256 is outside 0..255"),
    ("signers are checked", lambda: Gate("", token_signer="key"), TypeError,
     "argument 'token_signer': expected PqTokenSigner or None, got str"),
    ("audit chains are checked", lambda: Gate("", audit_chain="x"), TypeError,
     "argument 'audit_chain': expected SignedAuditChain, ManagedAuditChain or None, got str"),
    ("None refused for a bool default", lambda: SignedAuditChain(AmbrelKeyPair.generate(), hybrid=None), TypeError,
     "argument 'hybrid': expected bool, got NoneType"),
    ("None refused for a text default", lambda: ManagedAuditChain(AmbrelKeyPair.generate(), "/nonexistent/a",
                                                                  on_sink_failure=None), TypeError,
     "argument 'on_sink_failure': expected str, got NoneType"),
    ("None refused for a count default", lambda: ManagedAuditChain(AmbrelKeyPair.generate(), "/nonexistent/a",
                                                                   min_retained=None), TypeError,
     "argument 'min_retained': expected int, got NoneType"),
    ("unsigned counts refuse -1", lambda: ManagedAuditChain(AmbrelKeyPair.generate(), "/nonexistent/a",
                                                            max_entries=-1), OverflowError,
     "argument 'max_entries': can't convert negative int to unsigned"),
    ("segments are bytes", lambda: SignedAuditChain.verify_jsonl_segments(
        [b"", bytearray()], AmbrelKeyPair.generate().public_keys()), TypeError,
     "argument 'segments': expected bytes, got bytearray"),
    ("segments are not a text", lambda: SignedAuditChain.verify_jsonl_segments(
        "", AmbrelKeyPair.generate().public_keys()), TypeError,
     "argument 'segments': expected a sequence of bytes, got str"),
    ("entries are checked", lambda: SignedAuditChain(AmbrelKeyPair.generate()).append("entry"), TypeError,
     "argument 'entry': expected AuditEntry, got str"),
    ("bytes means bytes", lambda: PublicKeyBundle.from_bytes(bytearray(b"AMPB")), TypeError,
     "argument 'data': expected bytes, got bytearray"),
    ("None refused for a text default", lambda: InMemoryInvalidationBroadcaster().publish(
        "role", "admin", "r", evaluator=None), TypeError, "argument 'evaluator': expected str, got NoneType"),
    ("Redis URLs are text", lambda: RedisRateLimitStore.from_url(b"redis://127.0.0.1/0"), TypeError,
     "argument 'url': expected str, got bytes"),
    ("channels are text", lambda: RedisInvalidationBroadcaster.from_url("redis://127.0.0.1:1/0", None), TypeError,
     "argument 'channel': expected str, got NoneType"),
    ("the TTL is unsigned", lambda: RedisSessionStore.from_url_with_ttl("redis://127.0.0.1:1/0", -1), OverflowError,
     "argument 'ttl_secs': can't convert negative int to unsigned"),
    ("the TTL is an int", lambda: RedisSessionStore.from_url_with_ttl("redis://127.0.0.1:1/0", 1.5), TypeError,
     "argument 'ttl_secs': expected int, got float"),
    ("rate stores are checked", lambda: Gate("", rate_store="redis://127.0.0.1/0"), TypeError,
     "argument 'rate_store': expected RedisRateLimitStore or None, got str"),
    ("session ids are text", lambda: InMemorySessionStore().invalidate(7), TypeError,
     "argument 'session_id': expected str, got int"),
    ("keyword-only", lambda: DirectoryTokenVerifier(PublicKeyDirectory.in_memory()).verify(
        PermitToken(UUID, UUID, 0, 30, "a"), b"{}", False), TypeError, None),
    ("instances are checked", lambda: Gate("").evaluate(1), TypeError,
     "argument 'ctx': expected ActionContext, got int"),
    ("geo instances are checked", lambda: ActionContext("a", "user", "x", current_geo="FR"), TypeError,
     "argument 'current_geo': expected GeoLocation or None, got str"),
    ("missing argument", lambda: ActionContext("a", "user"), TypeError, None),
    ("unexpected keyword", lambda: GeoLocation("FR", country="x"), TypeError, None),
    ("too many positional arguments", lambda: DeviceFingerprint("a", "b", "c"), TypeError, None),
]


@pytest.mark.parametrize("call, exc_type, message", [c[1:] for c in CONVERSION_CASES],
                         ids=[c[0] for c in CONVERSION_CASES])
def test_argument_conversions_refuse_with_the_fixed_type_and_message(call, exc_type, message):
    with pytest.raises(exc_type) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message


def test_argument_conversions_accept_every_allowed_form():
    class Index:
        def __index__(self):
            return 7

    ctx = ActionContext("a", "user", "x", roles=("r1", "r2"), action_count=Index(), session_started_at=Index())
    assert Gate("", max_session_actions=3, geo_drift_max_km=5).evaluator_count == 3
    assert PermitToken(UUID, UUID, 0, 30, "a", signature=bytearray(b"\x01")).signature == b"\x01"
    assert PermitToken(UUID, UUID, 0, 30, "a", signature=[1, 2]).signature == b"\x01\x02"
    assert PermitToken(UUID, UUID, 0, 30, "a", signature=b"\x03").signature == b"\x03"
    assert isinstance(ctx, ActionContext)


def test_numpy_booleans_are_accepted_where_bools_are():
    numpy = pytest.importorskip("numpy")
    assert Gate("", observe_only=numpy.bool_(True)).evaluator_count == 2


@pytest.mark.parametrize("text", [
    UUID,
    UUID.replace("-", ""),
    "{" + UUID + "}",
    "urn:uuid:" + UUID,
    UUID.upper(),
])
def test_uuid_texts_are_accepted_in_four_forms_and_returned_lowercase(text):
    assert PermitToken(text, text, 0, 30, "a").token_id == UUID


def test_the_stubs_match_the_module():
    allowlist = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allowlist), "_ambrel_engine"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_type_checker_accepts_typed_use_of_the_package(tmp_path):
    program = tmp_path / "use.py"
    program.write_text(textwrap.dedent("""
        from ambrel import ActionContext, Gate, Verdict
        gate: Gate = Gate("", invariants=[("max_amount", "amount", 1000.0)], max_session_actions=5)
        verdict: Verdict = gate.evaluate(ActionContext("a", "agent", "files.read", params={"amount": 5.0}))
        kind: str = verdict.kind
        token_id: str | None = verdict.token_id

        from ambrel import AmbrelKeyPair, AuditEntry, ManagedAuditChain, SignedAuditChain
        pair = AmbrelKeyPair.generate()
        chain = SignedAuditChain(pair, hybrid=False)
        managed = ManagedAuditChain(pair, "audit.jsonl", max_entries=1000, on_sink_failure="reject")
        audited = Gate("", audit_chain=chain), Gate.from_dict({}, audit_chain=managed)
        length: int = chain.append(AuditEntry("a", "files.read", "permit", "ok", session_id=None))
        tail: bytes = chain.entries_since_jsonl(0) + managed.export_tail_jsonl()
        count: int = SignedAuditChain.verify_jsonl_segments([tail], pair.public_keys(), hybrid=None)
        healthy: bool = managed.stats()["sink_healthy"]

        from pathlib import Path
        from ambrel import PublicKeyDirectory, __version__
        pair.save_to_file(Path("key.amsk"))
        directory = PublicKeyDirectory.from_signed_file(b"directory.json", b"root")
        version: str = __version__
    """))
    result = run_mypy(program)
    assert result.returncode == 0, result.stdout + result.stderr


def run_mypy(program):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program)],
                          capture_output=True, text=True)


def test_a_type_checker_sees_the_engine_names_as_typed(tmp_path):
    # A type checker that misses the stubs sees every name as Any and
    # accepts any use, the good one above included.
    program = tmp_path / "misuse.py"
    program.write_text("from ambrel import Gate\nGate.from_json_file(3)\n")
    result = run_mypy(program)
    assert result.returncode == 1
    assert 'Argument 1 to "from_json_file" of "Gate" has incompatible type "int"' in result.stdout


if __name__ == "__main__":
    exercise_bare_instance(sys.argv[1])
