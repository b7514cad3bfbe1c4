"""Policy test cases, run by `ambrel test POLICY_FILE CASES_FILE...`.

A cases file is TOML (an array of tables `[[case]]`) or JSON (an object
whose "case" member is the list of cases, or the list itself). A case:

    name     text, required
    request  the request object of `ambrel evaluate`, required
    expect   "permit", "refuse" or "invalidate", required
    code     the refusal code expected ("NO_POLICY_MATCH", ...), optional
    policy   the deciding policy expected (Verdict.policy), optional
    at       when: RFC 3339 text, Unix seconds or a TOML date-time, optional
    before   a list of earlier requests, evaluated first, optional

Each case runs on a gate of its own, so nothing carries over from one case
to the next. Its earlier requests and its request are all made at `at`
(default: now): the earlier ones are evaluated, so they count in rate
limits, then the case's request is explained (Gate.explain), which decides
as evaluate would without recording anything. The runner keeps the case's
sessions as a caller would: a request without a session_id belongs to the
case's one session; one without session_started_at starts its session at
`at`; one without action_count counts the earlier requests of its session.
"""

from __future__ import annotations

import dataclasses
import datetime
import json
import time
import tomllib
import uuid
from collections.abc import Callable, Mapping, Sequence
from typing import Any
from xml.etree import ElementTree

from _ambrel_engine import ActionContext, Explanation, Gate, _test_gate

_CASE_KEYS = ("name", "request", "expect", "code", "policy", "at", "before")
_EXPECTATIONS = ("permit", "refuse", "invalidate")


class CaseFileError(ValueError):
    """A cases file that cannot be read as cases (its message names the file)."""


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    request: dict[str, Any]
    expect: str
    code: str | None = None
    policy: str | None = None
    at: datetime.datetime | float | None = None
    before: tuple[dict[str, Any], ...] = ()


@dataclasses.dataclass(frozen=True)
class Outcome:
    """One case's run: passed, what was expected and found, and the trace."""

    case: Case
    passed: bool
    expected: str
    actual: str
    explanation: Explanation | None
    seconds: float
    error: str | None = None  # a request that is no request

    def report(self) -> str:
        if self.passed:
            return f"PASS {self.case.name}"
        lines = [f"FAIL {self.case.name}", f"  expected: {self.expected}", f"  actual:   {self.actual}"]
        if self.error is not None:
            lines.append(f"  error:    {self.error}")
        if self.explanation is not None:
            lines += ["  trace:"] + ["    " + line for line in str(self.explanation).splitlines()]
        return "\n".join(lines)


# ---------------------------------------------------------------- reading

def _when(value: object, where: str) -> datetime.datetime | float:
    if isinstance(value, bool):
        raise CaseFileError(f"{where}: at must be RFC 3339 text or Unix seconds")
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, str):
        try:
            value = datetime.datetime.fromisoformat(value.replace("z", "Z"))
        except ValueError:
            raise CaseFileError(f"{where}: at {value!r} is not an RFC 3339 time") from None
    if isinstance(value, datetime.datetime):
        if value.utcoffset() is None:
            raise CaseFileError(f"{where}: at has no time zone offset (end it in Z or +HH:MM)")
        return value
    raise CaseFileError(f"{where}: at must be RFC 3339 text or Unix seconds")


def _request(value: object, where: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise CaseFileError(f"{where} must be a table (an object) of request keys")
    return dict(value)


def _case(value: object, where: str) -> Case:
    if not isinstance(value, dict):
        raise CaseFileError(f"{where} must be a table (an object)")
    unknown = [key for key in value if key not in _CASE_KEYS]
    if unknown:
        raise CaseFileError(f"{where}: unknown key {unknown[0]!r}; accepted: {', '.join(_CASE_KEYS)}")
    for key in ("name", "request", "expect"):
        if key not in value:
            raise CaseFileError(f"{where}: missing key {key!r}")
    name = value["name"]
    if not isinstance(name, str):
        raise CaseFileError(f"{where}: name must be text")
    where = f"{where} ({name!r})"
    if value["expect"] not in _EXPECTATIONS:
        raise CaseFileError(f"{where}: expect must be one of {', '.join(_EXPECTATIONS)}, "
                            f"not {value['expect']!r}")
    for key in ("code", "policy"):
        if key in value and not isinstance(value[key], str):
            raise CaseFileError(f"{where}: {key} must be text")
    before = value.get("before", [])
    if not isinstance(before, list):
        raise CaseFileError(f"{where}: before must be a list of requests")
    return Case(name=name, request=_request(value["request"], f"{where}: request"), expect=value["expect"],
                code=value.get("code"), policy=value.get("policy"),
                at=_when(value["at"], where) if "at" in value else None,
                before=tuple(_request(item, f"{where}: before[{i}]") for i, item in enumerate(before)))


def read_cases(path: str, text: str) -> list[Case]:
    """The cases of a file: JSON when its name ends in .json, or when it does
    not end in .toml and its text starts with "{" (no TOML document does);
    TOML otherwise. CaseFileError when it holds no cases."""
    name = path.lower()
    try:
        if name.endswith(".json") or (not name.endswith(".toml") and text.lstrip().startswith("{")):
            document: Any = json.loads(text)
        else:
            document = tomllib.loads(text)
    except (ValueError, tomllib.TOMLDecodeError) as error:
        raise CaseFileError(f"{path}: {error}") from None
    if isinstance(document, dict):
        unknown = [key for key in document if key != "case"]
        if unknown:
            raise CaseFileError(f"{path}: unknown top-level key {unknown[0]!r}; cases go under 'case'")
        document = document.get("case", [])
    if not isinstance(document, list) or not document:
        raise CaseFileError(f"{path}: no cases (write them as [[case]] tables)")
    return [_case(item, f"{path}: case {index + 1}") for index, item in enumerate(document)]


# ---------------------------------------------------------------- running

def _with_session(request: dict[str, Any], case: Case, session: str,
                  counts: dict[str, int]) -> dict[str, Any]:
    """The request as a session keeper would complete it (see the module's
    docstring)."""
    request = dict(request)
    request.setdefault("session_id", session)
    if case.at is not None:
        at = case.at.timestamp() if isinstance(case.at, datetime.datetime) else case.at
        request.setdefault("session_started_at", int(at // 1))
    key = str(request["session_id"])
    request.setdefault("action_count", counts.get(key, 0))
    counts[key] = counts.get(key, 0) + 1
    return request


def _found(verdict_kind: str, code: str | None, policy: str | None) -> str:
    found = verdict_kind
    if code is not None:
        found += f" {code}"
    return found + (f" by policy {policy!r}" if policy is not None else "")


def run_case(case: Case, make_gate: Callable[[Case], Gate],
             make_context: Callable[[object], ActionContext]) -> Outcome:
    """Runs one case on a fresh gate. make_context turns a request into an
    ActionContext and raises ValueError for one that is no request."""
    started = time.perf_counter()
    expected = _found(case.expect, case.code, case.policy)
    gate = make_gate(case)
    session, counts = str(uuid.uuid4()), {}
    try:
        for earlier in case.before:
            gate.evaluate(make_context(_with_session(earlier, case, session, counts)))
        context = make_context(_with_session(case.request, case, session, counts))
    except ValueError as error:
        return Outcome(case, False, expected, "no verdict", None, time.perf_counter() - started, str(error))
    explanation = gate.explain(context, at=case.at)
    verdict = explanation.verdict
    passed = (verdict.kind == case.expect and case.code in (None, verdict.code)
              and case.policy in (None, verdict.policy))
    actual = _found(verdict.kind, verdict.code, verdict.policy)
    return Outcome(case, passed, expected, actual, explanation, time.perf_counter() - started)


def gate_factory(policy_text: str, is_json: bool, options: Mapping[str, Any]) -> Callable[[Case], Gate]:
    """Builds each case's gate: the policy document, at the case's time."""
    return lambda case: _test_gate(policy_text, is_json, case.at, **options)


# ------------------------------------------------------------------ JUnit

def junit_xml(suites: Sequence[tuple[str, Sequence[Outcome]]]) -> bytes:
    """JUnit XML of the outcomes, one <testsuite> per cases file."""
    root = ElementTree.Element("testsuites", tests=str(sum(len(o) for _, o in suites)),
                               failures=str(sum(not x.passed for _, o in suites for x in o)))
    for name, outcomes in suites:
        suite = ElementTree.SubElement(root, "testsuite", name=name, tests=str(len(outcomes)),
                                       failures=str(sum(not o.passed for o in outcomes)),
                                       time=f"{sum(o.seconds for o in outcomes):.6f}")
        for outcome in outcomes:
            testcase = ElementTree.SubElement(suite, "testcase", classname=name, name=outcome.case.name,
                                              time=f"{outcome.seconds:.6f}")
            if not outcome.passed:
                failure = ElementTree.SubElement(
                    testcase, "failure", message=f"expected {outcome.expected}, got {outcome.actual}")
                failure.text = outcome.report()
    return ElementTree.tostring(root, encoding="utf-8", xml_declaration=True)
