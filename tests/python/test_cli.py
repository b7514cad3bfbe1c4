"""The `ambrel` command: evaluate, check, keys, directory and audit, run
in-process through main() and, twice, as `python -m ambrel`."""

import dataclasses
import io
import json
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

import ambrel
from ambrel import cli
from ambrel.cli import main
from _ambrel_engine import (
    AmbrelKeyPair,
    AuditEntry,
    PermitToken,
    PqTokenSigner,
    PublicKeyBundle,
    PublicKeyDirectory,
    SignedAuditChain,
)

READ = {"principal_id": "agent-7", "principal_kind": "agent", "action_name": "files.read"}
EXPORT = READ | {"action_name": "customers.export"}
DEVICE_CHANGED = READ | {"device": {"hash": "new"}, "origin_device": {"hash": "old"}}


@dataclasses.dataclass
class Run:
    status: int
    out: str
    err: str

    def json(self):
        return json.loads(self.out)


@pytest.fixture
def ambrel_cli(capsys):
    def run(*argv):
        status = main([str(arg) for arg in argv])
        captured = capsys.readouterr()
        return Run(status, captured.out, captured.err)
    return run


@pytest.fixture
def policy(tmp_path, allow_files_toml):
    path = tmp_path / "policies.toml"
    path.write_text(allow_files_toml)
    return path


def write_json(path, value):
    path.write_text(json.dumps(value))
    return path


def feed_stdin(monkeypatch, text):
    monkeypatch.setattr(sys, "stdin", io.StringIO(text))


# ---------------------------------------------------------------- evaluate

@pytest.mark.parametrize("request_, flags, status, expected", [
    (READ, [], 0, {"kind": "permit", "code": None, "evaluator": None}),
    (EXPORT, [], 1, {"kind": "refuse", "code": "POLICY_DENIED", "evaluator": "policy",
                     "reason": "denied by policy 'block-exports'", "permit_token": None}),
    (DEVICE_CHANGED, [], 2, {"kind": "invalidate", "evaluator": "drift", "code": None,
                             "reason": "device fingerprint changed mid-session"}),
    (DEVICE_CHANGED, ["--no-drift"], 0, {"kind": "permit"}),
    (EXPORT, ["--observe-only"], 0, {"kind": "permit"}),
    (READ | {"action_count": 4}, ["--max-session-actions", "3"], 1,
     {"kind": "refuse", "code": "INVARIANT_VIOLATION", "evaluator": "invariants"}),
    (READ | {"params": {"amount": 500}}, ["--invariant", "cap:amount:100"], 1,
     {"kind": "refuse", "code": "INVARIANT_VIOLATION"}),
    (READ | {"params": {"amount": 50}}, ["--invariant", "cap:amount:100"], 0, {"kind": "permit"}),
])
def test_evaluate_prints_the_verdict_and_exits_with_its_status(ambrel_cli, tmp_path, policy, request_, flags,
                                                                status, expected):
    run = ambrel_cli("evaluate", policy, write_json(tmp_path / "request.json", request_), *flags)
    assert (run.status, run.err) == (status, "")
    verdict = run.json()
    assert list(verdict) == ["kind", "reason", "code", "token_id", "evaluator", "permit_token"]
    assert verdict | expected == verdict
    if verdict["kind"] == "permit":
        token = verdict["permit_token"]
        assert token["token_id"] == verdict["token_id"]
        assert token["expires_at"] - token["issued_at"] == 30
        assert token["signature"] is None


@pytest.mark.parametrize("name", ["policies.json", "POLICIES.JSON"])
def test_evaluate_reads_json_policies_by_file_name(ambrel_cli, tmp_path, name):
    document = {"policies": [{"name": "block-exports", "effect": "refuse",
                              "conditions": [{"action": "customers.export"}]}]}
    run = ambrel_cli("evaluate", write_json(tmp_path / name, document), write_json(tmp_path / "r.json", EXPORT))
    assert (run.status, run.json()["reason"]) == (1, "denied by policy 'block-exports'")


@pytest.mark.parametrize("argv", [[], ["-"]])
def test_evaluate_reads_the_request_from_stdin(ambrel_cli, monkeypatch, policy, argv):
    feed_stdin(monkeypatch, json.dumps(EXPORT))
    run = ambrel_cli("evaluate", policy, *argv)
    assert (run.status, run.json()["code"]) == (1, "POLICY_DENIED")


PAY_EU_UP_TO_100 = """
[[policies]]
name = "eu-payments"
effect = "permit"
conditions = [{ action = "pay" }, { param_max = { field = "amount", max = 100 } },
              { param_in = { field = "region", values = ["eu"] } }]
"""
PARIS = {"country_code": "FR", "city": "Paris", "latitude": 48.8566, "longitude": 2.3522}
LYON = {"country_code": "FR", "latitude": 45.764, "longitude": 4.8357}
NEW_YORK = {"country_code": "US", "latitude": 40.7128, "longitude": -74.006}
MOVED = {"ip": "10.0.0.2", "origin_ip": "10.0.0.1", "origin_geo": PARIS}


@pytest.mark.parametrize("fields, kind, reason", [
    ({"params": {"amount": 80, "region": "eu"}}, "permit", None),
    ({"params": {"amount": 120, "region": "eu"}}, "refuse", "no policy permits 'pay' for principal 'agent-7'"),
    ({"params": {"amount": 80, "region": "us"}}, "refuse", "no policy permits 'pay' for principal 'agent-7'"),
    ({"params": {"amount": True, "region": "eu"}}, "permit", None),
    (MOVED | {"current_geo": LYON}, "refuse", "no policy permits 'pay' for principal 'agent-7'"),
    (MOVED | {"current_geo": NEW_YORK, "params": {"amount": 1, "region": "eu"}}, "invalidate",
     "IP changed mid-session and moved 5837.2km (> 500.0km threshold): 10.0.0.1 → 10.0.0.2 (current geo: US)"),
    ({"session_started_at": int(time.time()) - 5 * 3600, "params": {"amount": 1, "region": "eu"}}, "invalidate",
     "session age (180"),
])
def test_evaluate_builds_the_context_from_every_request_key(ambrel_cli, tmp_path, fields, kind, reason):
    policy_path = tmp_path / "pay.toml"
    policy_path.write_text(PAY_EU_UP_TO_100)
    request_ = READ | {"action_name": "pay", "session_id": "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20"} | fields
    run = ambrel_cli("evaluate", policy_path, write_json(tmp_path / "r.json", request_),
                     "--geo-drift-max-km", "500")
    verdict = run.json()
    assert verdict["kind"] == kind
    assert (verdict["reason"] or "").startswith(reason or "")


@pytest.mark.parametrize("request_text, message", [
    ("{", "ambrel: r.json: the request is not JSON: Expecting property name enclosed in double quotes"),
    ("[]", "ambrel: request: the request must be a JSON object"),
    (json.dumps({"principal_id": "a", "principal_kind": "agent"}), "ambrel: request: missing key 'action_name'"),
    (json.dumps(READ | {"principle": "x"}), "ambrel: request: unknown key 'principle'; accepted: principal_id, "),
    (json.dumps(READ | {"principal_kind": "User"}), "ambrel: request: unknown principal kind: User"),
    (json.dumps(READ | {"roles": "admin"}), "ambrel: request: argument 'roles': "),
    (json.dumps(READ | {"device": {"description": "x"}}), "ambrel: request: missing key 'hash' in device"),
    (json.dumps(READ | {"current_geo": {"country": "FR"}}),
     "ambrel: request: unknown key 'country' in current_geo; accepted: country_code, region"),
    (json.dumps(READ | {"origin_geo": "FR"}), "ambrel: request: origin_geo must be a JSON object"),
    (json.dumps(READ | {"params": {"tags": ["a"]}}),
     "ambrel: request: params['tags'] must be a number, a string or a boolean"),
    (json.dumps(READ | {"action_count": -1}), "ambrel: request: "),
])
def test_evaluate_refuses_a_bad_request_as_bad_data(ambrel_cli, tmp_path, monkeypatch, policy, request_text,
                                                    message):
    path = tmp_path / "r.json"
    path.write_text(request_text)
    monkeypatch.chdir(tmp_path)
    run = ambrel_cli("evaluate", policy, "r.json")
    assert (run.status, run.out) == (65, "")
    assert run.err.startswith(message) and run.err.count("\n") == 1


@pytest.mark.parametrize("argv, status, message", [
    (["evaluate", "missing.toml", "r.json"], 66, "ambrel: cannot read policy file missing.toml: No such file"),
    (["evaluate", "bad.toml", "r.json"], 65, "ambrel: bad.toml: policy parse error: "),
    (["evaluate", "bad.json", "r.json"], 65, "ambrel: bad.json: policy JSON parse error: "),
    (["evaluate", "p.toml", "missing.json"], 66, "ambrel: cannot read request file missing.json"),
    (["evaluate", "p.toml", "r.json", "--sign-key", "missing.key"], 66, "ambrel: cannot read key file missing.key"),
    (["evaluate", "p.toml", "r.json", "--sign-key", "p.toml"], 65, "ambrel: p.toml: keypair load_from_file: "),
    (["evaluate", "p.toml", "r.json", "--pq-only"], 64, "ambrel: --pq-only needs --sign-key"),
    (["evaluate", "p.toml", "r.json", "--audit-log", "a.jsonl"], 64, "ambrel: --audit-log and --audit-key go"),
    (["evaluate", "p.toml", "r.json", "--invariant", "cap:amount"], 64, "usage: ambrel evaluate"),
    (["evaluate", "p.toml", "r.json", "--colour"], 64, "usage: ambrel "),
    (["evaluate"], 64, "usage: ambrel evaluate"),
    ([], 64, "usage: ambrel"),
    (["audit"], 64, "usage: ambrel audit"),
])
def test_usage_and_load_errors_never_exit_like_a_verdict(ambrel_cli, tmp_path, monkeypatch, allow_files_toml, argv,
                                                         status, message):
    monkeypatch.chdir(tmp_path)
    Path("p.toml").write_text(allow_files_toml)
    Path("bad.toml").write_text("[[policies]]\nname = 'x'\n")
    Path("bad.json").write_text("{")
    write_json(Path("r.json"), READ)
    run = ambrel_cli(*argv)
    assert (run.status, run.out) == (status, "")
    assert run.err.startswith(message)


@pytest.mark.parametrize("pq_only", [False, True])
def test_evaluate_signs_tokens_with_a_key_file(ambrel_cli, tmp_path, policy, pq_only):
    pair = AmbrelKeyPair.generate()
    pair.save_to_file(str(tmp_path / "gate.key"))
    run = ambrel_cli("evaluate", policy, write_json(tmp_path / "r.json", READ), "--sign-key", tmp_path / "gate.key",
                     *(["--pq-only"] if pq_only else []))
    fields = run.json()["permit_token"]
    signature = fields.pop("signature").encode()
    token = PermitToken(**fields, signature=signature)
    signer = PqTokenSigner.from_keypair_pq_only(pair) if pq_only else PqTokenSigner.from_keypair_hybrid(pair)
    signer.verify(token, signature)


def test_evaluate_appends_every_decision_to_one_audit_log(ambrel_cli, tmp_path, policy):
    AmbrelKeyPair.generate().save_to_file(str(tmp_path / "audit.key"))
    log = tmp_path / "audit.jsonl"
    statuses = [ambrel_cli("evaluate", policy, write_json(tmp_path / "r.json", request_),
                           "--audit-log", log, "--audit-key", tmp_path / "audit.key").status
                for request_ in (READ, EXPORT, DEVICE_CHANGED)]
    assert statuses == [0, 1, 2]
    bundle = tmp_path / "bundle.json"
    bundle.write_text(ambrel_cli("keys", "public", tmp_path / "audit.key").out)
    assert ambrel_cli("audit", "verify", "--bundle", bundle, log).out == "OK: 3 entries verified in 1 file\n"
    tail = ambrel_cli("audit", "tail", log, "-n", "2", "--json")
    entries = [json.loads(line)["entry"] for line in tail.out.splitlines()]
    assert [(entry["verdict"], entry["action_name"], entry["decided_by"]) for entry in entries] == [
        ("refuse", "customers.export", "policy"), ("invalidate", "files.read", "drift")]


def test_evaluate_reports_an_unreachable_redis(ambrel_cli, tmp_path, policy):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    url = f"redis://127.0.0.1:{port}/0"
    run = ambrel_cli("evaluate", policy, write_json(tmp_path / "r.json", READ), "--redis", url)
    assert (run.status, run.out) == (69, "")
    assert run.err.startswith(f"ambrel: Redis at {url}: ")


def test_evaluate_counts_rate_limits_across_runs_in_redis(ambrel_cli, tmp_path):
    # Imported here: that module skips itself where redis-server is missing.
    from test_redis_classes import RedisServer, SEARCH_THREE_PER_MINUTE
    server = RedisServer().start()
    try:
        policy_path = tmp_path / "search.toml"
        policy_path.write_text(SEARCH_THREE_PER_MINUTE)
        request_ = write_json(tmp_path / "r.json", READ | {"principal_id": f"agent-{time.time_ns()}",
                                                          "action_name": "web.search"})
        statuses = [ambrel_cli("evaluate", policy_path, request_, "--redis", server.url).status for _ in range(4)]
    finally:
        server.stop()
    assert statuses == [0, 0, 0, 1]


# ------------------------------------------------------------------- check

@dataclasses.dataclass(frozen=True)
class FakeProblem:
    policy: str | None
    condition: str | None
    line: int | None
    message: str

    def __str__(self):
        return f"line {self.line}: policy '{self.policy}', condition '{self.condition}': {self.message}"


PROBLEMS = [FakeProblem("night-refuse", "time_window", 7, "unknown time zone 'Europe/Pariss'"),
            FakeProblem(None, None, None, "policy 'b' can never be reached")]


@pytest.fixture
def checker(monkeypatch):
    """Stands in for ambrel.check_policies; records the documents it got."""
    seen = []

    def check_policies(document):
        seen.append(document)
        return PROBLEMS if "night" in document else []
    monkeypatch.setattr(ambrel, "check_policies", check_policies, raising=False)
    return seen


@pytest.mark.parametrize("text, json_flag, status, out", [
    ("# night\n", False, 1,
     "p.toml: line 7: policy 'night-refuse', condition 'time_window': unknown time zone 'Europe/Pariss'\n"
     "p.toml: line None: policy 'None', condition 'None': policy 'b' can never be reached\n"
     "p.toml: 2 problems\n"),
    ("# day\n", False, 0, "p.toml: no problems\n"),
    ("# night\n", True, 1, json.dumps([dataclasses.asdict(problem) for problem in PROBLEMS], indent=2) + "\n"),
    ("# day\n", True, 0, "[]\n"),
])
def test_check_prints_each_problem_and_exits_1_on_any(ambrel_cli, tmp_path, monkeypatch, checker, text, json_flag,
                                                      status, out):
    monkeypatch.chdir(tmp_path)
    Path("p.toml").write_text(text)
    run = ambrel_cli("check", "p.toml", *(["--json"] if json_flag else []))
    assert (run.status, run.out, run.err) == (status, out, "")
    assert checker == [text]


def test_check_with_the_real_checker(ambrel_cli, tmp_path):
    policy = tmp_path / "p.toml"
    policy.write_text('[[policies]]\nname = "night"\neffect = "refuse"\nconditions = [\n'
                      '  { time_window = "22:00-06:00 Europe/Pariss" },\n]\n')
    run = ambrel_cli("check", policy, "--json")
    [problem] = run.json()
    assert (run.status, problem["policy"], problem["condition"], problem["line"]) == (1, "night", "time_window", 5)
    assert "Europe/Pariss" in problem["message"]
    policy.write_text('[[policies]]\nname = "reads"\neffect = "permit"\nconditions = [{ action = "files.read" }]\n')
    assert ambrel_cli("check", policy).status == 0


def test_check_of_an_unreadable_file(ambrel_cli, tmp_path, checker):
    run = ambrel_cli("check", tmp_path / "missing.toml")
    assert (run.status, checker) == (66, [])


# ----------------------------------------------------------- keys, directory

def test_keys_generate_then_public_round_trip(ambrel_cli, tmp_path):
    key = tmp_path / "gate.key"
    made = ambrel_cli("keys", "generate", "--out", key, "--expires", "2", "--json").json()
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert made["expires_at"] - made["created_at"] == 2 * 86400
    pair = AmbrelKeyPair.load_from_file(str(key))
    assert (made["id"], made["path"]) == (pair.id, str(key))
    bundle = PublicKeyBundle.from_json(ambrel_cli("keys", "public", key).out)
    expected = pair.public_keys()
    for name in ("id", "ml_dsa_verifying_key", "ml_kem_encapsulation_key", "ed25519_verifying_key",
                 "x25519_public_key", "created_at", "expires_at"):
        assert getattr(bundle, name) == getattr(expected, name)


def test_keys_generate_replaces_a_file_only_with_force(ambrel_cli, tmp_path):
    key = tmp_path / "gate.key"
    first = ambrel_cli("keys", "generate", "--out", key)
    assert first.status == 0 and first.out.startswith("wrote key pair ambrel-key-")
    kept = AmbrelKeyPair.load_from_file(str(key)).id
    refused = ambrel_cli("keys", "generate", "--out", key)
    assert (refused.status, refused.err) == (73, f"ambrel: {key} exists; pass --force to replace it\n")
    assert AmbrelKeyPair.load_from_file(str(key)).id == kept
    assert ambrel_cli("keys", "generate", "--out", key, "--force").status == 0
    assert AmbrelKeyPair.load_from_file(str(key)).id != kept


@pytest.mark.parametrize("days", ["0", "-1", "soon"])
def test_keys_generate_wants_a_positive_expiry(ambrel_cli, tmp_path, days):
    run = ambrel_cli("keys", "generate", "--out", tmp_path / "k", "--expires", days)
    assert run.status == 64 and not (tmp_path / "k").exists()


@pytest.fixture
def bundle_files(tmp_path):
    """Two bundle files, one as JSON and one as a binary blob, and the key
    pairs they come from."""
    pairs = [AmbrelKeyPair.generate(), AmbrelKeyPair.generate()]
    (tmp_path / "a.json").write_text(pairs[0].public_keys().to_json())
    (tmp_path / "b.bundle").write_bytes(pairs[1].public_keys().to_bytes())
    return [tmp_path / "a.json", tmp_path / "b.bundle"], pairs


def test_directory_build_loads_as_an_unsigned_directory(ambrel_cli, tmp_path, bundle_files):
    paths, pairs = bundle_files
    run = ambrel_cli("directory", "build", *paths, "--out", tmp_path / "dir.json", "--json")
    assert run.json() == {"path": str(tmp_path / "dir.json"), "signed": False, "root_key_id": None,
                          "bundles": [pair.id for pair in pairs]}
    directory = PublicKeyDirectory.from_file(str(tmp_path / "dir.json"))
    assert [directory.fetch(pair.id).id for pair in pairs] == [pair.id for pair in pairs]


def test_directory_sign_loads_under_the_root_key_only(ambrel_cli, tmp_path, bundle_files):
    paths, pairs = bundle_files
    root = AmbrelKeyPair.generate()
    root.save_to_file(str(tmp_path / "root.key"))
    run = ambrel_cli("directory", "sign", *paths, "--root-key", tmp_path / "root.key", "--out", tmp_path / "dir.json")
    assert run.status == 0 and f"signed by {root.id}" in run.out
    directory = PublicKeyDirectory.from_signed_file(str(tmp_path / "dir.json"),
                                                    root.public_keys().ml_dsa_verifying_key)
    assert len(directory) == 2 and directory.fetch(pairs[1].id).id == pairs[1].id
    with pytest.raises(ValueError, match="root signature invalid"):
        PublicKeyDirectory.from_signed_file(str(tmp_path / "dir.json"), pairs[0].public_keys().ml_dsa_verifying_key)


def test_directory_refuses_a_secret_key_as_a_bundle(ambrel_cli, tmp_path):
    AmbrelKeyPair.generate().save_to_file(str(tmp_path / "secret.key"))
    run = ambrel_cli("directory", "build", tmp_path / "secret.key", "--out", tmp_path / "dir.json")
    assert (run.status, run.out) == (65, "")
    assert "is a secret key file; pass its public bundle instead" in run.err
    assert not (tmp_path / "dir.json").exists()


# ------------------------------------------------------------------- audit

@pytest.fixture(scope="module")
def chain_lines(pair):
    """The JSONL lines of a 15-entry hybrid chain."""
    chain = SignedAuditChain(pair)
    for number in range(15):
        chain.append(AuditEntry(f"agent-{number}", "files.read", "permit", f"decision {number}"))
    return chain.export_jsonl().splitlines(keepends=True)


@pytest.fixture
def bundle(tmp_path, pair):
    path = tmp_path / "bundle.json"
    path.write_text(pair.public_keys().to_json())
    return path


def edited(line, change):
    record = json.loads(line)
    change(record)
    return json.dumps(record, separators=(",", ":")).encode() + b"\n"


def set_entry_hash(record):
    record["entry_hash"] = "0" * 64


def set_data(record):
    record["signed_payload"]["data"][-2] ^= 1


def set_previous_hash(record):
    record["previous_hash"] = "f" * 64


def test_audit_verify_counts_a_good_chain(ambrel_cli, tmp_path, bundle, chain_lines):
    (tmp_path / "log.jsonl").write_bytes(b"".join(chain_lines))
    run = ambrel_cli("audit", "verify", "--bundle", bundle, tmp_path / "log.jsonl")
    assert (run.status, run.out) == (0, "OK: 15 entries verified in 1 file\n")
    run = ambrel_cli("audit", "verify", "--bundle", bundle, tmp_path / "log.jsonl", "--json", "--hybrid")
    assert run.json() == {"ok": True, "entries": 15, "index": None, "file": None, "line": None, "reason": None}


@pytest.mark.parametrize("change, reason", [
    (set_entry_hash, "entry hash mismatch"),
    (set_data, "signature verification failed: "),
    (set_previous_hash, "hash chain broken: expected '"),
])
def test_audit_verify_names_the_first_broken_entry(ambrel_cli, tmp_path, bundle, chain_lines, change, reason):
    # Entry 4 is on line 3 of the second file, after a blank line; entry 7,
    # broken too, goes unmentioned.
    first = tmp_path / "first.jsonl"
    first.write_bytes(b"".join(chain_lines[:3]))
    lines = [b"\n"] + chain_lines[3:]
    lines[2] = edited(lines[2], change)
    lines[5] = edited(lines[5], set_entry_hash)
    second = tmp_path / "second.jsonl"
    second.write_bytes(b"".join(lines))
    run = ambrel_cli("audit", "verify", "--bundle", bundle, first, second, "--json")
    assert run.status == 1
    result = run.json()
    assert (result["ok"], result["index"], result["file"], result["line"]) == (False, 4, str(second), 3)
    assert result["reason"].startswith(reason)
    text = ambrel_cli("audit", "verify", "--bundle", bundle, first, second).out
    assert text.startswith(f"BROKEN at entry 4 ({second}, line 3): {reason}")


def test_audit_verify_stitches_segments_in_order_then_the_tail(ambrel_cli, tmp_path, monkeypatch, pair, bundle):
    chain = SignedAuditChain(pair)
    for number in range(6):
        chain.append(AuditEntry(f"agent-{number}", "files.read", "permit", "ok"))
    lines = chain.export_jsonl().splitlines(keepends=True)
    chain.prune_before(4)
    (tmp_path / "sink-1.jsonl").write_bytes(b"".join(lines[:2]))
    (tmp_path / "sink-2.jsonl").write_bytes(b"".join(lines[2:4]))
    (tmp_path / "tail.jsonl").write_bytes(chain.entries_since_jsonl(4))
    monkeypatch.chdir(tmp_path)
    good = ambrel_cli("audit", "verify", "--bundle", bundle, "sink-1.jsonl", "sink-2.jsonl", "tail.jsonl")
    assert (good.status, good.out) == (0, "OK: 6 entries verified in 3 files\n")
    swapped = ambrel_cli("audit", "verify", "--bundle", bundle, "sink-2.jsonl", "sink-1.jsonl", "tail.jsonl")
    assert (swapped.status, swapped.out) == (1, "BROKEN at entry 0 (sink-2.jsonl, line 1): segment boundary "
                                                "mismatch: expected next index 0, segment starts at 2\n")
    no_tail = ambrel_cli("audit", "verify", "--bundle", bundle, "sink-1.jsonl", "tail.jsonl")
    assert no_tail.out == ("BROKEN at entry 2 (tail.jsonl, line 1): segment boundary mismatch: "
                           "expected next index 2, segment starts at 4\n")


@pytest.mark.parametrize("argv, status, out", [
    (["--pq-only"], 1, "BROKEN: audit chain mode mismatch: caller expected hybrid=false but chain is hybrid\n"),
    (["--bundle", "other.json"], 1, "BROKEN at entry 0 (log.jsonl, line 1): signature verification failed: "),
    (["--bundle", "log.jsonl"], 65, ""),
    (["--bundle", "missing.json"], 66, ""),
    (["missing.jsonl"], 66, ""),
])
def test_audit_verify_other_failures(ambrel_cli, tmp_path, monkeypatch, bundle, chain_lines, argv, status, out):
    monkeypatch.chdir(tmp_path)
    Path("log.jsonl").write_bytes(b"".join(chain_lines[:2]))
    Path("other.json").write_text(AmbrelKeyPair.generate().public_keys().to_json())
    run = ambrel_cli("audit", "verify", "--bundle", bundle, "log.jsonl", *argv)
    assert run.status == status and run.out.startswith(out)
    assert bool(run.err) == (status > 1)


def test_audit_verify_shows_progress_on_a_terminal_only(ambrel_cli, tmp_path, monkeypatch, bundle, chain_lines):
    class Terminal(io.StringIO):
        def isatty(self):
            return True
    (tmp_path / "log.jsonl").write_bytes(b"".join(chain_lines))
    monkeypatch.setattr(cli, "_PROGRESS_MIN_BYTES", 100_000)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    run = ambrel_cli("audit", "verify", "--bundle", bundle, tmp_path / "log.jsonl")
    assert run.out == "OK: 15 entries verified in 1 file\n"
    drawn = terminal.getvalue()
    assert "reading [" in drawn and "] 100% " in drawn and "verifying [" in drawn and "15/15 entries" in drawn
    assert drawn.endswith("\r") and "\n" not in drawn
    monkeypatch.setattr(cli, "_PROGRESS_MIN_BYTES", 10**9)
    terminal.truncate(0)
    ambrel_cli("audit", "verify", "--bundle", bundle, tmp_path / "log.jsonl")
    assert terminal.getvalue() == ""


@pytest.mark.parametrize("argv, indices", [
    ([], list(range(5, 15))),
    (["-n", "2"], [13, 14]),
    (["-n", "12"], list(range(3, 15))),
    (["-n", "40"], list(range(15))),
    (["--lines", "0"], []),
])
def test_audit_tail_decodes_the_last_entries(ambrel_cli, tmp_path, chain_lines, argv, indices):
    # 15 entries of about 13 kB, each followed by a blank line: the last 12
    # do not fit in the first block read from the end of the file.
    (tmp_path / "log.jsonl").write_bytes(b"\n".join(chain_lines) + b"\n")
    decoded = [json.loads(line) for line in
               ambrel_cli("audit", "tail", tmp_path / "log.jsonl", "--json", *argv).out.splitlines()]
    assert [(item["index"], item["entry"]["principal_id"]) for item in decoded] == [
        (index, f"agent-{index}") for index in indices]
    assert all(item["mode"] == "hybrid" for item in decoded)
    text = ambrel_cli("audit", "tail", tmp_path / "log.jsonl", *argv).out.splitlines()
    assert [line.split()[0] for line in text] == [f"#{index}" for index in indices]


def test_audit_tail_reports_an_undecodable_line_and_goes_on(ambrel_cli, tmp_path, chain_lines):
    (tmp_path / "log.jsonl").write_bytes(chain_lines[0] + b'{"index": 1}\n' + chain_lines[2][:-9])
    run = ambrel_cli("audit", "tail", tmp_path / "log.jsonl", "-n", "3")
    assert run.status == 65
    assert run.out.startswith("#0  ") and "permit      agent-0  files.read  decision 0  session=" in run.out
    assert run.err.count(f"ambrel: {tmp_path / 'log.jsonl'}: not an audit log entry: ") == 2


# ------------------------------------------------------- process and errors

def test_an_unexpected_failure_exits_70_with_a_traceback(ambrel_cli, tmp_path, policy, monkeypatch):
    def broken(ctx):
        raise RuntimeError("boom")
    monkeypatch.setattr(cli, "_context_from_request", broken)
    run = ambrel_cli("evaluate", policy, write_json(tmp_path / "r.json", READ))
    assert (run.status, run.out) == (70, "")
    assert "Traceback" in run.err and run.err.endswith("ambrel: internal error: boom\n")


def python_m_ambrel(*argv, stdin=""):
    # The same interpreter and environment as the tests: the same ambrel.
    return subprocess.run([sys.executable, "-m", "ambrel", *map(str, argv)], input=stdin, capture_output=True,
                          text=True, timeout=60)


def test_python_m_ambrel_evaluates_a_request_from_stdin(policy):
    done = python_m_ambrel("evaluate", policy, stdin=json.dumps(DEVICE_CHANGED))
    assert (done.returncode, json.loads(done.stdout)["kind"], done.stderr) == (2, "invalidate", "")


def test_python_m_ambrel_help_lists_commands_and_exit_statuses():
    done = python_m_ambrel("--help")
    assert done.returncode == 0
    for text in ("evaluate", "check", "keys", "directory", "audit", "64  usage error", "66  an input file"):
        assert text in done.stdout
    assert python_m_ambrel("evaluate", "--frobnicate").returncode == 64


# The password must not reach the terminal, whether it comes from the URL
# (which holds an '@' of its own: the credentials end at the last one) or
# from a server that quotes the AUTH it did not understand.
def test_evaluate_never_prints_the_redis_password(ambrel_cli, tmp_path, policy):
    from fake_redis import FakeRedis, answering
    secret = "p@ss-Hunter2-SECRET"
    quoting = answering(f"-ERR unknown command 'AUTH', with args beginning with: 'admin' '{secret}' \r\n".encode())
    request_ = write_json(tmp_path / "r.json", READ)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed = probe.getsockname()[1]
    with FakeRedis(quoting) as server:
        for port in (closed, server.port):
            run = ambrel_cli("evaluate", policy, request_, "--redis", f"redis://admin:{secret}@127.0.0.1:{port}/0")
            assert run.status == 69
            assert run.err.startswith(f"ambrel: Redis at redis://admin:***@127.0.0.1:{port}/0: ")
            assert "Hunter2" not in run.err and "Hunter2" not in run.out
