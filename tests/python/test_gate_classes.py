"""The gate-facing classes: construction from every policy form, decisions
end to end, the Verdict and PermitToken views, reprs and fixed messages."""

import json
import time

import pytest

from ambrel import cli

from _ambrel_engine import ActionContext, DeviceFingerprint, Gate, GeoLocation, PermitToken

UUID = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20"

ALLOW_FILES_DICT = {
    "policies": [
        {"name": "agents-read-files", "effect": "permit", "priority": 50,
         "conditions": [{"identity_kind": "agent"}, {"action": "files.*"}]},
        {"name": "block-exports", "effect": "refuse", "priority": 10,
         "conditions": [{"action": "customers.export"}]},
    ]
}


def agent(action, **kwargs):
    return ActionContext("agent-7", "agent", action, **kwargs)


@pytest.fixture
def gate(gate_from, gate_form, allow_files_toml):
    return gate_from(gate_form, toml=allow_files_toml, document=ALLOW_FILES_DICT)


def test_every_policy_form_decides_the_same(gate):
    permit = gate.evaluate(agent("files.read"))
    assert (permit.kind, permit.is_permit, permit.reason, permit.code, permit.evaluator) == (
        "permit", True, None, None, None)
    assert permit.token_id == permit.permit_token.token_id
    assert permit.signature is None and permit.scope is None

    refuse = gate.evaluate(agent("customers.export"))
    assert (refuse.kind, refuse.is_refuse, refuse.code, refuse.evaluator, refuse.reason) == (
        "refuse", True, "POLICY_DENIED", "policy", "denied by policy 'block-exports'")
    assert refuse.token_id is None and refuse.permit_token is None and refuse.signature is None
    assert repr(refuse) == "Verdict.Refuse(evaluator=policy, reason=denied by policy 'block-exports')"

    default_deny = gate.evaluate(ActionContext("bob", "user", "files.read"))
    assert default_deny.code == "NO_POLICY_MATCH"
    assert default_deny.reason == "no policy permits 'files.read' for principal 'bob'"


@pytest.mark.parametrize("build, prefix", [
    (lambda tmp: Gate("[[policies]]\nname = 1"), "policy parse error: TOML parse error at line 2, column "),
    (lambda tmp: Gate("[[policies]]\nname='a'\neffect='permit'\nconditions=[]\npriorty=1\n"),
     "policy parse error: TOML parse error at line 5, column 9: unknown field `priorty`, expected one of "
     "`name`, `effect`, `conditions`, `description`, `priority`"),
    (lambda tmp: Gate.from_json_string('{"policies": [{"name": "a"}]}'),
     "policy JSON parse error: missing field `effect`"),
    (lambda tmp: Gate.from_json_string("{"), "policy JSON parse error: syntax error: "),
    (lambda tmp: Gate.from_dict({"policies": [], "polices": []}),
     "policy dict parse error: unknown field `polices`, expected `policies` or `policy`"),
    (lambda tmp: Gate.from_dict({1: []}), "policy dict parse error: mapping keys must be str, got int"),
    (lambda tmp: Gate.from_dict({"policies": {1, 2}}), "policy dict parse error: cannot convert a value of type set"),
    (lambda tmp: Gate.from_json_file(str(tmp / "missing.json")),
     "cannot read JSON policy file '{tmp}/missing.json': [Errno 2] No such file or directory"),
    (lambda tmp: (tmp / "latin1.json").write_bytes(b'{"policies": "\xe9"}') and
     Gate.from_json_file(str(tmp / "latin1.json")),
     "cannot read JSON policy file '{tmp}/latin1.json': 'utf-8' codec can't decode byte 0xe9"),
], ids=["toml syntax", "toml schema", "json schema", "json syntax", "dict schema", "dict key", "dict value",
        "missing file", "not utf-8"])
def test_bad_policy_documents_raise_value_error_with_the_fixed_prefix(build, prefix, tmp_path):
    with pytest.raises(ValueError) as raised:
        build(tmp_path)
    assert str(raised.value).startswith(prefix.format(tmp=tmp_path))


def test_deeply_nested_dicts_and_cycles_are_refused_not_recursed():
    nested = []
    for _ in range(10_000):
        nested = [nested]
    cyclic = []
    cyclic.append(cyclic)
    for document in ({"policies": nested}, {"policies": cyclic}):
        with pytest.raises(ValueError, match="^policy dict parse error: nesting deeper than 128 levels"):
            Gate.from_dict(document)


def test_a_bad_document_is_reported_before_a_bad_broadcaster():
    with pytest.raises(ValueError, match="^policy parse error"):
        Gate("nonsense", broadcaster=object())
    with pytest.raises(ValueError) as raised:
        Gate("", broadcaster=object())
    assert str(raised.value) == "broadcaster must be RedisInvalidationBroadcaster or InMemoryInvalidationBroadcaster"


@pytest.mark.parametrize("kwargs, count", [
    ({"enable_drift": False}, 1),
    ({}, 2),
    ({"invariants": [("max_amount", "amount", 1000.0)]}, 3),
    ({"max_session_actions": 5}, 3),
    ({"enable_drift": False, "max_session_actions": 5}, 2),
])
def test_evaluator_count_follows_the_options(kwargs, count):
    assert Gate("", **kwargs).evaluator_count == count


def test_reload_swaps_the_set_and_a_failed_reload_keeps_it(allow_files_toml):
    gate = Gate(allow_files_toml)
    with pytest.raises(ValueError, match="^policy parse error: "):
        gate.reload("[[policies]]\nname = ")
    assert gate.evaluate(agent("files.read")).is_permit
    gate.reload("")  # the kill switch
    assert gate.evaluate(agent("files.read")).code == "NO_POLICY_MATCH"


def test_rate_limits_drift_invariants_and_observe_only_end_to_end():
    gate = Gate("""
        [[policies]]
        name = "search"
        effect = "permit"
        conditions = [{ action = "web.search" }, { rate_limit = { max = 2, window = "1m" } }]
        """, invariants=[("max_results", "results", 50.0)], max_session_actions=100)
    assert [gate.evaluate(agent("web.search")).kind for _ in range(3)] == ["permit", "permit", "refuse"]
    assert gate.evaluate(ActionContext("agent-8", "agent", "web.search")).is_permit  # counted per principal

    too_many = gate.evaluate(ActionContext("agent-9", "agent", "web.search", params={"results": 51}))
    assert (too_many.code, too_many.evaluator) == ("INVARIANT_VIOLATION", "invariants")
    assert too_many.reason == "invariant 'max_results' violated: parameter 'results' must be at most 50"

    context = ActionContext("agent-10", "agent", "web.search", ip="10.0.0.2", origin_ip="10.0.0.1")
    hijacked = gate.evaluate(context)
    assert (hijacked.kind, hijacked.is_invalidate, hijacked.evaluator, hijacked.code) == (
        "invalidate", True, "drift", None)
    scope = hijacked.scope  # exactly what the gate broadcast
    assert (scope.target_kind, scope.target_id, scope.evaluator, scope.reason) == (
        "session", context.session_id, "drift", hijacked.reason)
    assert too_many.scope is None
    assert hijacked.reason == "IP changed mid-session: 10.0.0.1 \u2192 10.0.0.2"
    assert repr(hijacked) == "Verdict.Invalidate(reason=IP changed mid-session: 10.0.0.1 \u2192 10.0.0.2)"

    observing = Gate("", observe_only=True)
    verdict = observing.evaluate(agent("files.delete"))
    assert verdict.kind == "permit" and verdict.signature is None


def test_context_fields_reach_the_decision():
    gate = Gate("""
        [[policies]]
        name = "ops"
        effect = "permit"
        conditions = [{ identity_role = "ops" }, { resource = "/srv/*" }, { param_min = { field = "n", min = 2 } }]
        """, enable_drift=False)
    assert gate.evaluate(ActionContext("a", "user", "x", roles=["dev", "ops"], resource="/srv/a",
                                       params={"n": 2})).is_permit
    assert not gate.evaluate(ActionContext("a", "user", "x", roles=["dev"], resource="/srv/a",
                                           params={"n": 2})).is_permit
    assert not gate.evaluate(ActionContext("a", "user", "x", roles=["ops"], params={"n": 2})).is_permit


@pytest.mark.parametrize("value, holds_for", [
    (True, "param_max = { field = 'v', max = 1 }"),
    (3, "param_min = { field = 'v', min = 3 }"),
    (2.5, "param_max = { field = 'v', max = 2.5 }"),
    ([1, 2], "param_in = { field = 'v', values = ['[1, 2]'] }"),
    ("EUR", "param_in = { field = 'v', values = ['EUR'] }"),
])
def test_with_param_stores_numbers_texts_and_str_of_anything_else(value, holds_for):
    gate = Gate(f"[[policies]]\nname='p'\neffect='permit'\nconditions=[{{ {holds_for} }}]\n", enable_drift=False)
    ctx = ActionContext("a", "user", "x")
    assert not gate.evaluate(ctx).is_permit
    ctx.with_param("v", value)
    assert gate.evaluate(ctx).is_permit


# Every value the engine cannot read, with the argument it is given as and
# the start of the ValueError. A parameter row is tried through the
# constructor's params, through with_param and through the command line.
REJECTED = [
    ("params", float("nan"), "parameter 'amount' must be a finite number, got nan"),
    ("params", float("inf"), "parameter 'amount' must be a finite number, got inf"),
    ("params", float("-inf"), "parameter 'amount' must be a finite number, got -inf"),
    ("params", 10**400, "parameter 'amount' must be a finite number, got inf"),  # what it rounds to
    ("params", -(10**309), "parameter 'amount' must be a finite number, got -inf"),
    ("session_id", "sess-42", "session_id not a UUID: "),
    ("session_id", UUID + "0", "session_id not a UUID: "),
    ("ip", "203.0.113.7, 10.0.0.1", "ip not an IP address: '203.0.113.7, 10.0.0.1'"),
    ("ip", "", "ip not an IP address: ''"),
    ("origin_ip", "10.0.0.256", "origin_ip not an IP address: '10.0.0.256'"),
]


def rejected_ids(row):
    return f"{row[0]}={row[1]!r}"[:40]


@pytest.mark.parametrize("argument, value, prefix", REJECTED, ids=map(rejected_ids, REJECTED))
def test_the_constructor_refuses_what_the_engine_cannot_read(argument, value, prefix):
    given = {"amount": value} if argument == "params" else value
    with pytest.raises(ValueError) as raised:
        ActionContext("agent-7", "agent", "payments.send", **{argument: given})
    assert str(raised.value).startswith(prefix)


@pytest.mark.parametrize("argument, value, prefix", [row for row in REJECTED if row[0] == "params"],
                         ids=[rejected_ids(row) for row in REJECTED if row[0] == "params"])
def test_with_param_refuses_non_finite_numbers_and_keeps_the_old_value(argument, value, prefix):
    gate = Gate("[[policies]]\nname='p'\neffect='permit'\nconditions=[]\n", enable_drift=False,
                invariants=[("max_amount", "amount", 1000.0)])
    ctx = ActionContext("agent-7", "agent", "payments.send", params={"amount": 5000})
    with pytest.raises(ValueError) as raised:
        ctx.with_param("amount", value)
    assert str(raised.value).startswith(prefix)
    assert ctx.params == {"amount": 5000.0}
    assert gate.evaluate(ctx).code == "INVARIANT_VIOLATION"


@pytest.mark.parametrize("argument, value, prefix", REJECTED, ids=map(rejected_ids, REJECTED))
def test_the_command_line_refuses_the_same_as_bad_data(tmp_path, capsys, allow_files_toml, argument, value, prefix):
    request = {"principal_id": "agent-7", "principal_kind": "agent", "action_name": "files.read",
               argument: {"amount": value} if argument == "params" else value}
    (tmp_path / "p.toml").write_text(allow_files_toml)
    (tmp_path / "r.json").write_text(json.dumps(request))  # NaN, Infinity and long integers as JSON literals
    status = cli.main(["evaluate", str(tmp_path / "p.toml"), str(tmp_path / "r.json")])
    captured = capsys.readouterr()
    assert (status, captured.out) == (65, "")
    assert captured.err.startswith("ambrel: request: " + prefix) and captured.err.count("\n") == 1


def test_a_ceiling_holds_against_every_finite_number():
    gate = Gate("[[policies]]\nname='p'\neffect='permit'\nconditions=[]\n", enable_drift=False,
                invariants=[("max_amount", "amount", 1000)])
    for amount in (1e308, 10**308, 1000.5):
        assert gate.evaluate(ActionContext("a", "agent", "pay", params={"amount": amount})).is_refuse
    assert gate.evaluate(ActionContext("a", "agent", "pay", params={"amount": 1000})).is_permit


@pytest.mark.parametrize("kwargs, message", [
    ({"principal_kind": "User"}, "unknown principal kind: User"),
    ({"principal_kind": "robot"}, "unknown principal kind: robot"),
    ({"session_started_at": 10**13}, "session_started_at: 10000000000000 is not a valid unix timestamp"),
    ({"principal_kind": "robot", "session_started_at": 10**13}, "unknown principal kind: robot"),
])
def test_action_context_checks_kind_then_start_time(kwargs, message):
    arguments = {"principal_id": "a", "principal_kind": "user", "action_name": "x", **kwargs}
    with pytest.raises(ValueError) as raised:
        ActionContext(**arguments)
    assert str(raised.value) == message


def test_the_context_shows_what_it_holds():
    geo, device = GeoLocation("FR", latitude=48.8566, longitude=2.3522), DeviceFingerprint("h1", "laptop")
    ctx = ActionContext("agent-7", "agent", "files.read", roles=["reader", "ops"], resource="/srv/a.txt",
                        params={"size": 3}, ip="2001:DB8::1", session_id="{" + UUID.upper() + "}",
                        current_geo=geo, origin_geo=GeoLocation("DE"), origin_ip="10.0.0.7", device=device,
                        session_started_at=1767225600, action_count=4)
    ctx.with_param("currency", "EUR")
    assert (ctx.principal_id, ctx.principal_kind, ctx.action_name, ctx.roles, ctx.resource) == (
        "agent-7", "agent", "files.read", ["reader", "ops"], "/srv/a.txt")
    assert ctx.params == {"currency": "EUR", "size": 3.0}
    assert (ctx.ip, ctx.origin_ip, ctx.session_id) == ("2001:db8::1", "10.0.0.7", UUID)
    assert (repr(ctx.current_geo), ctx.origin_geo.country_code, ctx.device.description) == (
        "GeoLocation(FR, 48.8566,2.3522)", "DE", "laptop")
    assert (ctx.origin_device, ctx.session_started_at, ctx.action_count) == (None, 1767225600, 4)
    assert len(ctx.evaluation_id) == 36 and abs(ctx.timestamp - time.time()) < 5
    assert repr(ctx) == f"ActionContext(principal=agent-7, action=files.read, session={UUID})"
    with pytest.raises(AttributeError):
        ctx.principal_id = "root"
    ctx.roles.append("admin")  # a copy: the context keeps its own
    assert ctx.roles == ["reader", "ops"]


def test_a_bare_context_has_fresh_session_facts():
    one, two = ActionContext("a", "user", "x"), ActionContext("a", "user", "x")
    assert one.session_id != two.session_id and one.evaluation_id != two.evaluation_id
    assert (one.ip, one.origin_ip, one.resource, one.roles, one.params, one.action_count) == (
        None, None, None, [], {}, 0)
    assert abs(one.session_started_at - time.time()) < 5


def test_permit_token_round_trips_through_its_wire_fields():
    verdict = Gate("[[policies]]\nname='p'\neffect='permit'\nconditions=[]\n").evaluate(
        ActionContext("a", "user", "files.read"))
    token = verdict.permit_token
    assert token.expires_at - token.issued_at == 30
    rebuilt = PermitToken(token.token_id, token.evaluation_id, token.issued_at, token.expires_at,
                          token.action_name, signature=b"sig")
    assert rebuilt.canonical_bytes() == token.canonical_bytes()
    assert len(token.canonical_bytes()) == 48 + len("files.read")
    assert repr(token) == f"PermitToken(token_id={token.token_id}, action=files.read, signed=false)"
    assert repr(rebuilt) == f"PermitToken(token_id={token.token_id}, action=files.read, signed=true)"
    assert repr(verdict) == f"Verdict.Permit(token={token.token_id})"


@pytest.mark.parametrize("args, message", [
    (("x", "y", 2**40, 2**40, "a"), "token_id not a UUID: "),
    ((UUID, "y", 2**40, 2**40, "a"), "evaluation_id not a UUID: "),
    ((UUID, UUID, 2**40, 2**40, "a"), "issued_at out of range"),
    ((UUID, UUID, 0, -2**40, "a"), "expires_at out of range"),
])
def test_permit_token_checks_run_in_order(args, message):
    with pytest.raises(ValueError) as raised:
        PermitToken(*args)
    assert str(raised.value).startswith(message)


def test_locations_and_devices_show_their_fields():
    paris = GeoLocation("FR", "IDF", "Paris", 48.8566, 2.3522)
    assert repr(paris) == "GeoLocation(FR/IDF, 48.8566,2.3522)"
    assert repr(GeoLocation("US", latitude=37.77493, longitude=-122.41942)) == "GeoLocation(US, 37.7749,-122.4194)"
    assert repr(GeoLocation("US", city="Boston", latitude=1.0)) == "GeoLocation(US)"
    assert (paris.country_code, paris.region, paris.city, paris.latitude, paris.longitude) == (
        "FR", "IDF", "Paris", 48.8566, 2.3522)
    assert GeoLocation("FR").region is None and GeoLocation("FR").latitude is None
    assert paris.distance_km(GeoLocation("FR", latitude=45.764, longitude=4.8357)) == pytest.approx(391.5, abs=0.1)
    assert paris.distance_km(GeoLocation("FR")) is None
    assert repr(DeviceFingerprint("h1")) == "DeviceFingerprint(hash=h1)"
    assert repr(DeviceFingerprint("h1", "laptop")) == "DeviceFingerprint(hash=h1, description=laptop)"
    assert DeviceFingerprint("h1", "laptop").description == "laptop"


def test_devices_and_locations_feed_drift_detection():
    gate = Gate("[[policies]]\nname='p'\neffect='permit'\nconditions=[]\n", geo_drift_max_km=500.0)
    moved_within_range = ActionContext(
        "a", "user", "x", ip="10.0.0.2", origin_ip="10.0.0.1",
        origin_geo=GeoLocation("FR", latitude=48.8566, longitude=2.3522),
        current_geo=GeoLocation("FR", latitude=45.764, longitude=4.8357))
    assert gate.evaluate(moved_within_range).is_permit
    new_device = ActionContext("a", "user", "x", device=DeviceFingerprint("h2"),
                               origin_device=DeviceFingerprint("h1"))
    assert gate.evaluate(new_device).reason == "device fingerprint changed mid-session"
