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
    ManagedAuditChain,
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
    (READ, [], 0, {"kind": "permit", "code": None, "evaluator": None, "policy": "agents-read-files"}),
    (EXPORT, [], 1, {"kind": "refuse", "code": "POLICY_DENIED", "evaluator": "policy", "policy": "block-exports",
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
    assert list(verdict) == ["kind", "reason", "code", "token_id", "evaluator", "policy", "permit_token"]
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
    assert ambrel_cli("audit", "verify", "--bundle", bundle, log).out.startswith("OK: 3 entries verified in 1 file; head ")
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


# ------------------------------------------------------- explain, strict

def test_evaluate_explain_prints_the_trace_and_records_nothing(ambrel_cli, tmp_path, policy, pair):
    request_ = write_json(tmp_path / "r.json", EXPORT)
    run = ambrel_cli("evaluate", policy, request_, "--explain")
    assert (run.status, run.err) == (1, "")
    assert run.out.splitlines()[:2] == ["refuse [POLICY_DENIED] policy: denied by policy 'block-exports'",
                                        "  gate session: passes: the session is not marked invalidated"]

    run = ambrel_cli("evaluate", policy, request_, "--explain", "--json")
    document = run.json()
    assert document["verdict"]["policy"] == "block-exports"
    assert document["steps"][-1] == {"kind": "condition", "evaluator": "policy", "policy": "block-exports",
                                     "name": "action", "held": True,
                                     "reason": "action 'customers.export', needs exactly 'customers.export'"}

    # Nothing is audited: the log stays empty.
    key, log = tmp_path / "audit.key", tmp_path / "audit.jsonl"
    pair.save_to_file(str(key))
    run = ambrel_cli("evaluate", policy, request_, "--explain", "--audit-log", log, "--audit-key", key)
    assert run.status == 1 and (not log.exists() or log.read_text() == "")


def test_evaluate_explain_at_a_time(ambrel_cli, tmp_path):
    office = tmp_path / "office.toml"
    office.write_text('[[policies]]\nname = "office"\neffect = "permit"\n'
                      'conditions = [{ time_window = "09:00-17:00 Europe/Paris" }]\n')
    request_ = write_json(tmp_path / "r.json", READ | {"session_started_at": 1774769400})
    outcomes = [ambrel_cli("evaluate", office, request_, "--explain", "--no-drift", "--at", at).status
                for at in ("2026-03-28T07:30:00Z", "2026-03-29T07:30:00Z", "1774769400")]
    assert outcomes == [1, 0, 0]
    run = ambrel_cli("evaluate", office, request_, "--explain", "--at", "2026-03-29T07:30:00")
    assert run.status == 64 and "no time zone offset" in run.err
    run = ambrel_cli("evaluate", office, request_, "--at", "1774769400")
    assert (run.status, run.err) == (64, "ambrel: --json and --at go with --explain\n")


def test_evaluate_warns_of_policy_problems_and_refuses_them_with_strict(ambrel_cli, tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text('[[policies]]\nname = "office"\neffect = "permit"\n'
                   'conditions = [{ time_window = "09:00-17:00 Europe/Berln" }]\n')
    request_ = write_json(tmp_path / "r.json", READ)
    warning = (f"ambrel: {bad}: warning: line 4: policy 'office', condition 'time_window': unknown time zone "
               "'Europe/Berln'; the condition never holds\n")
    run = ambrel_cli("evaluate", bad, request_)
    assert (run.status, run.err, run.json()["code"]) == (1, warning, "NO_POLICY_MATCH")
    run = ambrel_cli("evaluate", bad, request_, "--strict")
    assert (run.status, run.out) == (65, "")
    assert run.err.endswith(f"ambrel: {bad}: 1 policy problem, refused by --strict\n")


# ------------------------------------------------------------------- test

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_the_example_policy_tests_pass(ambrel_cli):
    run = ambrel_cli("test", EXAMPLES / "policies.toml", EXAMPLES / "policies.test.toml")
    assert run.status == 0, run.out
    assert run.out.splitlines()[-1].endswith("passed, 0 failed")
    assert "FAIL" not in run.out and run.err == ""


FAILING_CASES = """
[[case]]
name = "reads are permitted"
request = { principal_id = "agent-7", principal_kind = "agent", action_name = "files.read" }
expect = "permit"
policy = "agents-read-files"

[[case]]
name = "exports are permitted"
request = { principal_id = "agent-7", principal_kind = "agent", action_name = "customers.export" }
expect = "permit"

[[case]]
name = "the wrong policy refuses"
request = { principal_id = "agent-7", principal_kind = "agent", action_name = "customers.export" }
expect = "refuse"
code = "POLICY_DENIED"
policy = "another"
"""


def test_a_failing_case_shows_expected_actual_and_trace_and_junit_records_it(ambrel_cli, tmp_path, policy):
    cases, junit = tmp_path / "cases.toml", tmp_path / "junit.xml"
    cases.write_text(FAILING_CASES)
    run = ambrel_cli("test", policy, cases, "--junit", junit)
    assert run.status == 1
    lines = run.out.splitlines()
    assert lines[0] == "PASS reads are permitted"
    assert lines[1:5] == ["FAIL exports are permitted", "  expected: permit",
                          "  actual:   refuse POLICY_DENIED by policy 'block-exports'", "  trace:"]
    assert lines[5] == "    refuse [POLICY_DENIED] policy: denied by policy 'block-exports'"
    assert "  expected: refuse POLICY_DENIED by policy 'another'" in lines
    assert lines[-1] == "1 passed, 2 failed"

    from xml.etree import ElementTree
    root = ElementTree.parse(junit).getroot()
    assert (root.tag, root.get("tests"), root.get("failures")) == ("testsuites", "3", "2")
    [suite] = root
    assert suite.get("name") == str(cases)
    failures = {case.get("name"): case.find("failure") for case in suite}
    assert failures["reads are permitted"] is None
    failure = failures["exports are permitted"]
    assert failure.get("message") == "expected permit, got refuse POLICY_DENIED by policy 'block-exports'"
    assert "trace:" in failure.text


def test_cases_in_json_with_before_at_and_sessions(ambrel_cli, tmp_path):
    limited = tmp_path / "limited.json"
    write_json(limited, {"policies": [{"name": "twice", "effect": "permit", "conditions": [
        {"action": "web.*"}, {"rate_limit": {"max": 2, "window": "1m"}}]}]})
    fetch = {"principal_id": "a", "principal_kind": "agent", "action_name": "web.fetch"}
    cases = [
        {"name": "the third fetch at one time", "at": "2026-01-15T10:00:00Z", "before": [fetch, fetch],
         "request": fetch, "expect": "refuse", "code": "NO_POLICY_MATCH"},
        # Each case starts from fresh state: the fetches of the case above count no more.
        {"name": "fresh state per case", "at": 1768471260, "request": fetch, "expect": "permit", "policy": "twice"},
        # The session's earlier requests count in its action_count.
        {"name": "a session cap", "before": [fetch, fetch, fetch], "request": fetch, "expect": "refuse",
         "code": "INVARIANT_VIOLATION"},
    ]
    run = ambrel_cli("test", limited, write_json(tmp_path / "cases.json", cases), "--max-session-actions", "2",
                     "--invariant", "cap:amount:10")
    assert run.status == 1, run.out  # in the session cap case the rate limit refuses first
    assert run.out.splitlines()[:2] == ["PASS the third fetch at one time", "PASS fresh state per case"]

    cases[2]["request"] = fetch | {"action_name": "web.search"}
    run = ambrel_cli("test", limited, write_json(tmp_path / "cases.json", cases), "--max-session-actions", "2")
    assert (run.status, run.out.splitlines()[-1]) == (0, "3 passed, 0 failed"), run.out


@pytest.mark.parametrize("text, message", [
    ("[[case]]\nname = 'x'\n", "case 1: missing key 'request'"),
    ("[[case]]\nname = 'x'\nrequest = {}\nexpect = 'allow'\n", "expect must be one of permit, refuse, invalidate"),
    ("[[case]]\nname = 'x'\nrequest = {}\nexpect = 'permit'\nwhen = 1\n", "unknown key 'when'"),
    ("[[case]]\nname = 'x'\nrequest = {}\nexpect = 'permit'\nat = 2026-01-15T10:00:00\n", "no time zone offset"),
    ("[[cases]]\nname = 'x'\n", "unknown top-level key 'cases'"),
    ("", "no cases"),
    ("[[case]\n", "Expected"),
])
def test_a_cases_file_that_holds_no_cases_is_bad_data(ambrel_cli, tmp_path, policy, text, message):
    cases = tmp_path / "cases.toml"
    cases.write_text(text)
    run = ambrel_cli("test", policy, cases)
    assert (run.status, run.out) == (65, "")
    assert message in run.err


def test_a_request_that_is_no_request_fails_its_case(ambrel_cli, tmp_path, policy):
    cases = tmp_path / "cases.toml"
    cases.write_text("[[case]]\nname = 'x'\nrequest = { principal_id = 'a' }\nexpect = 'permit'\n")
    run = ambrel_cli("test", policy, cases)
    assert run.status == 1
    assert "  error:    request: missing key 'principal_kind'" in run.out


def test_test_of_missing_files_and_bad_policies(ambrel_cli, tmp_path, policy):
    assert ambrel_cli("test", policy, tmp_path / "none.toml").status == 66
    assert ambrel_cli("test", tmp_path / "none.toml", policy).status == 66
    bad = tmp_path / "bad.toml"
    bad.write_text("[[policies]]\nname = 'x'\n")
    assert ambrel_cli("test", bad, EXAMPLES / "policies.test.toml").status == 65
    assert ambrel_cli("test", policy).status == 64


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


def head_of(chain_lines):
    return json.loads(chain_lines[-1])["entry_hash"]


def test_audit_verify_counts_a_good_chain(ambrel_cli, tmp_path, bundle, chain_lines):
    (tmp_path / "log.jsonl").write_bytes(b"".join(chain_lines))
    run = ambrel_cli("audit", "verify", "--bundle", bundle, tmp_path / "log.jsonl")
    assert (run.status, run.out, run.err) == (0, f"OK: 15 entries verified in 1 file; head {head_of(chain_lines)}\n", "")
    run = ambrel_cli("audit", "verify", "--bundle", bundle, tmp_path / "log.jsonl", "--json", "--hybrid")
    assert run.json() == {"ok": True, "entries": 15, "head_hash": head_of(chain_lines), "format1_entries": 0,
                          "index": None, "file": None, "line": None, "reason": None}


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
    assert (good.status, good.out) == (0, f"OK: 6 entries verified in 3 files; head {chain.head_hash}\n")
    swapped = ambrel_cli("audit", "verify", "--bundle", bundle, "sink-2.jsonl", "sink-1.jsonl", "tail.jsonl")
    assert (swapped.status, swapped.out) == (1, "BROKEN at entry 0 (sink-2.jsonl, line 1): segment boundary "
                                                "mismatch: expected next index 0, segment starts at 2\n")
    no_tail = ambrel_cli("audit", "verify", "--bundle", bundle, "sink-1.jsonl", "tail.jsonl")
    assert no_tail.out == ("BROKEN at entry 2 (tail.jsonl, line 1): segment boundary mismatch: "
                           "expected next index 2, segment starts at 4\n")


@pytest.mark.parametrize("argv, status, out", [
    (["--pq-only"], 1, "BROKEN at entry 0 (log.jsonl, line 1): audit chain mode mismatch: caller expected "
                       "hybrid=false but chain is hybrid\n"),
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


def test_audit_verify_checks_the_expected_length_and_head(ambrel_cli, tmp_path, monkeypatch, bundle, chain_lines):
    # A log cut after its 12th entry verifies on its own: only the length
    # and head kept from an earlier run show that three entries are gone.
    monkeypatch.chdir(tmp_path)
    Path("log.jsonl").write_bytes(b"".join(chain_lines[:12]))
    Path("empty.jsonl").write_bytes(b"")
    head, cut_head = head_of(chain_lines), head_of(chain_lines[:12])
    cases = [
        (["log.jsonl", "--expect-length", "15"], 1,
         "BROKEN at entry 11 (log.jsonl, line 12): the chain holds 12 entries, expected 15 (entries cut off or added)"),
        (["log.jsonl", "--expect-head", head], 1,
         f"BROKEN at entry 11 (log.jsonl, line 12): the head hash is {cut_head}, expected {head}"),
        (["log.jsonl", "--expect-length", "12", "--expect-head", cut_head], 0,
         f"OK: 12 entries verified in 1 file; head {cut_head}"),
        (["empty.jsonl", "--expect-length", "1"], 1,
         "BROKEN (empty.jsonl): the chain holds 0 entries, expected 1 (entries cut off or added)"),
    ]
    for argv, status, out in cases:
        run = ambrel_cli("audit", "verify", "--bundle", bundle, *argv)
        assert (run.status, run.out) == (status, out + "\n"), argv
    run = ambrel_cli("audit", "verify", "--bundle", bundle, "log.jsonl", "--expect-head", head, "--json")
    assert run.json() == {"ok": False, "entries": 12, "head_hash": cut_head, "format1_entries": None, "index": 11,
                          "file": "log.jsonl", "line": 12,
                          "reason": f"the head hash is {cut_head}, expected {head}"}


def test_audit_verify_names_file_and_line_of_every_failure(ambrel_cli, tmp_path, monkeypatch, pair, bundle,
                                                          chain_lines):
    monkeypatch.chdir(tmp_path)
    pq_chain = SignedAuditChain(pair, hybrid=False)
    pq_chain.append(AuditEntry("agent-x", "files.read", "permit", "ok"))
    spliced = edited(pq_chain.export_jsonl(), lambda record: record.update(index=987654321))
    cases = [
        ("a line that is no entry", chain_lines[0] + b"\n" + b'{"index": 1}\n',
         "BROKEN at entry 1 (log.jsonl, line 3): serialization error: parse failed at entry #1: missing field "
         "`previous_hash`"),
        # Reported where the entry is, not at the index it claims.
        ("an entry of the other mode", chain_lines[0] + spliced,
         "BROKEN at entry 1 (log.jsonl, line 2): chain mode inconsistent: started as hybrid, entry is pq-only "
         "(possible splice)"),
        ("a claimed index", chain_lines[0] + edited(chain_lines[1], lambda record: record.update(index=7)),
         "BROKEN at entry 1 (log.jsonl, line 2): expected index 1, got 7"),
    ]
    for name, text, out in cases:
        Path("log.jsonl").write_bytes(text)
        run = ambrel_cli("audit", "verify", "--bundle", bundle, "log.jsonl")
        assert (run.status, run.out) == (1, out + "\n"), name


def test_audit_verify_warns_of_format_1_entries_and_can_refuse_them(ambrel_cli, tmp_path, monkeypatch, pair,
                                                                   bundle):
    # An old log in format 1, resumed: it moves to format 2 and stays there.
    monkeypatch.chdir(tmp_path)
    old = SignedAuditChain(pair, entry_format=1)
    for number in range(2):
        old.append(AuditEntry(f"agent-{number}", "files.read", "permit", "ok"))
    Path("log.jsonl").write_bytes(old.export_jsonl())
    resumed = ManagedAuditChain(pair, "log.jsonl", resume=True)
    resumed.append(AuditEntry("agent-2", "files.read", "permit", "ok"))
    resumed.drain()
    run = ambrel_cli("audit", "verify", "--bundle", bundle, "log.jsonl")
    assert (run.status, run.out) == (0, f"OK: 3 entries verified in 1 file; head {resumed.head_hash}\n")
    assert run.err.startswith("ambrel: warning: 2 of 3 entries are format 1: their signatures do not cover their "
                              "place in the chain")
    run = ambrel_cli("audit", "verify", "--bundle", bundle, "log.jsonl", "--require-signed-links")
    assert (run.status, run.err) == (1, "")
    assert run.out == ("BROKEN at entry 0 (log.jsonl, line 1): a format-1 entry, whose signatures do not cover its "
                       "index or previous hash (signed links required)\n")


def test_audit_verify_shows_progress_on_a_terminal_only(ambrel_cli, tmp_path, monkeypatch, bundle, chain_lines):
    class Terminal(io.StringIO):
        def isatty(self):
            return True
    (tmp_path / "log.jsonl").write_bytes(b"".join(chain_lines))
    monkeypatch.setattr(cli, "_PROGRESS_MIN_BYTES", 100_000)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    run = ambrel_cli("audit", "verify", "--bundle", bundle, tmp_path / "log.jsonl")
    assert run.out.startswith("OK: 15 entries verified in 1 file; head ")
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
    assert all(item["mode"] == "hybrid" and item["format"] == 2 for item in decoded)
    text = ambrel_cli("audit", "tail", tmp_path / "log.jsonl", *argv).out.splitlines()
    assert [line.split()[0] for line in text] == [f"#{index}" for index in indices]


def test_audit_tail_reports_an_undecodable_line_and_goes_on(ambrel_cli, tmp_path, chain_lines):
    (tmp_path / "log.jsonl").write_bytes(chain_lines[0] + b'{"index": 1}\n' + chain_lines[2][:-9])
    run = ambrel_cli("audit", "tail", tmp_path / "log.jsonl", "-n", "3")
    assert run.status == 65
    assert run.out.startswith("#0  ") and "permit      agent-0  files.read  decision 0  session=" in run.out
    for line in (2, 3):
        assert f"ambrel: {tmp_path / 'log.jsonl'}, line {line}: audit entry parse failed: " in run.err


def with_entry(line, **members):
    """A log line whose recorded entry has the given members changed; the
    signatures no longer match, which tail does not check."""
    def change(record):
        payload = record["signed_payload"]
        payload["data"] = list(json.dumps(json.loads(bytes(payload["data"])) | members).encode())
    return edited(line, change)


def with_payload(line, **members):
    return edited(line, lambda record: record["signed_payload"].update(members))


def with_record(line, **members):
    return edited(line, lambda record: record.update(members))


@pytest.mark.parametrize("recorded, shown", [
    # Terminal commands: a window title and a bell, a cursor move by the C1 CSI.
    ("/a\x1b]0;owned\x07", "/a\\x1b]0;owned\\x07"),
    ("/a\x9b2J", "/a\\x9b2J"),
    # A forged line, in every form a terminal or a reader breaks lines at.
    ("/a\n#99  2027-01-01T00:00:00Z  permit  root", "/a\\n#99  2027-01-01T00:00:00Z  permit  root"),
    ("/a\r#99", "/a\\r#99"),
    ("/a\u2028#99\u2029", "/a\\u2028#99\\u2029"),
    ("\x00\t\x7f\x85", "\\x00\\t\\x7f\\x85"),
    # Text that reads in another order than it is written, or hides.
    ("/a\u202etxt.exe\u200b", "/a\\u202etxt.exe\\u200b"),
    ("/a\U000e0001en", "/a\\U000e0001en"),
    # A backslash is doubled, so that no recorded text passes for an escape.
    ("C:\\x1b", "C:\\\\x1b"),
    ("/srv/ünïcödé 日本.txt", "/srv/ünïcödé 日本.txt"),
])
def test_audit_tail_shows_control_characters_escaped(ambrel_cli, tmp_path, chain_lines, recorded, shown):
    (tmp_path / "log.jsonl").write_bytes(with_entry(chain_lines[0], resource=recorded, principal_id=recorded))
    run = ambrel_cli("audit", "tail", tmp_path / "log.jsonl")
    assert (run.status, run.err) == (0, "")
    assert run.out.count("\n") == 1 and f"  {shown}  files.read on {shown}  decision 0" in run.out
    assert not any(ord(char) < 32 or 127 <= ord(char) < 160 for char in run.out[:-1])
    # JSON Lines carry the recorded text exactly, in ASCII escapes.
    decoded = ambrel_cli("audit", "tail", tmp_path / "log.jsonl", "--json").out
    assert decoded.isascii() and json.loads(decoded)["entry"]["resource"] == recorded


def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


DEEP = nested_lists(200)  # the engine reads JSON up to 128 levels deep


@pytest.mark.parametrize("bad_line, reason", [
    (b"{\"index\": ", "not a signed audit entry: field `index`: unexpected end of text"),
    (b"[" * 100_000 + b"]" * 100_000, "not a signed audit entry: invalid type: sequence"),
    (b"\"entry\"", "not a signed audit entry: invalid type: string \"entry\""),
    ("{}".encode("utf-16"), "not a signed audit entry: expected a value at line 1 column 1"),
    (lambda line: with_payload(line, data=10**12), "field `data`: invalid type: integer `1000000000000`"),
    (lambda line: with_payload(line, data=1e12), "field `data`: invalid type: floating point `1000000000000.0`"),
    (lambda line: with_payload(line, data=[300]), "field `data`: invalid value: integer `300`, expected u8"),
    (lambda line: with_payload(line, data="{}"), "field `data`: invalid type: string"),
    (lambda line: with_payload(line, data=list(b"\xff{}")), "its recorded entry does not decode: "),
    (lambda line: with_payload(line, data=list(b"[1]")), "its recorded entry does not decode: invalid type: sequence"),
    (lambda line: with_payload(line, key_id=7), "field `key_id`: invalid type: integer `7`"),
    (lambda line: with_record(line, signed_payload=None), "field `signed_payload`: invalid type: null"),
    (lambda line: with_record(line, index="7"), "field `index`: invalid type: string \"7\""),
    (lambda line: with_record(line, index=True), "field `index`: invalid type: boolean `true`"),
    (lambda line: with_record(line, index=-1), "field `index`: invalid value: integer `-1`"),
    (lambda line: with_record(line, index=2**64), "field `index`: invalid value: integer `18446744073709551616`"),
    (lambda line: with_record(line, index=float("nan")), "field `index`: expected a value"),
    (lambda line: with_record(line, format="2"), "field `format`: invalid type: string \"2\""),
    (lambda line: with_record(line, unknown=DEEP), "not a signed audit entry: nesting deeper than 128 levels"),
    (lambda line: edited(line, lambda record: record.pop("entry_hash")), "missing field `entry_hash`"),
    (lambda line: with_entry(line, verdict={"kind": "permit"}), "field `verdict`: invalid type: map"),
    (lambda line: with_entry(line, resource=["/a"]), "field `resource`: invalid type: sequence"),
    (lambda line: with_entry(line, principal_id=None), "field `principal_id`: invalid type: null"),
    (lambda line: with_entry(line, context_snapshot=DEEP), "its recorded entry does not decode: nesting deeper"),
    # A lone surrogate could not even be written to a UTF-8 terminal.
    (lambda line: with_entry(line, resource="/a\ud800"), "invalid string: surrogate U+D800..U+DBFF"),
])
def test_audit_tail_reports_a_malformed_line_with_its_line_number(ambrel_cli, tmp_path, chain_lines, bad_line,
                                                                   reason):
    # 14 entries, each followed by a blank line, then the bad line (line 29)
    # and the last entry: tail reads from the middle of the file.
    bad = bad_line(chain_lines[13]) if callable(bad_line) else bad_line + b"\n"
    path = tmp_path / "log.jsonl"
    path.write_bytes(b"\n".join(chain_lines[:14]) + b"\n" + bad + chain_lines[14])
    for argv in ([], ["--json"]):
        run = ambrel_cli("audit", "tail", path, "-n", "3", *argv)
        assert run.status == 65 and "Traceback" not in run.err
        assert run.err.startswith(f"ambrel: {path}, line 29: audit entry parse failed: ") and reason in run.err
        assert run.err.count("\n") == 1
        shown = [json.loads(line)["index"] for line in run.out.splitlines()] if argv else [
            line.split()[0] for line in run.out.splitlines()]
        assert shown == ([13, 14] if argv else ["#13", "#14"])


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
