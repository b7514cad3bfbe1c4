"""The `ambrel` command: evaluate a request against a policy file, check a
policy file, make keys and key directories, verify and read audit logs.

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
import re
import sys
import time
import traceback
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, NoReturn, TextIO

import ambrel
from _ambrel_engine import (
    ActionContext,
    AmbrelKeyPair,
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

_VERDICT_STATUS = {"permit": EXIT_OK, "refuse": EXIT_REFUSE, "invalidate": EXIT_INVALIDATE}

_EXIT_STATUS_HELP = f"""\
exit status:
  {EXIT_OK:<3} evaluate: permit; check: no problems; audit verify: the chain verifies;
      other commands: done
  {EXIT_REFUSE:<3} evaluate: refuse; check: problems found; audit verify: the chain is broken
  {EXIT_INVALIDATE:<3} evaluate: invalidate
  {EXIT_USAGE:<3} usage error: bad command line (EX_USAGE)
  {EXIT_DATAERR:<3} bad input data: a policy, request, key, bundle or log that does not
      parse (EX_DATAERR)
  {EXIT_NOINPUT:<3} an input file is missing or unreadable (EX_NOINPUT)
  {EXIT_UNAVAILABLE:<3} the Redis server cannot be reached (EX_UNAVAILABLE)
  {EXIT_SOFTWARE:<3} internal error, reported with a traceback (EX_SOFTWARE)
  {EXIT_CANTCREAT:<3} an output file cannot be written, or exists without --force (EX_CANTCREAT)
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
are numbers, strings or booleans (true is 1, false is 0).
session_started_at is in Unix seconds. An unknown key is an error.

output: the verdict as a JSON object on standard output: kind, reason,
code, token_id, evaluator and permit_token (null unless permitted; its
signature is the signed token envelope as text, null when unsigned).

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
            context.with_param(name, value)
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


def _load_gate(path: str, text: str, options: Mapping[str, Any]) -> Gate:
    try:
        if path.lower().endswith(".json"):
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
            options["audit_chain"] = ManagedAuditChain(pair, args.audit_log, resume=True)
        except ValueError as error:
            raise CliError(f"{args.audit_log}: {error}", EXIT_DATAERR) from None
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
    policy = _decode(_read_bytes(args.policy, "policy file"), args.policy)
    context = _context_from_request(_read_request(args.request))
    options = _gate_options(args)
    verdict = _load_gate(args.policy, policy, options).evaluate(context)
    chain = options.get("audit_chain")
    if isinstance(chain, ManagedAuditChain):
        try:
            chain.drain()
        except RuntimeError as error:
            # Fail closed: a decision that was not recorded is not given.
            raise CliError(f"{args.audit_log}: the decision was not recorded: {error}", EXIT_CANTCREAT) from None
    _print_json(_verdict_to_json(verdict))
    return _VERDICT_STATUS[verdict.kind]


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

# How verification reports the first broken entry; the index counts entries
# from the first one of the first file.
_BROKEN_ENTRY = re.compile(r"audit chain verification failed: audit chain broken at entry (\d+): (.*)", re.S)


def _holds_entry(line: bytes) -> bool:
    # Verification skips lines of nothing but blanks, tabs and carriage returns.
    return bool(line.strip(b" \t\r\n"))


def _entry_lines(data: bytes) -> Iterator[tuple[int, bytes]]:
    """(line number, line) of every line of data that holds an entry."""
    for number, line in enumerate(data.split(b"\n"), start=1):
        if _holds_entry(line):
            yield number, line


def _locate(paths: Sequence[str], segments: Sequence[bytes], position: int) -> tuple[str | None, int | None]:
    """File and line of the entry at a position of the stitched chain."""
    for path, segment in zip(paths, segments):
        for number, _ in _entry_lines(segment):
            if position == 0:
                return path, number
            position -= 1
    return None, None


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


def _cmd_audit_verify(args: argparse.Namespace) -> int:
    bundle = _load_bundle(args.bundle)
    progress = _Progress(_file_sizes(args.files))
    try:
        segments = _read_segments(args.files, progress)
        verified, failure = 0, None
        try:
            verified = SignedAuditChain.verify_jsonl_segments(
                segments, bundle, args.hybrid, progress=progress.entries if progress.enabled else None)
        except ValueError as error:
            failure = error
    finally:
        progress.close()
    if failure is None:
        _report(args, {"ok": True, "entries": verified, "index": None, "file": None, "line": None, "reason": None},
                f"OK: {verified} entries verified in {len(args.files)} file{'s' if len(args.files) > 1 else ''}")
        return EXIT_OK
    broken = _BROKEN_ENTRY.fullmatch(str(failure))
    index, reason = (int(broken[1]), broken[2]) if broken else (None, str(failure))
    path, line = _locate(args.files, segments, index) if index is not None else (None, None)
    where = f" at entry {index}" if index is not None else ""
    where += f" ({path}, line {line})" if path is not None else ""
    _report(args, {"ok": False, "entries": None, "index": index, "file": path, "line": line, "reason": reason},
            f"BROKEN{where}: {reason}")
    return EXIT_REFUSE


def _last_lines(path: str, count: int) -> list[bytes]:
    """The last `count` non-blank lines of a file, read from its end."""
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
    return [line for line in data.split(b"\n") if _holds_entry(line)][-count:]


def _decode_entry(line: bytes) -> dict[str, Any]:
    """A signed audit log line with its recorded AuditEntry decoded; no
    signature or hash is checked. ValueError when the line is no entry."""
    try:
        record = json.loads(line)
        payload = record["signed_payload"]
        entry = json.loads(bytes(payload["data"]))
        decoded = {
            "index": record["index"],
            "entry_hash": record["entry_hash"],
            "previous_hash": record["previous_hash"],
            "key_id": payload.get("key_id"),
            "signed_at": payload.get("signed_at"),
            "mode": "pq-only" if payload.get("ed25519_signature") is None else "hybrid",
            "entry": entry,
        }
        if not isinstance(entry, dict):
            raise TypeError("the recorded entry is no JSON object")
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise ValueError(f"not an audit log entry: {error}") from None
    return decoded


def _entry_text(decoded: Mapping[str, Any]) -> str:
    entry = decoded["entry"]
    action = str(entry.get("action_name"))
    if entry.get("resource") is not None:
        action += f" on {entry['resource']}"
    text = (f"#{decoded['index']}  {entry.get('timestamp')}  {entry.get('verdict', '?'):<10}  "
            f"{entry.get('principal_id')}  {action}  {entry.get('verdict_detail')}")
    if entry.get("decided_by") is not None:
        text += f" (by {entry['decided_by']})"
    if entry.get("ip") is not None:
        text += f"  ip={entry['ip']}"
    return text + f"  session={entry.get('session_id')}"


def _cmd_audit_tail(args: argparse.Namespace) -> int:
    status = EXIT_OK
    for line in _last_lines(args.file, args.lines):
        try:
            decoded = _decode_entry(line)
        except ValueError as error:
            print(f"ambrel: {args.file}: {error}", file=sys.stderr)
            status = EXIT_DATAERR
            continue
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
                           "(continues the chain the file holds)")
    gate.add_argument("--audit-key", metavar="KEY_FILE", help="the key pair that signs --audit-log entries")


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
                      "they must form one chain from its first entry. Prints the number of entries,\n"
                      "or the first broken entry with its index, file, line and reason. On a\n"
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
    verify.add_argument("files", metavar="FILE", nargs="+", help="JSONL log file, in chain order")
    _json_flag(verify)
    tail = _command(commands, "tail", _cmd_audit_tail, "show the last entries of an audit log",
                    "Show the last entries of a JSONL audit log, decoded: index, time, verdict,\n"
                    "principal, action, detail. Nothing is verified here; use `audit verify`.")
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
