"""Per-call cost of the gate from Python, side by side with Cedar and Casbin.

Run from the repository root:  .venv/bin/python bench/python_bench.py
(scripts/bench_python.sh installs the two peers first).

What each row measures
----------------------
Every figure is the median over several repeats of a `timeit` loop, divided
by the loop's call count, in microseconds per call. `timeit` switches the
garbage collector off while it times, for every row alike. Argument objects
(contexts, requests, entity stores, policy handles) are built once, before
timing, and reused, unless the row says otherwise. Every decision row turns
the answer into a Python bool, because that is what a caller branches on.

  empty statement            the timing loop itself, for scale
  floor: gate.evaluator_count
                             the cheapest call into the module: a native
                             property getter on an existing gate
  floor: verdict.is_permit   the same kind of getter on a verdict held
  ActionContext(10 kwargs)   building a context with ten keyword arguments
                             (ids, kind, action, roles, resource, params,
                             ip, session id, session start, action count)
  gate.evaluate              `gate.evaluate(ctx).is_permit`, 20 policies,
                             drift detection on (the default), one reused
                             context
  fresh ActionContext + gate.evaluate
                             per call, a new ActionContext (the ten keyword
                             arguments, then `with_param` for a text
                             parameter: A's currency) and one evaluate
  cedarpy, pre-parsed        `cedarpy.is_authorized(request, PolicySet,
                             Entities).allowed` with the policy set and the
                             entity store parsed once (the fastest use the
                             binding offers)
  cedarpy, text per call     the same with the policy text and the entity
                             list passed on every call, as in the binding's
                             introduction
  casbin, eval() rules       `Enforcer.enforce(...)` on an ABAC model whose
                             policy lines carry their conditions as rules
                             run by `eval(p.sub_rule)`
  casbin, fixed matcher      `Enforcer.enforce(...)` on a model with one
                             matcher over fixed policy columns and a custom
                             Python function for the parameter limits (no
                             per-rule expression text)

The logging rows come last, since importing the `ambrel` package wires the
engine's log events to Python's logging for the rest of the process:

  logging: module alone      gate.evaluate before the package is imported:
                             no sink, nothing is ever built or queued
  logging: package, left alone
                             after `import ambrel`, logging unconfigured
                             (the package's NullHandler only), so the
                             engine is told to build no event at all
  logging: DEBUG to a handler
                             the "ambrel" logger at DEBUG with a handler that
                             formats every record ("%(asctime)s
                             %(levelname)s %(name)s: %(message)s") and
                             discards it: every event of the evaluation is
                             built, queued, made a LogRecord and formatted
  logging: one logger.info to that handler
                             for scale: what logging itself costs per record

Two requests are timed: A is permitted by the 19th of the 20 policies, so
18 are tried and fail first; B matches none of them and is refused by
default. The ratio column is a row's time for A over the gate's.

How the policies were made equivalent
-------------------------------------
The 20 rules are written once below (RULES) in a neutral form; the gate's
policy document, the Cedar policy text and both Casbin policy tables are
generated from it by the translators in this file:

* Order. The gate tries policies by priority and the first whose conditions
  all hold decides; none is a refusal. All refusing rules come before all
  permitting rules (asserted), so "first match decides" gives the same
  answer as Cedar's "any forbid wins, else any permit, else deny". Casbin
  has first-match natively: a `priority` column with the
  `priority(p.eft) || deny` effect.
* Principal kind: a Cedar entity type (`principal is Agent`); a `kind`
  attribute of the Casbin subject. Principal id: `principal ==
  Agent::"id"` in Cedar, so an id rule also names a kind (asserted). Roles:
  Cedar parents (`principal in Role::"billing"`); a list in the Casbin
  subject.
* Action and resource patterns follow the gate's own rule: a trailing `.*`
  or `*` makes the rest a prefix (so "ledger.*" is the prefix "ledger").
  Cedar: `action == Action::"x"` for an exact action, `context.action like
  "ledger*"` for a prefix, `context.resource like "/srv/x/*"` for
  resources. Casbin: `keyMatch` with the prefix followed by `*`, and `*`
  for "any".
* Parameter limits (`param_max`, `param_min`: inclusive, number required,
  missing fails; `param_in`: text required): Cedar context attributes with
  `has` guards (`context.amount <= 2500`, `[...].contains(...)`); Casbin
  rule expressions or a custom function doing the same comparisons. The
  benchmark's numbers are whole, since Cedar compares Longs.
* Check. Before any timing, every engine decides 39 requests covering each
  rule, rules overridden by earlier refusals, parameters at, inside and
  beyond their bounds or missing, near-miss actions, and no match. The
  script asserts that every engine's decision equals that of a small
  reference evaluator of the first-match rule (`reference_decision`), and
  that the deciding rule is the same where an engine names it: the gate's
  refusal reason, the rule Casbin's `enforce_ex` reports, the `@id` among
  Cedar's reasons (Cedar's reasons must also be empty when no rule
  matches, and it must report no evaluation error). Request A must be
  decided by rule 19 and B by none, and the timed decisions are asserted
  again after timing.
"""

from __future__ import annotations

import importlib
import importlib.metadata
import itertools
import json
import logging
import platform
import statistics
import sys
import time
import timeit
from dataclasses import dataclass, field
from typing import Any, Callable

import _ambrel_engine as ambrel

REPEATS = 7
TARGET_SECONDS_PER_REPEAT = 0.1


# ---------------------------------------------------------------------------
# The rules, once.


@dataclass(frozen=True)
class Rule:
    name: str
    effect: str  # "permit" or "refuse"
    kind: str | None = None
    principal_id: str | None = None
    role: str | None = None
    action: str | None = None
    resource: str | None = None
    param_max: tuple[str, int] | None = None
    param_min: tuple[str, int] | None = None
    param_in: tuple[str, tuple[str, ...]] | None = None


RULES: list[Rule] = [
    Rule("block-customer-exports", "refuse", action="customers.export"),
    Rule("no-external-writes", "refuse", kind="external", action="files.write"),
    Rule("quarantined-agent", "refuse", kind="agent", principal_id="agent-quarantined"),
    Rule("no-secrets", "refuse", resource="/srv/secrets/*"),
    Rule("no-huge-payments", "refuse", action="payments.*", param_min=("amount", 100000)),
    Rule("ops-restarts", "permit", role="ops", action="services.restart"),
    Rule("agents-read-shared", "permit", kind="agent", action="files.read", resource="/srv/shared/*"),
    Rule("scheduler-reports", "permit", kind="scheduler", action="reports.*"),
    Rule("users-home-files", "permit", kind="user", action="files.*", resource="/home/*"),
    Rule("billing-small-payments", "permit", role="billing", action="payments.send",
         param_max=("amount", 500), param_in=("currency", ("EUR", "USD"))),
    Rule("treasury-payments", "permit", role="treasury", action="payments.*"),
    Rule("support-tickets", "permit", role="support", action="tickets.*"),
    Rule("service-metrics", "permit", kind="service", action="metrics.write", param_max=("batch", 1000)),
    Rule("agents-web-search", "permit", kind="agent", action="web.search", param_max=("results", 50)),
    Rule("analysts-public-data", "permit", role="analyst", action="datasets.read",
         resource="/data/public/*", param_max=("rows", 10000)),
    Rule("ci-deploys-staging", "permit", kind="service", principal_id="ci-runner", action="deploy.*",
         resource="staging/*"),
    Rule("admins-anything", "permit", kind="user", role="admin"),
    Rule("assistants-calendar", "permit", kind="agent", role="assistant", action="calendar.*",
         param_max=("attendees", 20)),
    Rule("agents-ledger-entries", "permit", kind="agent", role="billing", action="ledger.*",
         resource="/srv/ledger/*", param_min=("amount", 1), param_max=("amount", 2500),
         param_in=("currency", ("EUR", "USD", "GBP"))),
    Rule("readers-docs", "permit", role="reader", action="docs.read", resource="/srv/docs/*"),
]
DECIDING_RULE_A = 19  # 1-based position of the rule that decides request A


@dataclass(frozen=True)
class Request:
    principal_id: str
    kind: str
    action: str
    roles: tuple[str, ...] = ()
    resource: str | None = None
    params: dict[str, Any] = field(default_factory=dict)


REQUEST_A = Request("agent-042", "agent", "ledger.append", ("billing", "reader"), "/srv/ledger/2024/q3.csv",
                    {"amount": 1200, "currency": "EUR"})
REQUEST_B = Request("u-7", "user", "printers.use", ("guest",), "/dev/lp0")

CHECK_REQUESTS: list[Request] = [
    REQUEST_A,
    REQUEST_B,
    Request("u-1", "user", "customers.export", ("admin",)),
    Request("ext-9", "external", "files.write", (), "/srv/shared/in.txt"),
    Request("ext-9", "external", "files.read", (), "/srv/shared/in.txt"),
    Request("agent-quarantined", "agent", "files.read", (), "/srv/shared/a.txt"),
    Request("agent-7", "agent", "files.read", (), "/srv/shared/a.txt"),
    Request("agent-7", "agent", "files.read", (), "/srv/private/a.txt"),
    Request("agent-7", "agent", "files.read-all", (), "/srv/shared/a.txt"),
    Request("u-1", "user", "files.read", ("admin",), "/srv/secrets/key.pem"),
    Request("u-2", "user", "payments.send", ("treasury",), None, {"amount": 200000, "currency": "EUR"}),
    Request("u-2", "user", "payments.send", ("treasury",), None, {"amount": 100000, "currency": "EUR"}),
    Request("u-2", "user", "payments.send", ("treasury",), None, {"amount": 99999, "currency": "EUR"}),
    Request("u-2", "user", "payments.send", ("treasury",), None, {"amount": 150, "currency": "CHF"}),
    Request("svc-b", "service", "payments.send", ("billing",), None, {"amount": 300, "currency": "EUR"}),
    Request("svc-b", "service", "payments.send", ("billing",), None, {"amount": 500, "currency": "USD"}),
    Request("svc-b", "service", "payments.send", ("billing",), None, {"amount": 300, "currency": "GBP"}),
    Request("svc-b", "service", "payments.send", ("billing",), None, {"amount": 600, "currency": "EUR"}),
    Request("svc-b", "service", "payments.send", ("billing",), None, {"currency": "EUR"}),
    Request("cron", "scheduler", "reports.daily"),
    Request("u-3", "user", "files.write", (), "/home/u-3/notes.md"),
    Request("u-4", "user", "services.restart", ("ops",)),
    Request("u-5", "user", "tickets.close", ("support",)),
    Request("u-1", "user", "billing.close-month", ("admin",)),
    Request("metrics", "service", "metrics.write", (), None, {"batch": 200}),
    Request("metrics", "service", "metrics.write", (), None, {"batch": 1000}),
    Request("metrics", "service", "metrics.write", (), None, {"batch": 5000}),
    Request("agent-7", "agent", "web.search", (), None, {"results": 10}),
    Request("agent-7", "agent", "web.search"),
    Request("u-6", "user", "datasets.read", ("analyst",), "/data/public/census.csv", {"rows": 500}),
    Request("ci-runner", "service", "deploy.web", (), "staging/web"),
    Request("ci-runner", "service", "deploy.web", (), "prod/web"),
    Request("agent-8", "agent", "calendar.create", ("assistant",), None, {"attendees": 3}),
    Request("agent-042", "agent", "ledger.append", ("billing",), "/srv/ledger/x", {"amount": 3000, "currency": "EUR"}),
    Request("agent-042", "agent", "ledger.append", ("billing",), "/srv/ledger/x", {"amount": 2500, "currency": "USD"}),
    Request("agent-042", "agent", "ledger.close", ("billing",), "/srv/ledger/x", {"amount": 1, "currency": "GBP"}),
    Request("agent-042", "agent", "ledger.append", ("billing",), "/srv/ledger/x", {"amount": 0, "currency": "EUR"}),
    Request("agent-042", "agent", "ledger.append", ("billing",), "/srv/ledger/x", {"amount": 10}),
    Request("agent-9", "agent", "docs.read", ("reader",), "/srv/docs/guide.md"),
]


def split_pattern(pattern: str) -> tuple[bool, str]:
    """(is_prefix, text) under the gate's pattern rule."""
    if pattern.endswith(".*"):
        return True, pattern[:-2]
    if pattern.endswith("*"):
        return True, pattern[:-1]
    return False, pattern


def pattern_matches(pattern: str, value: str) -> bool:
    prefix, text = split_pattern(pattern)
    return value.startswith(text) if prefix else value == text


def is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def reference_decision(request: Request) -> tuple[bool, int | None]:
    """(permitted, 1-based deciding rule or None): the first-match rule in plain Python."""
    for position, rule in enumerate(RULES, start=1):
        p = request.params
        holds = (
            (rule.kind is None or rule.kind == request.kind)
            and (rule.principal_id is None or rule.principal_id == request.principal_id)
            and (rule.role is None or rule.role in request.roles)
            and (rule.action is None or pattern_matches(rule.action, request.action))
            and (rule.resource is None
                 or (request.resource is not None and pattern_matches(rule.resource, request.resource)))
            and (rule.param_max is None
                 or (is_number(p.get(rule.param_max[0])) and p[rule.param_max[0]] <= rule.param_max[1]))
            and (rule.param_min is None
                 or (is_number(p.get(rule.param_min[0])) and p[rule.param_min[0]] >= rule.param_min[1]))
            and (rule.param_in is None
                 or (isinstance(p.get(rule.param_in[0]), str) and p[rule.param_in[0]] in rule.param_in[1]))
        )
        if holds:
            return rule.effect == "permit", position
    return False, None


# ---------------------------------------------------------------------------
# The gate.


def gate_document() -> dict:
    policies = []
    for position, rule in enumerate(RULES, start=1):
        conditions: list[dict] = []
        if rule.kind is not None:
            conditions.append({"identity_kind": rule.kind})
        if rule.principal_id is not None:
            conditions.append({"identity_id": rule.principal_id})
        if rule.role is not None:
            conditions.append({"identity_role": rule.role})
        if rule.action is not None:
            conditions.append({"action": rule.action})
        if rule.resource is not None:
            conditions.append({"resource": rule.resource})
        if rule.param_min is not None:
            conditions.append({"param_min": {"field": rule.param_min[0], "min": rule.param_min[1]}})
        if rule.param_max is not None:
            conditions.append({"param_max": {"field": rule.param_max[0], "max": rule.param_max[1]}})
        if rule.param_in is not None:
            conditions.append({"param_in": {"field": rule.param_in[0], "values": list(rule.param_in[1])}})
        policies.append({"name": rule.name, "effect": rule.effect, "priority": 10 * position,
                         "conditions": conditions})
    return {"policies": policies}


SESSION_ID = "0b5f3c9e-8a51-4c8e-9a53-3f1d2c7a9e10"
SESSION_STARTED_AT = int(time.time()) - 120


def gate_context(request: Request) -> ambrel.ActionContext:
    numbers = {k: float(v) for k, v in request.params.items() if is_number(v)}
    ctx = ambrel.ActionContext(
        principal_id=request.principal_id, principal_kind=request.kind, action_name=request.action,
        roles=list(request.roles), resource=request.resource, params=numbers, ip="10.20.30.40",
        session_id=SESSION_ID, session_started_at=SESSION_STARTED_AT, action_count=3)
    for key, value in request.params.items():
        if isinstance(value, str):
            ctx.with_param(key, value)
    return ctx


def context_statement(request: Request) -> str:
    """Source text that builds the request's context with ten keyword arguments (numeric parameters only)."""
    key = "a" if request is REQUEST_A else "b"
    return (f"AC(principal_id={request.principal_id!r}, principal_kind={request.kind!r}, "
            f"action_name={request.action!r}, roles=roles_{key}, resource={request.resource!r}, "
            f"params=params_{key}, ip='10.20.30.40', session_id=sid, session_started_at=started, action_count=3)")


def fresh_context_statements(request: Request) -> str:
    """Statements that build the request's full context as `c`: the constructor, then any text parameter."""
    texts = "".join(f"; c.with_param({k!r}, {v!r})" for k, v in request.params.items() if isinstance(v, str))
    return "c = " + context_statement(request) + texts


# ---------------------------------------------------------------------------
# Cedar.

CEDAR_TYPES = {"user": "User", "agent": "Agent", "service": "Service", "scheduler": "Scheduler",
               "external": "External"}


def cedar_string(text: str) -> str:
    assert '"' not in text and "\\" not in text and "*" not in text, text
    return '"' + text + '"'


def cedar_policies() -> str:
    first_permit = next(i for i, r in enumerate(RULES) if r.effect == "permit")
    assert all(r.effect == "permit" for r in RULES[first_permit:]), "refusals must precede permits"
    out = []
    for rule in RULES:
        principal = "principal"
        if rule.principal_id is not None:
            assert rule.kind is not None, "an id rule must name the kind"
            principal = f"principal == {CEDAR_TYPES[rule.kind]}::{cedar_string(rule.principal_id)}"
        elif rule.kind is not None:
            principal = f"principal is {CEDAR_TYPES[rule.kind]}"
        action = "action"
        conditions = []
        if rule.role is not None:
            conditions.append(f"principal in Role::{cedar_string(rule.role)}")
        if rule.action is not None:
            prefix, text = split_pattern(rule.action)
            if prefix:
                assert '"' not in text and "*" not in text and "\\" not in text, text
                conditions.append(f'context.action like "{text}*"')
            else:
                action = f"action == Action::{cedar_string(text)}"
        if rule.resource is not None:
            prefix, text = split_pattern(rule.resource)
            test = f"like {cedar_string(text)[:-1]}*\"" if prefix else f"== {cedar_string(text)}"
            conditions.append(f"context has resource && context.resource {test}")
        if rule.param_min is not None:
            name, bound = rule.param_min
            conditions.append(f"context has {name} && context.{name} >= {int(bound)}")
        if rule.param_max is not None:
            name, bound = rule.param_max
            conditions.append(f"context has {name} && context.{name} <= {int(bound)}")
        if rule.param_in is not None:
            name, values = rule.param_in
            listed = ", ".join(cedar_string(v) for v in values)
            conditions.append(f"context has {name} && [{listed}].contains(context.{name})")
        effect = "permit" if rule.effect == "permit" else "forbid"
        when = f"\nwhen {{ {' && '.join(conditions)} }}" if conditions else ""
        out.append(f'@id("{rule.name}")\n{effect}({principal}, {action}, resource){when};')
    return "\n".join(out)


def cedar_request(request: Request) -> tuple[dict, list[dict]]:
    context: dict[str, Any] = {"action": request.action}
    if request.resource is not None:
        context["resource"] = request.resource
    for key, value in request.params.items():
        if is_number(value):
            assert float(value).is_integer(), "Cedar compares whole numbers"
            context[key] = int(value)
        else:
            context[key] = value
    principal = {"type": CEDAR_TYPES[request.kind], "id": request.principal_id}
    entities = [{"uid": principal, "attrs": {}, "parents": [{"type": "Role", "id": r} for r in request.roles]}]
    body = {
        "principal": principal,
        "action": {"type": "Action", "id": request.action},
        "resource": {"type": "Resource", "id": request.resource or "-"},
        "context": context,
    }
    return body, entities


# ---------------------------------------------------------------------------
# Casbin.

CASBIN_EVAL_MODEL = """
[request_definition]
r = sub, act, res, prm

[policy_definition]
p = priority, sub_rule, act, res, eft

[policy_effect]
e = priority(p.eft) || deny

[matchers]
m = eval(p.sub_rule) && keyMatch(r.act, p.act) && keyMatch(r.res, p.res)
"""

CASBIN_FIXED_MODEL = """
[request_definition]
r = sub, act, res, prm

[policy_definition]
p = priority, kind, role, pid, act, res, maxf, maxv, minf, minv, inf, inv, eft

[policy_effect]
e = priority(p.eft) || deny

[matchers]
m = (p.kind == '*' || r.sub.kind == p.kind) && (p.role == '*' || p.role in r.sub.roles) \
&& (p.pid == '*' || r.sub.id == p.pid) && keyMatch(r.act, p.act) && keyMatch(r.res, p.res) \
&& paramsOk(r.prm, p.maxf, p.maxv, p.minf, p.minv, p.inf, p.inv)
"""


def casbin_key(pattern: str | None) -> str:
    if pattern is None:
        return "*"
    prefix, text = split_pattern(pattern)
    assert "*" not in text and "," not in text
    return text + "*" if prefix else text


def casbin_effect(rule: Rule) -> str:
    return "allow" if rule.effect == "permit" else "deny"


def casbin_eval_lines() -> str:
    lines = []
    for position, rule in enumerate(RULES, start=1):
        terms = []
        if rule.kind is not None:
            terms.append(f"r.sub.kind == '{rule.kind}'")
        if rule.principal_id is not None:
            terms.append(f"r.sub.id == '{rule.principal_id}'")
        if rule.role is not None:
            terms.append(f"'{rule.role}' in r.sub.roles")
        if rule.param_min is not None:
            name, bound = rule.param_min
            terms.append(f"'{name}' in r.prm && r.prm['{name}'] >= {bound}")
        if rule.param_max is not None:
            name, bound = rule.param_max
            terms.append(f"'{name}' in r.prm && r.prm['{name}'] <= {bound}")
        if rule.param_in is not None:
            name, values = rule.param_in
            listed = "[" + ", ".join(f"'{v}'" for v in values) + "]"
            terms.append(f"'{name}' in r.prm && r.prm['{name}'] in {listed}")
        sub_rule = " && ".join(terms) if terms else "True"
        lines.append(f"p, {10 * position}, {sub_rule}, {casbin_key(rule.action)}, {casbin_key(rule.resource)}, "
                     f"{casbin_effect(rule)}")
    return "\n".join(lines)


def casbin_fixed_lines() -> str:
    lines = []
    for position, rule in enumerate(RULES, start=1):
        maxf, maxv = rule.param_max or ("-", 0)
        minf, minv = rule.param_min or ("-", 0)
        inf, inv = (rule.param_in[0], "|".join(rule.param_in[1])) if rule.param_in else ("-", "-")
        cols = [str(10 * position), rule.kind or "*", rule.role or "*", rule.principal_id or "*",
                casbin_key(rule.action), casbin_key(rule.resource), maxf, str(maxv), minf, str(minv), inf, inv,
                casbin_effect(rule)]
        lines.append("p, " + ", ".join(cols))
    return "\n".join(lines)


def casbin_params_ok(prm, maxf, maxv, minf, minv, inf, inv) -> bool:
    if maxf != "-":
        value = prm.get(maxf)
        if not is_number(value) or not value <= float(maxv):
            return False
    if minf != "-":
        value = prm.get(minf)
        if not is_number(value) or not value >= float(minv):
            return False
    if inf != "-":
        value = prm.get(inf)
        if not isinstance(value, str) or value not in inv.split("|"):
            return False
    return True


def casbin_args(request: Request) -> tuple:
    subject = {"id": request.principal_id, "kind": request.kind, "roles": list(request.roles)}
    return subject, request.action, request.resource or "", dict(request.params)


def casbin_enforcer(model_text: str, lines: str):
    import casbin
    from casbin.persist.adapters.string_adapter import StringAdapter

    model = casbin.Enforcer.new_model(text=model_text)
    enforcer = casbin.Enforcer(model, StringAdapter(lines))
    return enforcer


# ---------------------------------------------------------------------------
# Timing.


def per_call_us(stmt: str, namespace: dict) -> float:
    timer = timeit.Timer(stmt, globals=namespace)
    number, elapsed = timer.autorange()
    number = max(1, int(number * TARGET_SECONDS_PER_REPEAT / max(elapsed, 1e-9)))
    runs = timer.repeat(repeat=REPEATS, number=number)
    return statistics.median(runs) / number * 1e6


def change(row: float, base: float) -> str:
    """How much longer a call takes than the base call, in %."""
    return f"{(row / base - 1) * 100:+.1f} %"


class FormatAndDiscard(logging.Handler):
    """A handler that does a handler's work but writes nothing."""

    def __init__(self) -> None:
        super().__init__()
        self.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
        self.records = 0

    def emit(self, record: logging.LogRecord) -> None:
        self.format(record)
        self.records += 1


def logging_rows(ns: dict) -> list[tuple[str, float, float | None]]:
    """gate.evaluate for A and B with the engine's logging not wired, wired
    but off, and on at DEBUG; also prints how many events one call logs."""
    stmt_a, stmt_b = "gate.evaluate(ctx_a).is_permit", "gate.evaluate(ctx_b).is_permit"
    rows = [("logging: module alone", per_call_us(stmt_a, ns), per_call_us(stmt_b, ns))]
    package = importlib.import_module("ambrel")
    package.refresh_log_levels()
    rows.append(("logging: package, left alone", per_call_us(stmt_a, ns), per_call_us(stmt_b, ns)))
    logger, handler = logging.getLogger("ambrel"), FormatAndDiscard()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    package.refresh_log_levels()
    try:
        counts = []
        for stmt in (stmt_a, stmt_b):
            before = handler.records
            eval(stmt, ns)
            counts.append(handler.records - before)
        rows.append(("logging: DEBUG to a handler", per_call_us(stmt_a, ns), per_call_us(stmt_b, ns)))
        ns["gate_logger"] = logging.getLogger("ambrel.core.gate")
        rows.append(("logging: one logger.info to that handler",
                     per_call_us("gate_logger.info('running evaluator', extra={'evaluator': 'policy'})", ns), None))
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        package.refresh_log_levels()
    print(f"at DEBUG one evaluation logs {counts[0]} records for A, {counts[1]} for B; "
          f"{package.dropped_log_events()} events dropped")
    return rows


def signature_rows(ns: dict) -> tuple[list[tuple[str, float, float | None]], list[str]]:
    """Signed and audited decisions next to one ML-DSA-65 + Ed25519 signature
    by the `cryptography` package (its own bundled libcrypto) of a message of
    the same size: the anchor, since the gap left between the two is the
    libcrypto's. Returns the rows and the lines that print their ratios."""
    try:
        from cryptography.hazmat.backends.openssl.backend import backend
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
    except ImportError:
        print("cryptography with ML-DSA is not installed: the signature rows are skipped "
              "(scripts/bench_python.sh installs it)")
        return [], []
    gate_keys, audit_keys = ambrel.AmbrelKeyPair.generate(), ambrel.AmbrelKeyPair.generate()
    signer = ambrel.PqTokenSigner.from_keypair_hybrid(gate_keys)
    chain = ambrel.SignedAuditChain(audit_keys)
    document = gate_document()
    signed_gate = ambrel.Gate.from_dict(document, token_signer=signer)
    audited_gate = ambrel.Gate.from_dict(document, audit_chain=chain)
    # ML-DSA signing repeats a round until its output passes a check, a
    # message-dependent number of times: the signer row cycles through many
    # tokens to time the average, as the gate (a new token per call), the
    # chain (a new nonce per entry) and cryptography (hedged) do anyway.
    tokens = [signed_gate.evaluate(ns["ctx_a"]).permit_token for _ in range(256)]
    token = tokens[0]
    assert token is not None and signed_gate.evaluate(ns["ctx_a"]).signature
    # The sizes our signatures cover: a token's canonical bytes (48 + the
    # action name) and an audit entry's JSON, nonce and time stamp.
    token_size = 48 + len(token.action_name.encode())
    audited_gate.evaluate(ns["ctx_a"])
    entry = json.loads(chain.export_jsonl().splitlines()[-1])
    payload = entry["signed_payload"]
    audit_size = len(payload["data"]) + len(payload["nonce"]) + len(payload["signed_at"]) + len("+00:00") - 1
    ml_dsa, ed25519 = MLDSA65PrivateKey.generate(), Ed25519PrivateKey.generate()
    ns.update(signed_gate=signed_gate, audited_gate=audited_gate, signer=signer, tokens=itertools.cycle(tokens),
              chain=chain,
              ml_dsa=ml_dsa, ed25519=ed25519, token_message=bytes(token_size), audit_message=bytes(audit_size))
    raw_token = "ml_dsa.sign(token_message); ed25519.sign(token_message)"
    raw_audit = "ml_dsa.sign(audit_message); ed25519.sign(audit_message)"
    rows = [
        ("signed: PqTokenSigner.sign (hybrid)", per_call_us("signer.sign(next(tokens))", ns), None),
        (f"cryptography: ML-DSA-65 + Ed25519, {token_size} B", per_call_us(raw_token, ns), None),
        ("signed: gate.evaluate + token_signer", per_call_us("signed_gate.evaluate(ctx_a).is_permit", ns), None),
        # The chain grows by one entry per call; pruning it keeps memory flat.
        ("audited: gate.evaluate + audit_chain",
         per_call_us("audited_gate.evaluate(ctx_a).is_permit; chain.prune_before(chain.length)", ns),
         per_call_us("audited_gate.evaluate(ctx_b).is_permit; chain.prune_before(chain.length)", ns)),
        (f"cryptography: ML-DSA-65 + Ed25519, {audit_size} B", per_call_us(raw_audit, ns), None),
    ]
    (_, sign, _), (_, raw_t, _), (_, signed, _), (_, audited, _), (_, raw_a, _) = rows
    plain = per_call_us("gate.evaluate(ctx_a).is_permit", ns)
    lines = [
        f"signatures: cryptography {version_of('cryptography')} with {backend.openssl_version_text()}",
        f"  PqTokenSigner.sign / cryptography's signature of {token_size} B: {sign / raw_t:.2f}x",
        f"  signed decision / (gate.evaluate + that signature): {signed / (plain + raw_t):.2f}x",
        f"  audited decision / (gate.evaluate + cryptography's signature of {audit_size} B): "
        f"{audited / (plain + raw_a):.2f}x",
        f"  a signed decision costs {signed / plain:.0f}x an unsigned one, an audited one {audited / plain:.0f}x",
    ]
    return rows, lines


def version_of(dist: str) -> str:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def optional_module(name: str) -> Any:
    try:
        return importlib.import_module(name)
    except ImportError:
        print(f"{name} is not installed: its rows are skipped (scripts/bench_python.sh installs it)")
        return None


def main() -> int:
    started = time.perf_counter()
    cedarpy = optional_module("cedarpy")
    casbin = optional_module("casbin")

    # Reference answers, and the shape of the two timed requests.
    expected = [reference_decision(r) for r in CHECK_REQUESTS]
    assert expected[0] == (True, DECIDING_RULE_A), expected[0]
    assert expected[1] == (False, None), expected[1]
    assert DECIDING_RULE_A >= len(RULES) - 2
    assert {pos for _, pos in expected if pos is not None} == set(range(1, len(RULES) + 1)), \
        "every rule decides at least one checked request"

    gate = ambrel.Gate.from_dict(gate_document())
    engines: dict[str, Callable[[Request], bool]] = {}
    engines["gate"] = lambda r: gate.evaluate(gate_context(r)).is_permit
    cedar_text = ""
    if cedarpy is not None:
        cedar_text = cedar_policies()
        cedar_set = cedarpy.PolicySet.from_str(cedar_text)

        def cedar_decide(r: Request) -> bool:
            body, entities = cedar_request(r)
            handle = cedarpy.Entities.from_json_str(json.dumps(entities))
            fast = cedarpy.is_authorized(body, cedar_set, handle)
            slow = cedarpy.is_authorized(body, cedar_text, entities)
            assert not fast.diagnostics.errors, fast.diagnostics.errors
            assert fast.allowed == slow.allowed
            matched = set(fast.diagnostics.id_annotations_by_reason.values())
            position = reference_decision(r)[1]
            if position is None:
                assert not matched, (r, matched)
            else:
                assert RULES[position - 1].name in matched, (r, matched)
            return fast.allowed

        engines["cedarpy"] = cedar_decide
    if casbin is not None:
        casbin_eval = casbin_enforcer(CASBIN_EVAL_MODEL, casbin_eval_lines())
        casbin_fixed = casbin_enforcer(CASBIN_FIXED_MODEL, casbin_fixed_lines())
        casbin_fixed.add_function("paramsOk", casbin_params_ok)

        def casbin_decide(r: Request) -> bool:
            by_eval, rule_eval = casbin_eval.enforce_ex(*casbin_args(r))
            by_fixed, rule_fixed = casbin_fixed.enforce_ex(*casbin_args(r))
            assert by_eval == by_fixed
            want = reference_decision(r)[1]
            got = [int(rule_eval[0]) // 10 if rule_eval else None, int(rule_fixed[0]) // 10 if rule_fixed else None]
            assert got == [want, want], (r, got, want)
            return by_eval

        engines["casbin"] = casbin_decide

    for request, (permit, position) in zip(CHECK_REQUESTS, expected):
        for name, decide in engines.items():
            got = decide(request)
            assert got == permit, f"{name} decided {got} for {request}, the first-match rule gives {permit} " \
                                  f"(rule {position})"
    for request, (permit, position) in zip(CHECK_REQUESTS, expected):
        if not permit and position is not None:
            reason = gate.evaluate(gate_context(request)).reason or ""
            assert RULES[position - 1].name in reason, (request, reason)
    print(f"equivalence: {len(CHECK_REQUESTS)} requests x {len(engines)} engines agree with the first-match "
          f"reference ({sum(p for p, _ in expected)} permitted, {sum(not p for p, _ in expected)} refused)")

    # Timed objects, built once.
    ctx_a, ctx_b = gate_context(REQUEST_A), gate_context(REQUEST_B)
    verdict = gate.evaluate(ctx_a)
    ns: dict = {"gate": gate, "ctx_a": ctx_a, "ctx_b": ctx_b, "verdict": verdict, "AC": ambrel.ActionContext,
                "sid": SESSION_ID, "started": SESSION_STARTED_AT}
    for key, request in (("a", REQUEST_A), ("b", REQUEST_B)):
        ns[f"roles_{key}"] = list(request.roles)
        ns[f"params_{key}"] = {k: float(v) for k, v in request.params.items() if is_number(v)}
    build_a, build_b = context_statement(REQUEST_A), context_statement(REQUEST_B)
    rows: list[tuple[str, float, float | None]] = []  # name, A, B

    def row(name: str, stmt_a: str, stmt_b: str | None = None) -> None:
        rows.append((name, per_call_us(stmt_a, ns), per_call_us(stmt_b, ns) if stmt_b else None))

    row("empty statement (timing loop)", "pass")
    row("floor: gate.evaluator_count", "gate.evaluator_count")
    row("floor: verdict.is_permit", "verdict.is_permit")
    row("ActionContext(10 kwargs)", build_a)
    row("gate.evaluate (20 policies, drift on)", "gate.evaluate(ctx_a).is_permit", "gate.evaluate(ctx_b).is_permit")
    ours = rows[-1][1]
    fresh_a, fresh_b = fresh_context_statements(REQUEST_A), fresh_context_statements(REQUEST_B)
    row("fresh ActionContext + gate.evaluate", fresh_a + "; gate.evaluate(c).is_permit",
        fresh_b + "; gate.evaluate(c).is_permit")
    exec(fresh_a, ns)
    assert gate.evaluate(ns["c"]).is_permit
    exec(fresh_b, ns)
    assert not gate.evaluate(ns["c"]).is_permit
    assert gate.evaluate(ctx_a).is_permit and not gate.evaluate(ctx_b).is_permit

    if cedarpy is not None:
        for key, request in (("a", REQUEST_A), ("b", REQUEST_B)):
            body, entities = cedar_request(request)
            ns[f"cedar_req_{key}"] = body
            ns[f"cedar_ents_{key}"] = entities
            ns[f"cedar_handle_{key}"] = cedarpy.Entities.from_json_str(json.dumps(entities))
        ns.update(cedarpy=cedarpy, cedar_set=cedar_set, cedar_text=cedar_text)
        row("cedarpy, pre-parsed policies+entities",
            "cedarpy.is_authorized(cedar_req_a, cedar_set, cedar_handle_a).allowed",
            "cedarpy.is_authorized(cedar_req_b, cedar_set, cedar_handle_b).allowed")
        row("cedarpy, policy text + entity list per call",
            "cedarpy.is_authorized(cedar_req_a, cedar_text, cedar_ents_a).allowed",
            "cedarpy.is_authorized(cedar_req_b, cedar_text, cedar_ents_b).allowed")
        assert cedarpy.is_authorized(ns["cedar_req_a"], cedar_set, ns["cedar_handle_a"]).allowed
        assert not cedarpy.is_authorized(ns["cedar_req_b"], cedar_set, ns["cedar_handle_b"]).allowed
    if casbin is not None:
        ns.update(casbin_eval=casbin_eval, casbin_fixed=casbin_fixed,
                  args_a=casbin_args(REQUEST_A), args_b=casbin_args(REQUEST_B))
        row("casbin, eval() rules", "casbin_eval.enforce(*args_a)", "casbin_eval.enforce(*args_b)")
        row("casbin, fixed matcher + custom function", "casbin_fixed.enforce(*args_a)",
            "casbin_fixed.enforce(*args_b)")
        assert casbin_eval.enforce(*ns["args_a"]) and not casbin_eval.enforce(*ns["args_b"])
        assert casbin_fixed.enforce(*ns["args_a"]) and not casbin_fixed.enforce(*ns["args_b"])

    signing, signature_lines = signature_rows(ns)
    rows.extend(signing)
    logged = logging_rows(ns)
    rows.extend(logged)

    print()
    print(f"Python {platform.python_version()} ({platform.python_implementation()}) on {platform.machine()}, "
          f"{platform.system()} {platform.release()}")
    print(f"ambrel-engine {version_of('ambrel-engine')}, cedarpy {version_of('cedarpy')}, "
          f"casbin {version_of('casbin')} (simpleeval {version_of('simpleeval')})")
    print(f"median of {REPEATS} repeats, microseconds per call; A = permitted by rule {DECIDING_RULE_A} of "
          f"{len(RULES)}, B = no rule matches")
    print()
    width = max(len(name) for name, _, _ in rows)
    print(f"{'':{width}}  {'A µs':>9}  {'B µs':>9}  {'A / gate.evaluate':>17}")
    for name, a, b in rows:
        b_text = f"{b:9.3f}" if b is not None else f"{'':9}"
        ratio = a / ours
        ratio_text = f"{ratio:16.1f}x" if ratio >= 10 else f"{ratio:16.2f}x"
        print(f"{name:{width}}  {a:9.3f}  {b_text}  {ratio_text}")
    print()
    (_, alone_a, alone_b), (_, off_a, off_b), (_, debug_a, debug_b) = logged[:3]
    for line in signature_lines:
        print(line)
    if signature_lines:
        print()
    print(f"logging, against the module alone: package imported and logging left alone A {change(off_a, alone_a)}, "
          f"B {change(off_b, alone_b)}; DEBUG to a handler A {debug_a / alone_a:.0f}x, B {debug_b / alone_b:.0f}x")
    print()
    targets = [("gate.evaluate <= 3 µs", ours <= 3.0),
               ("ActionContext(10 kwargs) <= 3 µs", rows[3][1] <= 3.0)]
    for name, a, _ in rows:
        if name.startswith(("cedarpy", "casbin")):
            targets.append((f"{name} >= 20x gate.evaluate", a / ours >= 20.0))
    for text, met in targets:
        print(f"  {'met' if met else 'MISSED'}: {text}")
    print(f"\n(ran in {time.perf_counter() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
