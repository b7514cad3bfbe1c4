"""The `ambrel` command: evaluate (or explain) a request against a policy
file, run policy test cases, check a policy file, make keys and key
directories, verify and read audit logs.

Every command is a function of parsed arguments that returns the exit
status; expected failures are raised as `CliError` and reported on standard
error in one line, without a traceback.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import json
import os
import sys
import time
import traceback
import unicodedata
from collections.abc import Callable, Mapping, Sequence
from typing import Any, NoReturn, TextIO

import ambrel
from ambrel import policy_cases
from _ambrel_engine import (
    ActionContext,
    AmbrelKeyPair,
    AuditVerifyError,
    AuditVerifyReport,
    DeviceFingerprint,
    Gate,
    GeoLocation,
    ManagedAuditChain,
    PqTokenSigner,
    PublicKeyBundle,
    PublicKeyDirectory,
    RedisInvalidationBroadcaster,
    RedisRateLimitStore,
    SignedAuditChain,
    SignedAuditEntry,
    Verdict,
)

# Exit statuses. The answers of evaluate (0 permit, 1 refuse, 2 invalidate)
# and of check and audit verify (0 clean, 1 not) are the only small numbers;
# every failure to get an answer uses a code of <sysexits.h>, so a caller
# that branches on 0/1/2 never mistakes a typo or a missing file for a
# decision.
EXIT_OK = 0
EXIT_REFUSE = 1
EXIT_INVALIDATE = 2
EXIT_USAGE = 64
EXIT_DATAERR = 65
EXIT_NOINPUT = 66
EXIT_UNAVAILABLE = 69
EXIT_SOFTWARE = 70
EXIT_CANTCREAT = 73
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141

# How long evaluate waits for another run's lock on --audit-log.
_AUDIT_LOCK_WAIT_SECS = 5.0

_VERDICT_STATUS = {"permit": EXIT_OK, "refuse": EXIT_REFUSE, "invalidate": EXIT_INVALIDATE}

_EXIT_STATUS_HELP = f"""\
exit status:
  {EXIT_OK:<3} evaluate: permit; test: every case passes; check: no problems;
      audit verify: the chain verifies; other commands: done
  {EXIT_REFUSE:<3} evaluate: refuse; test: a case fails; check: problems found;
      audit verify: the chain is broken
  {EXIT_INVALIDATE:<3} evaluate: invalidate
  {EXIT_USAGE:<3} usage error: bad command line (EX_USAGE)
  {EXIT_DATAERR:<3} bad input data: a policy, request, key, bundle or log that does not
      parse (EX_DATAERR)
  {EXIT_NOINPUT:<3} an input file is missing or unreadable (EX_NOINPUT)
  {EXIT_UNAVAILABLE:<3} the Redis server cannot be reached (EX_UNAVAILABLE)
  {EXIT_SOFTWARE:<3} internal error, reported with a traceback (EX_SOFTWARE)
  {EXIT_CANTCREAT:<3} an output file cannot be written, or exists without --force, or the audit log
      is still locked by another run after {_AUDIT_LOCK_WAIT_SECS:g} seconds (EX_CANTCREAT)
  {EXIT_INTERRUPTED:<3} interrupted (Ctrl-C)
  {EXIT_BROKEN_PIPE:<3} standard output was closed early (ambrel audit tail log | head -1)
Answers use 0, 1 and 2 only; every failure to answer uses a code of
<sysexits.h> (64 and up), never 1 or 2, so a script may treat 0/1/2 as the
decision and anything else as an error."""

_POLICY_FILE_HELP = ("policy file: TOML, or JSON when the name ends in .json (any case)")

_REQUEST_HELP = """\
request: a JSON object of ActionContext's keyword arguments, for example
  {"principal_id": "agent-7", "principal_kind": "agent", "action_name": "files.read",
   "roles": ["reader"], "resource": "/srv/a.txt", "params": {"amount": 120, "region": "eu"},
   "ip": "10.0.0.7", "session_id": "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20",
   "session_started_at": 1767225600, "action_count": 3, "origin_ip": "10.0.0.7",
   "current_geo": {"country_code": "FR", "region": "IDF", "city": "Paris",
                   "latitude": 48.8566, "longitude": 2.3522},
   "origin_geo": {"country_code": "FR"},
   "device": {"hash": "d41d8cd9", "description": "laptop"}, "origin_device": {"hash": "d41d8cd9"}}
principal_id, principal_kind (user, agent, service, scheduler or external)
and action_name are required. current_geo and origin_geo are objects of
GeoLocation's keyword arguments (country_code required), device and
origin_device objects of DeviceFingerprint's (hash required). params values
are numbers, strings or booleans (true is 1, false is 0); NaN, Infinity
and numbers too large for a double are refused. ip and origin_ip must be
IP addresses, session_id a UUID. session_started_at is in Unix seconds.
An unknown key is an error, like a value the gate cannot read.

output: the verdict as a JSON object on standard output: kind, reason,
code, token_id, evaluator, policy (the deciding policy, or null) and
permit_token (null unless permitted; its signature is the signed token
envelope as text, null when unsigned).

--explain decides nothing: it prints what the gate would decide and every
evaluator, policy, condition, drift detector and invariant it looked at,
as text, or with --json as {"verdict": {...}, "steps": [...]}; nothing is
recorded, signed or audited, and the exit status is the verdict's.

Problems that `ambrel check` finds in the policy file are printed on
standard error as warnings; with --strict they refuse the file (exit 65).

Each run is a new process: session facts come from the request, rate
limits count across runs only with --redis, decisions are kept only with
--audit-log."""

# Lines of at least this many bytes in total get a progress display.
_PROGRESS_MIN_BYTES = 1 << 20


class CliError(Exception):
    """An expected failure: its message goes to standard error in one line."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


class _Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors exit with EX_USAGE, not 2 (2 is
    evaluate's invalidate)."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


# ------------------------------------------------------------------ files

def _unreadable(what: str, path: str, error: OSError) -> CliError:
    return CliError(f"cannot read {what} {path}: {error.strerror or error}", EXIT_NOINPUT)


def _read_bytes(path: str, what: str) -> bytes:
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError as error:
        raise _unreadable(what, path, error) from None


def _decode(data: bytes, where: str) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise CliError(f"{where}: not UTF-8 text: {error}", EXIT_DATAERR) from None


def _check_readable(path: str, what: str) -> None:
    """Fails as a missing input unless path opens for reading, without
    reading it (key files are read by the engine, which wipes its buffer)."""
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise _unreadable(what, path, error) from None


def _write_file(path: str, data: bytes) -> None:
    """Writes data to path through a temporary file in the same folder, so a
    reader (a verifier reloading its directory) sees the old file or the new
    one, never half of it."""
    folder, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "xb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except OSError as error:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise CliError(f"cannot write {path}: {error.strerror or error}", EXIT_CANTCREAT) from None


def _load_keypair(path: str) -> AmbrelKeyPair:
    _check_readable(path, "key file")
    try:
        return AmbrelKeyPair.load_from_file(path)
    except ValueError as error:
        raise CliError(f"{path}: {error}", EXIT_DATAERR) from None


def _load_bundle(path: str) -> PublicKeyBundle:
    """A public bundle from its JSON (ambrel keys public) or its binary blob."""
    data = _read_bytes(path, "bundle file")
    if data.startswith(b"AMSK"):
        raise CliError(f"{path} is a secret key file; pass its public bundle instead "
                       f"(ambrel keys public {path} > bundle.json)", EXIT_DATAERR)
    try:
        if data.startswith(b"AMPB"):
            return PublicKeyBundle.from_bytes(data)
        return PublicKeyBundle.from_json(_decode(data, path))
    except ValueError as error:
        raise CliError(f"{path}: {error}", EXIT_DATAERR) from None


def _unix_time_text(seconds: int | None) -> str:
    if seconds is None:
        return "never"
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def _print_json(value: object) -> None:
    print(json.dumps(value, indent=2))


# ---------------------------------------------------------------- progress

class _Progress:
    """A one-line progress display on a stream, drawn only when the stream is
    a terminal and the work is large: plain text, redrawn in place with a
    carriage return, at most ten times a second."""

    _WIDTH = 30

    def __init__(self, total: int, stream: TextIO | None = None) -> None:
        self._stream = stream if stream is not None else sys.stderr
        self._total = total
        self.enabled = total >= _PROGRESS_MIN_BYTES and self._stream.isatty()
        self._drawn_at = 0.0
        self._length = 0

    def update(self, label: str, done: int) -> None:
        """Bytes read so far, out of the total given at construction."""
        self.show(label, done, self._total, f"{done / 2**20:.0f}/{self._total / 2**20:.0f} MiB")

    def entries(self, checked: int, total: int) -> None:
        """Entries whose signatures were checked so far."""
        self.show("verifying", checked, total, f"{checked}/{total} entries")

    def show(self, label: str, done: int, total: int, detail: str) -> None:
        now = time.monotonic()
        if not self.enabled or total <= 0 or (now - self._drawn_at < 0.1 and done < total):
            return
        self._drawn_at = now
        filled = self._WIDTH * done // total
        bar = "#" * filled + "." * (self._WIDTH - filled)
        self.status(f"{label} [{bar}] {100 * done // total:3d}% {detail}")

    def status(self, text: str) -> None:
        if self.enabled:
            self._stream.write("\r" + text.ljust(self._length))
            self._stream.flush()
            self._length = len(text)

    def close(self) -> None:
        if self.enabled and self._length:
            self._stream.write("\r" + " " * self._length + "\r")
            self._stream.flush()
            self._length = 0


# ---------------------------------------------------------------- evaluate

_CONTEXT_KEYS = ("principal_id", "principal_kind", "action_name", "roles", "resource", "params", "ip",
                 "session_id", "current_geo", "origin_geo", "origin_ip", "device", "origin_device",
                 "session_started_at", "action_count")
_GEO_KEYS = ("country_code", "region", "city", "latitude", "longitude")
_DEVICE_KEYS = ("hash", "description")


def _record(value: object, where: str, keys: Sequence[str], required: int) -> dict[str, Any]:
    """The JSON object value with only the given keys, the first `required`
    of them present."""
    if not isinstance(value, dict):
        raise CliError(f"request: {where or 'the request'} must be a JSON object", EXIT_DATAERR)
    inside = f" in {where}" if where else ""
    unknown = [key for key in value if key not in keys]
    if unknown:
        raise CliError(f"request: unknown key {unknown[0]!r}{inside}; accepted: {', '.join(keys)}", EXIT_DATAERR)
    missing = [key for key in keys[:required] if key not in value]
    if missing:
        raise CliError(f"request: missing key {missing[0]!r}{inside}", EXIT_DATAERR)
    return dict(value)


def _context_from_request(request: object) -> ActionContext:
    """The ActionContext a request object describes (see `ambrel evaluate
    --help`); CliError with EX_DATAERR when it does not describe one."""
    fields = _record(request, "", _CONTEXT_KEYS, 3)
    params = fields.pop("params", None)
    try:
        for key in ("current_geo", "origin_geo"):
            if fields.get(key) is not None:
                fields[key] = GeoLocation(**_record(fields[key], key, _GEO_KEYS, 1))
        for key in ("device", "origin_device"):
            if fields.get(key) is not None:
                fields[key] = DeviceFingerprint(**_record(fields[key], key, _DEVICE_KEYS, 1))
        context = ActionContext(**fields)
    except (TypeError, ValueError, OverflowError) as error:
        raise CliError(f"request: {error}", EXIT_DATAERR) from None
    if params is not None:
        if not isinstance(params, dict):
            raise CliError("request: params must be a JSON object", EXIT_DATAERR)
        for name, value in params.items():
            # JSON booleans are Python ints: with_param stores them as 1 and 0.
            if not isinstance(value, (str, int, float)):
                raise CliError(f"request: params[{name!r}] must be a number, a string or a boolean",
                               EXIT_DATAERR)
            try:
                context.with_param(name, value)  # refuses NaN, Infinity and numbers beyond a double
            except ValueError as error:
                raise CliError(f"request: {error}", EXIT_DATAERR) from None
    return context


def _verdict_to_json(verdict: Verdict) -> dict[str, Any]:
    token = verdict.permit_token
    permit_token = None
    if token is not None:
        signature = token.signature
        permit_token = {
            "token_id": token.token_id,
            "evaluation_id": token.evaluation_id,
            "issued_at": token.issued_at,
            "expires_at": token.expires_at,
            "action_name": token.action_name,
            # The envelope is JSON text; .encode() gives back its exact bytes.
            "signature": None if signature is None else signature.decode("utf-8"),
        }
    return {
        "kind": verdict.kind,
        "reason": verdict.reason,
        "code": verdict.code,
        "token_id": verdict.token_id,
        "evaluator": verdict.evaluator,
        "policy": verdict.policy,
        "permit_token": permit_token,
    }


def _read_request(source: str | None) -> object:
    if source is None or source == "-":
        if sys.stdin.isatty():
            print("ambrel: reading the request from standard input (end it with Ctrl-D)", file=sys.stderr)
        text, where = sys.stdin.read(), "standard input"
    else:
        text, where = _decode(_read_bytes(source, "request file"), source), source
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise CliError(f"{where}: the request is not JSON: {error}", EXIT_DATAERR) from None


def _is_json(path: str) -> bool:
    return path.lower().endswith(".json")


def _load_gate(path: str, text: str, options: Mapping[str, Any]) -> Gate:
    try:
        if _is_json(path):
            return Gate.from_json_string(text, **options)
        return Gate(text, **options)
    except ValueError as error:
        raise CliError(f"{path}: {error}", EXIT_DATAERR) from None


def _masked_url(url: str) -> tuple[str, str]:
    """The URL with its password replaced by ***, and the password ("" when
    none). As the engine reads it, the credentials end at the URL's last '@'
    (a password may hold '@')."""
    scheme, separator, rest = url.partition("://")
    credentials, at, place = rest.rpartition("@")
    user, colon, password = credentials.partition(":")
    if not separator or not at or not colon:
        return url, ""
    return f"{scheme}://{user}:***@{place}", password


def _report_problems(path: str, text: str, strict: bool) -> None:
    """Prints the problems of a policy document that loaded, as warnings, or
    with strict as errors that refuse it."""
    problems = ambrel.check_policies(text)
    for problem in problems:
        print(f"ambrel: {path}: {'error' if strict else 'warning'}: {problem}", file=sys.stderr)
    if strict and problems:
        count = len(problems)
        raise CliError(f"{path}: {count} policy problem{'s' if count > 1 else ''}, refused by --strict",
                       EXIT_DATAERR)


def _explanation_time(text: str) -> datetime.datetime | float:
    """--at: RFC 3339 text or Unix seconds."""
    try:
        return float(text)
    except ValueError:
        pass
    try:
        moment = datetime.datetime.fromisoformat(text.replace("z", "Z"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected RFC 3339 text or Unix seconds, got {text!r}") from None
    if moment.utcoffset() is None:
        raise argparse.ArgumentTypeError(f"{text!r} has no time zone offset (end it in Z or +HH:MM)")
    return moment


def _connect(factory: Callable[[], Any], url: str) -> Any:
    try:
        return factory()
    except ValueError as error:
        shown, password = _masked_url(url)
        text = str(error).replace(password, "***") if password else str(error)
        raise CliError(f"Redis at {shown}: {text}", EXIT_UNAVAILABLE) from None


def _gate_options(args: argparse.Namespace) -> dict[str, Any]:
    """The Gate keyword arguments the evaluate flags ask for."""
    options: dict[str, Any] = {
        "invariants": args.invariants,
        "observe_only": args.observe_only,
        "max_session_actions": args.max_session_actions,
        "enable_drift": not args.no_drift,
        "geo_drift_max_km": args.geo_drift_max_km,
    }
    if args.sign_key is not None:
        signer_of = PqTokenSigner.from_keypair_pq_only if args.pq_only else PqTokenSigner.from_keypair_hybrid
        options["token_signer"] = signer_of(_load_keypair(args.sign_key))
    if args.redis is not None:
        url = args.redis
        options["rate_store"] = _connect(lambda: RedisRateLimitStore.from_url(url), url)
        if args.invalidation_channel is not None:
            channel = args.invalidation_channel
            options["broadcaster"] = _connect(lambda: RedisInvalidationBroadcaster.from_url(url, channel), url)
    if args.audit_log is not None:
        pair = _load_keypair(args.audit_key)
        try:
            # One run at a time writes the log: a concurrent run holds its
            # lock for the length of one decision, so waiting a little is
            # enough; a log still held after that is not written.
            options["audit_chain"] = ManagedAuditChain(pair, args.audit_log, resume=True,
                                                       lock_timeout_secs=_AUDIT_LOCK_WAIT_SECS)
        except ValueError as error:
            raise CliError(f"{args.audit_log}: {error}", EXIT_DATAERR) from None
        except RuntimeError as error:
            raise CliError(f"{args.audit_log}: {error}", EXIT_CANTCREAT) from None
    return options


def _invariant(text: str) -> tuple[str, str, float]:
    """NAME:PARAM:LIMIT, split at the last two colons."""
    name, param, limit = (text.rsplit(":", 2) + ["", ""])[:3]
    try:
        if name and param:
            return name, param, float(limit)
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"expected NAME:PARAM:LIMIT with a number as LIMIT, got {text!r}")


def _cmd_evaluate(args: argparse.Namespace) -> int:
    if args.pq_only and args.sign_key is None:
        raise CliError("--pq-only needs --sign-key", EXIT_USAGE)
    if args.invalidation_channel is not None and args.redis is None:
        raise CliError("--invalidation-channel needs --redis", EXIT_USAGE)
    if (args.audit_log is None) != (args.audit_key is None):
        raise CliError("--audit-log and --audit-key go together", EXIT_USAGE)
    if (args.json or args.at is not None) and not args.explain:
        raise CliError("--json and --at go with --explain", EXIT_USAGE)
    policy = _decode(_read_bytes(args.policy, "policy file"), args.policy)
    context = _context_from_request(_read_request(args.request))
    options = _gate_options(args)
    gate = _load_gate(args.policy, policy, options)
    _report_problems(args.policy, policy, args.strict)
    if args.explain:
        return _explain(gate, context, args)
    verdict = gate.evaluate(context)
    chain = options.get("audit_chain")
    if isinstance(chain, ManagedAuditChain):
        try:
            chain.drain()
        except RuntimeError as error:
            # Fail closed: a decision that was not recorded is not given.
            raise CliError(f"{args.audit_log}: the decision was not recorded: {error}", EXIT_CANTCREAT) from None
    _print_json(_verdict_to_json(verdict))
    return _VERDICT_STATUS[verdict.kind]


def _explain(gate: Gate, context: ActionContext, args: argparse.Namespace) -> int:
    explanation = gate.explain(context, at=args.at)
    if args.json:
        _print_json(explanation.to_dict())
    else:
        print(explanation)
    return _VERDICT_STATUS[explanation.verdict.kind]


# -------------------------------------------------------------------- test

def _cmd_test(args: argparse.Namespace) -> int:
    text = _decode(_read_bytes(args.policy, "policy file"), args.policy)
    options = {"invariants": args.invariants, "max_session_actions": args.max_session_actions,
               "enable_drift": not args.no_drift, "geo_drift_max_km": args.geo_drift_max_km}
    make_gate = policy_cases.gate_factory(text, _is_json(args.policy), options)
    try:
        make_gate(policy_cases.Case("", {}, "permit"))  # the document loads
    except ValueError as error:
        raise CliError(f"{args.policy}: {error}", EXIT_DATAERR) from None
    _report_problems(args.policy, text, args.strict)

    files = []
    for path in args.cases:
        try:
            files.append((path, policy_cases.read_cases(path, _decode(_read_bytes(path, "cases file"), path))))
        except policy_cases.CaseFileError as error:
            raise CliError(str(error), EXIT_DATAERR) from None

    def make_context(request: object) -> ActionContext:
        try:
            return _context_from_request(request)
        except CliError as error:
            raise ValueError(str(error)) from None

    suites = []
    for path, cases in files:
        outcomes = [policy_cases.run_case(case, make_gate, make_context) for case in cases]
        for outcome in outcomes:
            print(outcome.report())
        suites.append((path, outcomes))
    passed = sum(outcome.passed for _, outcomes in suites for outcome in outcomes)
    failed = sum(not outcome.passed for _, outcomes in suites for outcome in outcomes)
    print(f"{passed} passed, {failed} failed")
    if args.junit is not None:
        _write_file(args.junit, policy_cases.junit_xml(suites))
    return EXIT_REFUSE if failed else EXIT_OK


# ------------------------------------------------------------------- check

def _cmd_check(args: argparse.Namespace) -> int:
    text = _decode(_read_bytes(args.policy, "policy file"), args.policy)
    problems = ambrel.check_policies(text)
    if args.json:
        _print_json([{"policy": problem.policy, "condition": problem.condition, "line": problem.line,
                      "message": problem.message} for problem in problems])
    else:
        for problem in problems:
            print(f"{args.policy}: {problem}")
        count = len(problems)
        print(f"{args.policy}: " + (f"{count} problem{'s' if count > 1 else ''}" if count else "no problems"))
    return EXIT_REFUSE if problems else EXIT_OK


# -------------------------------------------------------------- keys, directory

def _report(args: argparse.Namespace, summary: dict[str, Any], text: str) -> None:
    if args.json:
        _print_json(summary)
    else:
        print(text)


def _positive_days(text: str) -> float:
    try:
        days = float(text)
    except ValueError:
        days = -1.0
    if not 0 < days < 1e7:
        raise argparse.ArgumentTypeError(f"expected a positive number of days, got {text!r}")
    return days


def _cmd_keys_generate(args: argparse.Namespace) -> int:
    if os.path.lexists(args.out) and not args.force:
        raise CliError(f"{args.out} exists; pass --force to replace it", EXIT_CANTCREAT)
    if args.expires is None:
        pair = AmbrelKeyPair.generate()
    else:
        pair = AmbrelKeyPair.generate_with_expiry(round(args.expires * 86400))
    try:
        pair.save_to_file(args.out)
    except RuntimeError as error:
        raise CliError(f"{args.out}: {error}", EXIT_CANTCREAT) from None
    _report(args, {"id": pair.id, "path": args.out, "created_at": pair.created_at, "expires_at": pair.expires_at},
            f"wrote key pair {pair.id} to {args.out} (owner-only; expires {_unix_time_text(pair.expires_at)})")
    return EXIT_OK


def _cmd_keys_public(args: argparse.Namespace) -> int:
    print(_load_keypair(args.file).public_keys().to_json())
    return EXIT_OK


def _cmd_directory(args: argparse.Namespace) -> int:
    bundles = [_load_bundle(path) for path in args.bundles]
    root = None if args.root_key is None else _load_keypair(args.root_key)
    if root is None:
        manifest = PublicKeyDirectory.build_unsigned_manifest(bundles)
    else:
        manifest = root.build_signed_manifest(bundles)
    _write_file(args.out, manifest)
    ids = [bundle.id for bundle in bundles]
    if root is None:
        text = f"wrote an unsigned directory of {len(ids)} bundles to {args.out}"
    else:
        text = (f"wrote a directory of {len(ids)} bundles to {args.out}, signed by {root.id}; verifiers pin "
                f"that key's ml_dsa_verifying_key (ambrel keys public {args.root_key})")
    _report(args, {"path": args.out, "signed": root is not None, "root_key_id": None if root is None else root.id,
                   "bundles": ids}, text)
    return EXIT_OK


# ------------------------------------------------------------------- audit

def _holds_entry(line: bytes) -> bool:
    # Verification skips lines of nothing but blanks, tabs and carriage returns.
    return bool(line.strip(b" \t\r\n"))


def _read_segments(paths: Sequence[str], progress: _Progress) -> list[bytes]:
    segments = []
    done = 0
    for path in paths:
        try:
            with open(path, "rb") as stream:
                chunks = []
                while chunk := stream.read(1 << 20):
                    chunks.append(chunk)
                    done += len(chunk)
                    progress.update("reading", done)
        except OSError as error:
            raise _unreadable("audit log", path, error) from None
        segments.append(b"".join(chunks))
    return segments


def _file_sizes(paths: Sequence[str]) -> int:
    total = 0
    for path in paths:
        try:
            total += os.stat(path).st_size
        except OSError as error:
            raise _unreadable("audit log", path, error) from None
    return total


def _verify_failure(args: argparse.Namespace, position: int | None, segment: int | None, line: int | None,
                    reason: str, report: AuditVerifyReport | None = None) -> int:
    """Reports a chain that does not verify, or not as expected, at the
    place the engine named (segment is an index into args.files)."""
    path = None if segment is None else args.files[segment]
    summary = {"ok": False, "entries": None if report is None else report.length,
               "head_hash": None if report is None else report.head_hash, "format1_entries": None,
               "index": position, "file": path, "line": line, "reason": reason}
    where = "" if position is None else f" at entry {position}"
    if path is not None:
        where += f" ({path}, line {line})" if line is not None else f" ({path})"
    _report(args, summary, f"BROKEN{where}: {reason}")
    return EXIT_REFUSE


def _expectations(args: argparse.Namespace, report: AuditVerifyReport) -> str | None:
    """Why the chain is not the one expected (--expect-length, --expect-head)."""
    if args.expect_length is not None and report.length != args.expect_length:
        return (f"the chain holds {report.length} entries, expected {args.expect_length} "
                "(entries cut off or added)")
    if args.expect_head is not None and report.head_hash != args.expect_head:
        return f"the head hash is {report.head_hash}, expected {args.expect_head}"
    return None


def _cmd_audit_verify(args: argparse.Namespace) -> int:
    bundle = _load_bundle(args.bundle)
    progress = _Progress(_file_sizes(args.files))
    try:
        segments = _read_segments(args.files, progress)
        report, failure = None, None
        try:
            report = SignedAuditChain.verify_segments_report(
                segments, bundle, args.hybrid, require_signed_links=args.require_signed_links,
                progress=progress.entries if progress.enabled else None)
        except AuditVerifyError as error:
            failure = error
    finally:
        progress.close()
    if failure is not None:
        return _verify_failure(args, failure.position, failure.segment, failure.line, failure.reason)
    assert report is not None
    unexpected = _expectations(args, report)
    if unexpected is not None:
        # Named at the last entry; with none, at the last file.
        if report.head_segment is None:
            return _verify_failure(args, None, len(args.files) - 1, None, unexpected, report)
        return _verify_failure(args, report.length - 1, report.head_segment, report.head_line, unexpected, report)
    if report.original_format_entries:
        print(f"ambrel: warning: {report.original_format_entries} of {report.length} entries are format 1: their "
              "signatures do not cover their place in the chain, so whoever can edit the files can delete, "
              "reorder or duplicate them unseen (new chains write format 2; --require-signed-links refuses "
              "format 1)", file=sys.stderr)
    files = f"{len(args.files)} file{'s' if len(args.files) > 1 else ''}"
    _report(args, {"ok": True, "entries": report.length, "head_hash": report.head_hash,
                   "format1_entries": report.original_format_entries, "index": None, "file": None, "line": None,
                   "reason": None},
            f"OK: {report.length} entries verified in {files}; head {report.head_hash}")
    return EXIT_OK


def _last_lines(path: str, count: int) -> list[tuple[int, bytes]]:
    """The last `count` non-blank lines of a file, read from its end, each
    with the offset in the file where it starts."""
    if count == 0:
        _check_readable(path, "audit log")
        return []
    try:
        with open(path, "rb") as stream:
            position = stream.seek(0, os.SEEK_END)
            data, step = b"", 1 << 16
            # One line more than asked, since the first one read may be cut
            # (and then is not among the last `count`).
            while position > 0 and sum(map(_holds_entry, data.split(b"\n"))) <= count:
                step = min(step * 2, position)
                position -= step
                stream.seek(position)
                data = stream.read(step) + data
    except OSError as error:
        raise _unreadable("audit log", path, error) from None
    lines = []
    for line in data.split(b"\n"):
        if _holds_entry(line):
            lines.append((position, line))
        position += len(line) + 1
    return lines[-count:]


def _line_number(path: str, offset: int) -> int:
    """The number of the line of a file that starts at a byte offset: only
    asked for a line to report, so tail reads the whole file only then."""
    newlines = 0
    try:
        with open(path, "rb") as stream:
            while offset > 0 and (chunk := stream.read(min(offset, 1 << 20))):
                newlines += chunk.count(b"\n")
                offset -= len(chunk)
    except OSError as error:
        raise _unreadable("audit log", path, error) from None
    return newlines + 1


def _decode_entry(line: bytes) -> dict[str, Any]:
    """A signed audit log line with its recorded AuditEntry, as the engine
    decodes them; nothing is verified. ValueError when the line is no entry."""
    signed = SignedAuditEntry.from_json(line)
    entry = signed.entry
    return {
        "format": signed.format,
        "index": signed.index,
        "entry_hash": signed.entry_hash,
        "previous_hash": signed.previous_hash,
        "key_id": signed.key_id,
        "signed_at": signed.signed_at_text,
        "mode": signed.mode,
        "entry": {
            "id": entry.id,
            "evaluation_id": entry.evaluation_id,
            "timestamp": entry.timestamp_text,
            "principal_id": entry.principal_id,
            "action_name": entry.action_name,
            "resource": entry.resource,
            "verdict": entry.verdict,
            "verdict_detail": entry.verdict_detail,
            "decided_by": entry.decided_by,
            "session_id": entry.session_id,
            "ip": entry.ip,
            "context_snapshot": entry.context_snapshot,
        },
    }


# Characters a terminal or a reader acts on instead of showing them:
# controls (C0, DEL, C1), format characters (bidirectional overrides, zero
# widths), line and paragraph separators, and lone surrogates.
_UNSHOWN_CATEGORIES = frozenset(("Cc", "Cf", "Cs", "Zl", "Zp"))
_SHORT_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escaped(char: str) -> str:
    if char in _SHORT_ESCAPES:
        return _SHORT_ESCAPES[char]
    if unicodedata.category(char) not in _UNSHOWN_CATEGORIES:
        return char
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def _shown(text: str) -> str:
    """text as one visible line: what a terminal would act on is written as
    an escape (\\x1b, \\n, \\u202e) and a backslash is doubled, so that no
    recorded text passes for an escape or a line of its own."""
    return "".join(map(_escaped, text))


def _entry_text(decoded: Mapping[str, Any]) -> str:
    entry = decoded["entry"]
    action = entry["action_name"]
    if entry.get("resource") is not None:
        action += f" on {entry['resource']}"
    text = (f"#{decoded['index']}  {entry['timestamp']}  {entry['verdict']:<10}  "
            f"{entry['principal_id']}  {action}  {entry['verdict_detail']}")
    if entry.get("decided_by") is not None:
        text += f" (by {entry['decided_by']})"
    if entry.get("ip") is not None:
        text += f"  ip={entry['ip']}"
    return _shown(text + f"  session={entry['session_id']}")


def _cmd_audit_tail(args: argparse.Namespace) -> int:
    status = EXIT_OK
    for offset, line in _last_lines(args.file, args.lines):
        try:
            decoded = _decode_entry(line)
        except ValueError as error:
            where = f"{args.file}, line {_line_number(args.file, offset)}"
            print(f"ambrel: {_shown(where)}: {_shown(str(error))}", file=sys.stderr)
            status = EXIT_DATAERR
            continue
        # JSON text is plain ASCII: every control character is escaped in it.
        print(json.dumps(decoded) if args.json else _entry_text(decoded))
    return status


# ------------------------------------------------------------------ parser

def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 0, got {text!r}")
    return value


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None


def _version() -> str:
    try:
        return importlib.metadata.version("ambrel-engine")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def _command(subparsers: Any, name: str, run: Callable[[argparse.Namespace], int] | None, summary: str,
             description: str = "", epilog: str | None = None) -> argparse.ArgumentParser:
    parser: argparse.ArgumentParser = subparsers.add_parser(
        name, help=summary, description=description or summary, epilog=epilog,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    if run is not None:
        parser.set_defaults(run=run)
    return parser


def _json_flag(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--json", action="store_true", help="print the result as JSON for programs")


def _add_evaluate(subparsers: Any) -> None:
    parser = _command(subparsers, "evaluate", _cmd_evaluate, "decide one request against a policy file",
                      "Build a gate from POLICY_FILE and the flags below, evaluate one request and\n"
                      "print the verdict as JSON. Exit 0 permit, 1 refuse, 2 invalidate.",
                      _REQUEST_HELP + "\n\n" + _EXIT_STATUS_HELP)
    parser.add_argument("policy", metavar="POLICY_FILE", help=_POLICY_FILE_HELP)
    parser.add_argument("request", metavar="REQUEST", nargs="?",
                        help="request JSON file; standard input when omitted or -")
    gate = parser.add_argument_group("gate options")
    gate.add_argument("--invariant", dest="invariants", metavar="NAME:PARAM:LIMIT", action="append",
                      type=_invariant, default=[],
                      help="refuse when the numeric parameter PARAM exceeds LIMIT (repeatable)")
    gate.add_argument("--max-session-actions", type=_non_negative, metavar="N",
                      help="refuse once the session's action_count exceeds N")
    gate.add_argument("--observe-only", action="store_true",
                      help="run every check but always answer permit (exit 0)")
    gate.add_argument("--no-drift", action="store_true", help="leave out the drift detectors")
    gate.add_argument("--geo-drift-max-km", type=_number, metavar="KM",
                      help="tolerate location changes up to KM kilometres (default: any country change is drift)")
    gate.add_argument("--sign-key", metavar="KEY_FILE",
                      help="sign permit tokens with this key pair (hybrid ML-DSA-65 + Ed25519)")
    gate.add_argument("--pq-only", action="store_true", help="with --sign-key: sign with ML-DSA-65 only")
    gate.add_argument("--redis", metavar="URL",
                      help="count rate limits in this Redis server, shared by every run and replica")
    gate.add_argument("--invalidation-channel", metavar="CHANNEL",
                      help="with --redis: publish invalidations on this channel")
    gate.add_argument("--audit-log", metavar="FILE",
                      help="append the decision, signed and hash-chained, to this JSONL log "
                           "(continues the chain the file holds; waits for a concurrent run)")
    gate.add_argument("--audit-key", metavar="KEY_FILE", help="the key pair that signs --audit-log entries")
    gate.add_argument("--strict", action="store_true",
                      help="refuse a policy file with problems that `ambrel check` finds (exit 65)")
    explain = parser.add_argument_group("explaining")
    explain.add_argument("--explain", action="store_true",
                         help="decide nothing: print what the gate would decide and why")
    explain.add_argument("--at", type=_explanation_time, metavar="TIME",
                         help="with --explain: as if at TIME (RFC 3339 text or Unix seconds)")
    _json_flag(explain)


_CASES_HELP = """cases file: TOML [[case]] tables, or JSON (a list of case objects, or an
object whose "case" member is that list), for example
  [[case]]
  name = "the fourth search in a minute is refused"
  at = 2026-01-15T10:00:00Z                  # optional: when (RFC 3339 or Unix seconds)
  before = [                                 # optional: earlier requests, evaluated first
    { principal_id = "agent-7", principal_kind = "agent", action_name = "web.search" },
  ]
  request = { principal_id = "agent-7", principal_kind = "agent", action_name = "web.search" }
  expect = "refuse"                          # permit, refuse or invalidate
  code = "NO_POLICY_MATCH"                   # optional: the refusal code
  policy = "search-rate-limited"             # optional: the deciding policy
Each case runs on a fresh gate at its time: its earlier requests are
evaluated, then its request is explained. A request without session_id
belongs to the case's one session, starting at the case's time; without
action_count it counts the session's earlier requests.

output: PASS or FAIL per case; a failing case shows the expected and the
actual outcome and the trace (see `ambrel evaluate --explain`).

exit status: 0 every case passes, 1 a case fails, 64 usage error, 65 a
policy or cases file that does not parse, 66 an unreadable file"""


def _add_test(subparsers: Any) -> None:
    parser = _command(subparsers, "test", _cmd_test, "run policy test cases against a policy file",
                      "Run the cases of each CASES_FILE against a gate of POLICY_FILE and report\n"
                      "each as PASS or FAIL. Exit 0 when all pass, 1 when any fails.",
                      _CASES_HELP)
    parser.add_argument("policy", metavar="POLICY_FILE", help=_POLICY_FILE_HELP)
    parser.add_argument("cases", metavar="CASES_FILE", nargs="+", help="cases file (.toml or .json)")
    parser.add_argument("--junit", metavar="FILE", help="also write the results as JUnit XML to FILE")
    parser.add_argument("--strict", action="store_true",
                        help="refuse a policy file with problems that `ambrel check` finds (exit 65)")
    gate = parser.add_argument_group("gate options (as for evaluate)")
    gate.add_argument("--invariant", dest="invariants", metavar="NAME:PARAM:LIMIT", action="append",
                      type=_invariant, default=[], help="a parameter ceiling (repeatable)")
    gate.add_argument("--max-session-actions", type=_non_negative, metavar="N",
                      help="refuse once the session's action_count exceeds N")
    gate.add_argument("--no-drift", action="store_true", help="leave out the drift detectors")
    gate.add_argument("--geo-drift-max-km", type=_number, metavar="KM",
                      help="tolerate location changes up to KM kilometres")


def _add_check(subparsers: Any) -> None:
    parser = _command(subparsers, "check", _cmd_check, "find problems in a policy file",
                      "Report what loads but cannot work as written: bad time windows, zones and\n"
                      "durations, non-finite or negative limits, unreachable policies, conditions\n"
                      "that never hold together. One line per problem.",
                      "exit status: 0 no problems, 1 problems found, 64 usage error, 65 not UTF-8,\n"
                      "66 unreadable file (see ambrel --help)")
    parser.add_argument("policy", metavar="POLICY_FILE", help=_POLICY_FILE_HELP)
    _json_flag(parser)


def _add_keys(subparsers: Any) -> None:
    keys = _command(subparsers, "keys", None, "make key pairs and show their public half")
    commands = _subcommands(keys)
    generate = _command(commands, "generate", _cmd_keys_generate, "generate a key pair into a file",
                        "Generate an ML-DSA-65 + ML-KEM-768 + Ed25519 + X25519 key pair and save it\n"
                        "to an owner-only key file. Secret material only ever goes to a file.")
    generate.add_argument("--out", required=True, metavar="FILE", help="key file to write")
    generate.add_argument("--expires", type=_positive_days, metavar="DAYS",
                          help="expire the pair after DAYS days (fractions allowed; default: never)")
    generate.add_argument("--force", action="store_true", help="replace FILE when it exists")
    _json_flag(generate)
    public = _command(commands, "public", _cmd_keys_public, "print the public bundle of a key file",
                      "Print the public half of a key pair as bundle JSON, the form verifiers,\n"
                      "directories and `ambrel audit verify --bundle` take.")
    public.add_argument("file", metavar="KEY_FILE")


def _add_directory(subparsers: Any) -> None:
    directory = _command(subparsers, "directory", None, "build public-key directory files")
    commands = _subcommands(directory)
    build = _command(commands, "build", _cmd_directory, "write an unsigned directory file",
                     "Write the JSON array of the bundles, loadable with\n"
                     "PublicKeyDirectory.from_file: trust it only when the file is local.")
    sign = _command(commands, "sign", _cmd_directory, "write a root-signed directory file",
                    "Write a manifest of the bundles signed with the root key pair's ML-DSA-65\n"
                    "key, loadable with PublicKeyDirectory.from_signed_file(path, root_vk), where\n"
                    "root_vk is the ml_dsa_verifying_key of `ambrel keys public ROOT_KEY_FILE`.")
    sign.add_argument("--root-key", required=True, metavar="ROOT_KEY_FILE", help="the root key pair file")
    build.set_defaults(root_key=None)
    for parser in (build, sign):
        parser.add_argument("bundles", metavar="BUNDLE", nargs="+",
                            help="bundle file: JSON from `ambrel keys public`, or a binary bundle blob")
        parser.add_argument("--out", required=True, metavar="FILE",
                            help="directory file to write (replaced in one step)")
        _json_flag(parser)


def _add_audit(subparsers: Any) -> None:
    audit = _command(subparsers, "audit", None, "verify and read signed audit logs")
    commands = _subcommands(audit)
    verify = _command(commands, "verify", _cmd_audit_verify, "verify a signed audit log",
                      "Verify the signatures and the hash chain of an audit log kept in one or more\n"
                      "JSONL files. Give the files oldest first (a managed chain's sink files), then\n"
                      "optionally the in-memory tail (export_tail_jsonl) as the last FILE: together\n"
                      "they must form one chain from its first entry. Prints the number of entries\n"
                      "and the head hash (the last entry's hash), or the first broken entry with its\n"
                      "position, file, line and reason. A chain cut after any entry still verifies:\n"
                      "keep the length and head hash of each run and pass them back with\n"
                      "--expect-length and --expect-head. Warns on standard error when entries are\n"
                      "format 1 (their signatures do not cover their place in the chain). On a\n"
                      "terminal, logs of 1 MiB or more show their progress on standard error.",
                      "exit status: 0 the chain verifies, 1 it does not, 65 bad bundle,\n"
                      "66 unreadable file (see ambrel --help)")
    verify.add_argument("--bundle", required=True, metavar="BUNDLE",
                        help="public bundle of the key that signed the log")
    mode = verify.add_argument_group("signing mode (default: the mode of the first entry)")
    modes = mode.add_mutually_exclusive_group()
    modes.add_argument("--hybrid", dest="hybrid", action="store_const", const=True,
                       help="require hybrid (ML-DSA-65 + Ed25519) entries")
    modes.add_argument("--pq-only", dest="hybrid", action="store_const", const=False,
                       help="require ML-DSA-65-only entries")
    verify.add_argument("--expect-length", type=_non_negative, metavar="N",
                        help="fail unless the chain holds exactly N entries (catches a cut-off tail)")
    verify.add_argument("--expect-head", metavar="HASH",
                        help="fail unless the last entry's hash is HASH, as printed by an earlier run or kept "
                             "from head_hash (catches a cut-off tail)")
    verify.add_argument("--require-signed-links", action="store_true",
                        help="refuse format-1 entries, whose signatures do not cover their place in the chain")
    verify.add_argument("files", metavar="FILE", nargs="+", help="JSONL log file, in chain order")
    _json_flag(verify)
    tail = _command(commands, "tail", _cmd_audit_tail, "show the last entries of an audit log",
                    "Show the last entries of a JSONL audit log, decoded: index, time, verdict,\n"
                    "principal, action, detail. Recorded text that a terminal would act on is\n"
                    "shown escaped (\\x1b, \\n, \\u202e; a backslash as \\\\). Nothing is verified\n"
                    "here; use `audit verify`.",
                    "exit status: 0 every line shown, 65 a line that is no audit entry (its file\n"
                    "and line on standard error; the other lines are shown), 66 unreadable file")
    tail.add_argument("file", metavar="FILE", help="JSONL log file")
    tail.add_argument("-n", "--lines", type=_non_negative, default=10, metavar="N",
                      help="how many entries (default 10)")
    tail.add_argument("--json", action="store_true", help="one JSON object per entry (JSON Lines)")


def _subcommands(parser: argparse.ArgumentParser) -> Any:
    # Required, so that a missing command is a usage error like any other.
    return parser.add_subparsers(title="commands", metavar="COMMAND", dest="command", required=True)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="ambrel", formatter_class=argparse.RawDescriptionHelpFormatter,
                     description="Ambrel: decide, check, key and audit from the command line.\n"
                                 f"{_POLICY_FILE_HELP}.",
                     epilog=_EXIT_STATUS_HELP + "\n\nRun `ambrel COMMAND --help` for a command's options.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    subparsers = _subcommands(parser)
    _add_evaluate(subparsers)
    _add_test(subparsers)
    _add_check(subparsers)
    _add_keys(subparsers)
    _add_directory(subparsers)
    _add_audit(subparsers)
    return parser


# -------------------------------------------------------------------- main

def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command line (sys.argv[1:] when argv is None) and returns its
    exit status."""
    try:
        args = build_parser().parse_args(argv)
    except SystemExit as stop:  # --help, --version or a usage error
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except CliError as error:
        print(f"ambrel: {error}", file=sys.stderr)
        return error.status
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (ambrel audit tail log | head): stop quietly,
        # and keep the interpreter from failing to flush at exit.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return EXIT_BROKEN_PIPE
    except BaseException as error:  # the engine's internal failure is no Exception
        if isinstance(error, (SystemExit, GeneratorExit)):
            raise
        traceback.print_exc()
        print(f"ambrel: internal error: {error}", file=sys.stderr)
        return EXIT_SOFTWARE
