"""Decisions a developer can explain: Verdict.policy, Gate.explain and its
`at`, strict loading, the loaders of every form, and readable log lines."""

import datetime
import json
import logging
import subprocess
import sys
import textwrap

import pytest

import ambrel
from ambrel import ActionContext, DeviceFingerprint, Explanation, Gate, GeoLocation, InMemoryInvalidationBroadcaster

UTC = datetime.timezone.utc
NOON = int(datetime.datetime(2026, 1, 15, 12, 0, tzinfo=UTC).timestamp())
PARIS = GeoLocation("FR", city="Paris", latitude=48.8566, longitude=2.3522)
LYON = GeoLocation("FR", city="Lyon", latitude=45.764, longitude=4.8357)


def one_policy(*conditions, effect="permit"):
    return {"policies": [{"name": "p", "effect": effect, "conditions": list(conditions)}]}


def context(**fields):
    """An agent's files.read, in a session that starts now."""
    values = {"principal_id": "agent-7", "principal_kind": "agent", "action_name": "files.read"} | fields
    params = values.pop("text_params", {})
    ctx = ActionContext(**values)
    for key, value in params.items():
        ctx.with_param(key, value)
    return ctx


def at_noon(**fields):
    """context() of a session that started at NOON, for explaining at NOON."""
    return context(**({"session_started_at": NOON} | fields))


def step_named(explanation, kind, name):
    found = [step for step in explanation.steps if (step.kind, step.name) == (kind, name)]
    assert len(found) == 1, str(explanation)
    return found[0]


# (condition, context fields, held, reason): one per kind of condition, at noon.
CONDITIONS = {
    "identity_role": ({"identity_role": "admin"}, {"roles": ["reader", "ops"]}, False,
                      "needs role 'admin'; roles: 'reader', 'ops'"),
    "identity_kind": ({"identity_kind": "user"}, {}, False, "needs kind user; principal kind agent"),
    "identity_id": ({"identity_id": "agent-7"}, {}, True, "needs principal 'agent-7'; principal 'agent-7'"),
    "action": ({"action": "files.*"}, {}, True, "action 'files.read', needs the prefix 'files'"),
    "resource": ({"resource": "/srv/*"}, {}, False, "no resource, needs the prefix '/srv/'"),
    "param_max": ({"param_max": {"field": "amount", "max": 100}}, {"params": {"amount": 250.5}}, False,
                  "parameter 'amount' is 250.5, at most 100"),
    "param_min": ({"param_min": {"field": "amount", "min": 10}}, {}, False, "parameter 'amount' is missing, at least 10"),
    "param_in": ({"param_in": {"field": "region", "values": ["eu", "us"]}}, {"text_params": {"region": "eu"}}, True,
                 "parameter 'region' is 'eu', one of: 'eu', 'us'"),
    "rate_limit": ({"rate_limit": {"max": 3, "window": "1m"}}, {}, True, "1 counted in 60 s with this request, at most 3"),
    "session_age_max": ({"session_age_max": "1h"}, {"session_started_at": NOON - 3601}, False,
                        "session age 3601 s, at most 3600 s"),
    "time_window": ({"time_window": "09:00-17:00 Europe/Paris"}, {}, True,
                    "time 13:00:00 Europe/Paris (2026-01-15T12:00:00Z), window 09:00-17:00"),
    "time_window, unknown zone": ({"time_window": "09:00-17:00 Europe/Berln"}, {}, False,
                                  "unknown time zone 'Europe/Berln': the condition never holds"),
    "time_window, malformed": ({"time_window": "09:00 - 17:00"}, {}, False,
                               "malformed time window '09:00 - 17:00': no '-' between start and end (the window "
                               "ends at the first white space): the condition never holds"),
}


@pytest.mark.parametrize("condition, fields, held, reason", CONDITIONS.values(), ids=CONDITIONS.keys())
def test_each_condition_explains_what_it_saw(condition, fields, held, reason):
    gate = Gate.from_dict(one_policy(condition), enable_drift=False)
    explanation = gate.explain(at_noon(**fields), at=NOON)
    step = step_named(explanation, "condition", next(iter(condition)))
    assert (step.evaluator, step.policy, step.held, step.reason) == ("policy", "p", held, reason)
    assert step_named(explanation, "policy", "p").held is held
    assert explanation.verdict.kind == ("permit" if held else "refuse")
    assert explanation.verdict.policy == ("p" if held else None)


# (gate options, context fields, detector, held, reason, verdict kind)
DETECTORS = {
    "geo, strict": ({}, {"origin_ip": "10.0.0.1", "ip": "10.0.0.2"}, "geo_drift", False,
                    "violation: IP changed mid-session: 10.0.0.1 \u2192 10.0.0.2; IP changed: 10.0.0.1 \u2192 "
                    "10.0.0.2 (strict: any change violates)", "invalidate"),
    "geo, tolerant": ({"geo_drift_max_km": 500.0},
                      {"origin_ip": "10.0.0.1", "ip": "10.0.0.2", "origin_geo": PARIS, "current_geo": LYON},
                      "geo_drift", False,
                      "warning: IP changed mid-session but within 500.0km threshold (391.5km): 10.0.0.1 \u2192 "
                      "10.0.0.2 (current geo: FR/Lyon); IP changed: 10.0.0.1 \u2192 10.0.0.2 (current geo: "
                      "FR/Lyon) (tolerates up to 500.0 km; moved 391.5 km)", "permit"),
    "session age": ({}, {"session_started_at": NOON - 3 * 3600 - 1}, "session_age_drift", False,
                    "warning: session approaching max age (10801s / 14400s); session age 10801 s (warns above "
                    "10800 s, violates above 14400 s)", "permit"),
    "device": ({}, {"origin_device": DeviceFingerprint("laptop"), "device": DeviceFingerprint("phone")},
               "device_drift", False,
               "violation: device fingerprint changed mid-session; device changed: laptop \u2192 phone",
               "invalidate"),
    "behavior": ({}, {"action_count": 50}, "behavior_drift", False,
                 "warning: elevated action rate: 50/min; 50 actions over 1 min: 50/min (warns above 30, "
                 "violates above 100)", "permit"),
    "behavior, calm": ({}, {"action_count": 12, "session_started_at": NOON - 600}, "behavior_drift", True,
                       "12 actions over 10 min: 1/min (warns above 30, violates above 100)", "permit"),
}


@pytest.mark.parametrize("options, fields, detector, held, reason, kind", DETECTORS.values(), ids=DETECTORS.keys())
def test_each_drift_detector_explains_its_signal_with_figures(options, fields, detector, held, reason, kind):
    gate = Gate.from_dict(one_policy(), **options)
    explanation = gate.explain(at_noon(**fields), at=NOON)
    step = step_named(explanation, "detector", detector)
    assert (step.evaluator, step.held, step.reason) == ("drift", held, reason)
    assert explanation.verdict.kind == kind
    if kind == "invalidate":
        broadcast = step_named(explanation, "gate", "broadcast")
        assert broadcast.held is None and "explain publishes nothing" in broadcast.reason


INVARIANTS = {
    "parameter": ({"invariants": [("max_amount", "amount", 1000.0)]}, {"params": {"amount": 1000.5}}, "max_amount",
                  False, "parameter 'amount' is 1000.5, at most 1000"),
    "session actions": ({"max_session_actions": 5}, {"action_count": 5}, "max_session_actions", True,
                        "action_count 5, at most 5"),
}


@pytest.mark.parametrize("options, fields, name, held, reason", INVARIANTS.values(), ids=INVARIANTS.keys())
def test_each_invariant_explains_its_figures(options, fields, name, held, reason):
    explanation = Gate.from_dict(one_policy(), enable_drift=False, **options).explain(at_noon(**fields), at=NOON)
    step = step_named(explanation, "invariant", name)
    assert (step.evaluator, step.held, step.reason) == ("invariants", held, reason)
    assert explanation.verdict.code == (None if held else "INVARIANT_VIOLATION")


def test_explain_records_no_rate_limit_event_and_predicts_each_evaluation():
    gate = Gate.from_dict(one_policy({"rate_limit": {"max": 2, "window": "1m"}}), enable_drift=False)
    ctx = context()
    for counted, kind in [(1, "permit"), (2, "permit"), (3, "refuse"), (4, "refuse")]:
        for _ in range(3):  # explaining again and again counts nothing
            explanation = gate.explain(ctx)
            assert step_named(explanation, "condition", "rate_limit").reason.startswith(f"{counted} counted")
            assert explanation.verdict.kind == kind
        assert gate.evaluate(ctx).kind == kind


def test_explain_signs_nothing_and_its_verdict_is_what_evaluate_returns(pair):
    signer = ambrel.PqTokenSigner.from_keypair_hybrid(pair)
    gate = Gate.from_dict(one_policy(), token_signer=signer, enable_drift=False)
    explanation = gate.explain(context())
    assert explanation.verdict.is_permit and explanation.verdict.signature is None
    assert explanation.verdict.policy == gate.evaluate(context()).policy == "p"
    assert "sign" in step_named(explanation, "gate", "token").reason
    assert gate.evaluate(context()).signature is not None


def test_explain_publishes_and_audits_nothing(pair):
    broadcaster = InMemoryInvalidationBroadcaster()
    received = []
    handle = ambrel.spawn_invalidation_listener(broadcaster, received.append)
    chain = ambrel.SignedAuditChain(pair)
    gate = Gate.from_dict(one_policy(), broadcaster=broadcaster, audit_chain=chain)
    moved = context(origin_device=DeviceFingerprint("laptop"), device=DeviceFingerprint("phone"))
    assert gate.explain(moved).verdict.is_invalidate
    assert len(chain) == 0
    gate.evaluate(moved)
    assert len(chain) == 1
    handle.abort()


@pytest.mark.parametrize("at, holds", [
    # Paris moves from UTC+1 to UTC+2 at 01:00 UTC on 2026-03-29.
    (datetime.datetime(2026, 3, 28, 7, 30, tzinfo=UTC), False),  # 08:30 in Paris
    (datetime.datetime(2026, 3, 29, 7, 30, tzinfo=UTC), True),  # 09:30 in Paris
    (datetime.datetime(2026, 3, 29, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2))), True),
    (datetime.datetime(2026, 3, 28, 7, 30, tzinfo=UTC).timestamp(), False),  # Unix seconds, a float
    (int(datetime.datetime(2026, 3, 29, 7, 30, tzinfo=UTC).timestamp()), True),
])
def test_at_crosses_a_daylight_saving_change(at, holds):
    gate = Gate.from_dict(one_policy({"time_window": "09:00-17:00 Europe/Paris"}), enable_drift=False)
    assert gate.explain(context(), at=at).verdict.is_permit is holds


@pytest.mark.parametrize("at, error, message", [
    (datetime.datetime(2026, 3, 29, 7, 30), ValueError, "at: a datetime must be aware (give it a tzinfo)"),
    (float("nan"), ValueError, "at: nan is not a time"),
    (1e300, ValueError, "at: 1e+300 is out of the representable range"),
    (True, TypeError, "argument 'at': "),
    ("2026-03-29", TypeError, "argument 'at': "),
])
def test_at_refuses_what_is_no_time(at, error, message):
    with pytest.raises(error) as raised:
        Gate("").explain(context(), at=at)
    assert str(raised.value).startswith(message)


def test_explanation_reads_as_text_and_dumps_as_json():
    gate = Gate.from_dict({"policies": [{"name": "block", "effect": "refuse", "conditions": [{"action": "files.*"}]}]})
    explanation = gate.explain(context())
    assert isinstance(explanation, Explanation)
    assert str(explanation).splitlines() == [
        "refuse [POLICY_DENIED] policy: denied by policy 'block'",
        "  gate session: passes: the session is not marked invalidated",
        "  evaluator policy: does not permit: priority 50: refuse [POLICY_DENIED] policy: denied by policy 'block'",
        "    policy 'block': applies: effect refuse, priority 100; it decides",
        "      condition action: holds: action 'files.read', needs the prefix 'files'",
    ]
    document = json.loads(json.dumps(explanation.to_dict()))
    assert document["verdict"] == {"kind": "refuse", "reason": "denied by policy 'block'", "code": "POLICY_DENIED",
                                   "evaluator": "policy", "policy": "block", "token_id": None}
    assert [step["kind"] for step in document["steps"]] == ["gate", "evaluator", "policy", "condition"]
    assert document["steps"][3] == explanation.steps[3].to_dict()


def test_explanation_classes_are_made_by_the_module_only():
    for cls in (ambrel.Explanation, ambrel.ExplanationStep):
        with pytest.raises(TypeError, match="cannot create"):
            cls()


# ------------------------------------------------------------- Verdict.policy

@pytest.mark.parametrize("kwargs, fields, policy", [
    ({}, {}, "agents-read-files"),
    ({}, {"action_name": "customers.export"}, "block-exports"),
    ({}, {"action_name": "web.fetch"}, None),  # no policy matched
    ({"invariants": [("max", "amount", 1.0)]}, {"params": {"amount": 2.0}}, None),  # permitted, then refused
    ({"observe_only": True}, {"action_name": "customers.export"}, None),  # blocked, answered Permit
])
def test_verdict_names_the_policy_whose_effect_decided(allow_files_toml, kwargs, fields, policy):
    assert Gate(allow_files_toml, **kwargs).evaluate(context(**fields)).policy == policy


def test_audit_entries_name_the_deciding_evaluator_and_policy(pair, allow_files_toml):
    chain = ambrel.SignedAuditChain(pair)
    gate = Gate(allow_files_toml, audit_chain=chain)
    permit = gate.evaluate(context())
    gate.evaluate(context(action_name="customers.export"))
    entries = [json.loads(bytes(json.loads(line)["signed_payload"]["data"]))
               for line in chain.export_jsonl().splitlines()]
    assert [(e["decided_by"], e["verdict_detail"]) for e in entries] == [
        ("policy", f"token_id={permit.token_id} policy=agents-read-files"),
        ("policy", "[POLICY_DENIED] denied by policy 'block-exports'"),
    ]


# ------------------------------------------------------------ strict loading

# One document per kind of problem the checker reports, with its message.
PROBLEMS = {
    "time zone": ('{ time_window = "09:00-17:00 Europe/Berln" }', "unknown time zone 'Europe/Berln'"),
    "time window": ('{ time_window = "09:00 - 17:00" }', "malformed time window '09:00 - 17:00'"),
    "duration": ('{ session_age_max = "1.5h" }', "invalid duration '1.5h'"),
    "rate window": ('{ rate_limit = { max = 3, window = "0s" } }', "a window of 0 seconds counts nothing"),
    "limit": ("{ param_max = { field = \"amount\", max = nan } }", "is NaN"),
    "values": ('{ param_in = { field = "region", values = [] } }', "values"),
    "pattern": ('{ action = "files.*.read" }', "*"),
    "conflict": ('{ identity_kind = "agent" }, { identity_kind = "user" }', "never holds together"),
}


def problem_document(conditions):
    return f'[[policies]]\nname = "p"\neffect = "permit"\nconditions = [{conditions}]\n'


@pytest.mark.parametrize("conditions, message", PROBLEMS.values(), ids=PROBLEMS.keys())
def test_strict_gates_refuse_each_kind_of_problem_and_others_log_it_once(caplog, conditions, message):
    document = problem_document(conditions)
    [problem] = ambrel.check_policies(document)
    assert message in problem.message
    with pytest.raises(ValueError) as raised:
        Gate(document, strict=True)
    assert str(raised.value) == f"policy check failed:\n{problem}"

    caplog.set_level(logging.WARNING, logger="ambrel")
    ambrel.refresh_log_levels()
    gate = Gate(document)
    for _ in range(3):
        gate.evaluate(context())
    warnings = [r for r in caplog.records if r.name == "ambrel.core.policy" and r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == [f"policy problem: {problem}"]
    assert (warnings[0].policy, warnings[0].problem) == ("p", problem.message)


def test_a_problem_after_another_policy_that_always_decides():
    document = problem_document("") + problem_document('{ action = "files.read" }').replace('"p"', '"q"')
    with pytest.raises(ValueError, match="^policy check failed:\nline 5: policy 'q': never decides"):
        Gate(document, strict=True)


@pytest.mark.parametrize("reload, document", [
    ("reload", problem_document('{ time_window = "09:00-17:00 Europe/Berln" }')),
    ("reload_json", json.dumps(one_policy({"time_window": "09:00-17:00 Europe/Berln"}))),
    ("reload_dict", one_policy({"time_window": "09:00-17:00 Europe/Berln"})),
])
def test_strict_reloads_leave_the_running_set_in_place(allow_files_toml, reload, document):
    gate = Gate(allow_files_toml)
    with pytest.raises(ValueError, match="^policy check failed:\n"):
        getattr(gate, reload)(document, strict=True)
    assert gate.evaluate(context()).policy == "agents-read-files"
    getattr(gate, reload)(document)  # accepted without strict: the condition never holds
    assert gate.evaluate(context()).code == "NO_POLICY_MATCH"


def test_every_constructor_takes_strict(gate_from, gate_form):
    bad_toml = problem_document('{ time_window = "9-17" }')
    with pytest.raises(ValueError, match="policy check failed"):
        gate_from(gate_form, toml=bad_toml, document=one_policy({"time_window": "9-17"}), strict=True)
    assert gate_from(gate_form, strict=True).evaluate(context()).is_permit


# --------------------------------------------------------------------- loaders

@pytest.mark.parametrize("reload, document, message", [
    ("reload_json", "{", "policy JSON parse error: "),
    ("reload_json", '{"policies": [{"name": "x"}]}', "policy JSON parse error: missing field `effect`"),
    ("reload_dict", {"policy": [], "policies": []}, "policy dict parse error: "),
    ("reload_dict", {"policies": [{"name": 3}]}, "policy dict parse error: "),
])
def test_reload_json_and_dict_refuse_bad_documents_like_their_constructors(allow_files_toml, reload, document,
                                                                            message):
    gate = Gate(allow_files_toml)
    with pytest.raises(ValueError) as raised:
        getattr(gate, reload)(document)
    assert str(raised.value).startswith(message)
    assert gate.evaluate(context()).is_permit


def test_reload_json_and_dict_swap_the_set(allow_files_toml):
    gate = Gate(allow_files_toml)
    gate.reload_json(json.dumps(one_policy({"action": "web.*"})))
    assert gate.evaluate(context(action_name="web.fetch")).policy == "p"
    gate.reload_dict({"policies": []})
    assert gate.evaluate(context(action_name="web.fetch")).code == "NO_POLICY_MATCH"


def test_a_path_given_as_the_document_says_which_loader_reads_files():
    with pytest.raises(ValueError) as raised:
        Gate("/etc/ambrel/policies.toml")
    assert str(raised.value).startswith("policy parse error: TOML parse error at line 1")
    assert str(raised.value).endswith("(this is the document's text: for a file, use Gate.from_toml_file or "
                                      "Gate.from_json_file)")
    with pytest.raises(ValueError) as raised:
        Gate("[[policies]]\nname = 1\n")
    assert "from_toml_file" not in str(raised.value)


def test_from_toml_file_reads_a_path_and_names_it_when_it_cannot(tmp_path, allow_files_toml):
    path = tmp_path / "policies.toml"
    path.write_text(allow_files_toml, encoding="utf-8")
    assert Gate.from_toml_file(path).evaluate(context()).policy == "agents-read-files"
    assert Gate.from_toml_file(str(path).encode()).evaluator_count == 2
    missing = tmp_path / "missing.toml"
    with pytest.raises(ValueError, match=f"^cannot read TOML policy file '{missing}': "):
        Gate.from_toml_file(missing)
    path.write_bytes(b"\xff")
    with pytest.raises(ValueError, match="^cannot read TOML policy file .*utf-8"):
        Gate.from_toml_file(path)
    path.write_text("[[policies]]\nname = 1\n", encoding="utf-8")
    with pytest.raises(ValueError, match="^policy parse error: TOML parse error at line 2"):
        Gate.from_toml_file(path)


# ---------------------------------------------------------- readable log lines

LOG_SCRIPT = """
import logging
logging.basicConfig()
import ambrel
from ambrel import ActionContext, DeviceFingerprint, Gate
gate = Gate('[[policies]]\\nname = "all"\\neffect = "permit"\\nconditions = [{ action = "files.*" }]\\n')
gate.evaluate(ActionContext("coder-1", "agent", "web.fetch"))
gate.evaluate(ActionContext("coder-1", "agent", "files.read", device=DeviceFingerprint("phone"),
                            origin_device=DeviceFingerprint("laptop")))
logging.getLogger("ambrel").setLevel(logging.INFO)
ambrel.refresh_log_levels()
Gate("", observe_only=True).evaluate(ActionContext("coder-2", "user", "web.fetch"))
"""


def test_log_lines_under_basic_config_say_who_did_what_and_why():
    result = subprocess.run([sys.executable, "-c", LOG_SCRIPT], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stderr.splitlines() if line.startswith(("WARNING", "ERROR", "INFO"))]
    refused, invalidated, drift, observed = (
        next(line for line in lines if marker in line)
        for marker in ("action refused", "authority invalidated", "drift violation", "would have blocked"))
    uuid = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
    import re
    assert re.fullmatch(
        "WARNING:ambrel.core.gate:action refused: principal=coder-1 action=web.fetch code=NO_POLICY_MATCH "
        f"evaluation_id={uuid} reason=\\[NO_POLICY_MATCH\\] policy: no policy permits 'web.fetch' for "
        "principal 'coder-1'", refused), refused
    assert re.fullmatch(
        "ERROR:ambrel.core.gate:authority invalidated: principal=coder-1 action=files.read "
        f"evaluation_id={uuid} scope=invalidate Session\\({uuid}\\) by drift: device fingerprint changed "
        "mid-session", invalidated), invalidated
    assert drift == "ERROR:ambrel.core.drift:drift violation"  # other events keep their own message
    assert re.fullmatch(
        "INFO:ambrel.core.gate:observe-only: would have blocked this action: principal=coder-2 action=web.fetch "
        f"evaluation_id={uuid} outcome=refuse \\[NO_POLICY_MATCH\\] policy: no policy permits 'web.fetch' for "
        "principal 'coder-2'", observed), observed


def test_fields_are_quoted_and_escaped_so_that_no_request_forges_a_line():
    from ambrel._logging import readable_message
    forged = "x\nWARNING:ambrel.core.gate:all evaluators passed"
    message = readable_message("ambrel_core::gate", "action refused",
                               {"principal": forged, "action": "", "code": "X", "evaluation_id": "e",
                                "reason": f"no policy permits 'a' for principal '{forged}'\u2028"})
    assert message == ('action refused: principal="x\\nWARNING:ambrel.core.gate:all evaluators passed" action="" '
                       "code=X evaluation_id=e reason=no policy permits 'a' for principal "
                       "'x\\nWARNING:ambrel.core.gate:all evaluators passed'\\u2028")
    assert "\n" not in message
    assert readable_message("ambrel_core::gate", "action refused", {"principal": 'a "b"'}) == \
        'action refused: principal="a \\"b\\""'
    assert readable_message("ambrel_core::policy", "action refused", {"principal": "a"}) == "action refused"
