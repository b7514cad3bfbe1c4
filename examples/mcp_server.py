"""A small MCP file server whose every tool call passes through an Ambrel gate.

Three tools work on a sandbox directory: files.list, files.read and
files.delete. A middleware stands in front of every tools/call request, so
no tool runs, not even an unknown one, without a decision:

1. Sessions. The current MCP protocol keeps no connection state, so the
   server keeps its own: a call without the "ambrel/session" _meta key opens
   a session, every result names it in its _meta, and the client sends it
   back. The server remembers each session's start, its action count and the
   device it began on; whether it was invalidated lives in a session store
   (an InMemorySessionStore; a RedisSessionStore would share it between
   replicas).
2. The gate decides the call as the action named after the tool, with the
   file's path inside the sandbox as the resource: the policies of
   mcp_policies.toml (a rate limit among them), drift detection and a cap on
   the actions of a session. The device the call comes from is the
   "ambrel/device" _meta key, which a host would fill in; a different device
   from the one the session began on is a drift violation, the verdict is
   Invalidate, and every later call of that session is refused.
3. A permit carries a hybrid-signed token (ML-DSA-65 + Ed25519). The tool
   runs only after its signature, its key, its action and its expiry check
   out against the server's public keys.
4. Every decision, the server's own refusals included, is appended to a
   signed audit chain and written to audit.jsonl in the state directory
   before the result goes back; the server's public keys are in
   server-key.json next to it, for whoever checks the trail. The key pair
   itself is made on the first start and kept in server.key (mode 0600): a
   restarted server signs with the same key and continues the same chain, so
   the whole file keeps verifying.
5. A tool opens only the path the gate decided on: from the sandbox's
   directory, held open since the start, one name at a time, following no
   symbolic link, and only a regular file with no other name (no hard link).
   A file or folder swapped for a link after the decision cannot lead the
   tool out of the sandbox or to another file.

The caller's principal id is the name its client declares: a stand-in for
the identity a deployment takes from its transport's authentication.

Started by examples/mcp_client.py over stdio; by hand:
    .venv/bin/python examples/mcp_server.py --sandbox DIR --state DIR
"""

from __future__ import annotations

import argparse
import errno
import os
import stat
import time
import uuid
from collections.abc import Mapping
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

from mcp.server.context import CallNext, HandlerResult, ServerRequestContext
from mcp.server.mcpserver import MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from mcp.types import CallToolResult, TextContent

from ambrel import (
    ActionContext,
    AmbrelKeyPair,
    AuditEntry,
    DeviceFingerprint,
    DirectoryTokenVerifier,
    Gate,
    InMemorySessionStore,
    ManagedAuditChain,
    PqTokenSigner,
    PublicKeyDirectory,
    Verdict,
)

POLICIES = Path(__file__).with_name("mcp_policies.toml")

# _meta keys: the first two come with requests, the first and the last go
# back with every tools/call result.
SESSION_KEY = "ambrel/session"
DEVICE_KEY = "ambrel/device"
DECISION_KEY = "ambrel/decision"

MAX_SESSION_ACTIONS = 100


@dataclass(frozen=True)
class Decision:
    """The outcome of one gated call, as the client reads it."""

    verdict: str  # "permit", "refuse" or "invalidate"
    reason: str | None = None
    code: str | None = None
    evaluator: str | None = None
    token_id: str | None = None

    @staticmethod
    def of(verdict: Verdict) -> Decision:
        return Decision(verdict.kind, verdict.reason, verdict.code, verdict.evaluator, verdict.token_id)

    def text(self) -> str:
        if self.verdict == "invalidate":
            return f"session invalidated by {self.evaluator}: {self.reason}"
        return f"refused [{self.code}] {self.evaluator}: {self.reason}"


@dataclass
class SessionFacts:
    """What the server knows of a session; the gate gets it with every call."""

    started_at: int  # Unix seconds
    origin_device: DeviceFingerprint | None
    action_count: int = 0


@dataclass(frozen=True)
class Call:
    """One tool call, as the audit entries of the server's own refusals name it."""

    principal: str
    action: str
    resource: str | None
    session_id: str | None  # None while the session is unknown


def sandbox_path(path: str) -> str:
    """The file `path` names inside the sandbox, as a clean relative path
    ("notes/../a.txt" is "a.txt"), from its text alone: the tools follow no
    symbolic link, so the text is all there is to decide on. ValueError when
    it leads out of the sandbox or names no file."""
    if path.startswith("/"):
        raise ValueError(f"path '{path}' leads out of the sandbox")
    if "\0" in path:
        raise ValueError("the path holds a NUL character")
    parts: list[str] = []
    for part in path.split("/"):
        if part == "..":
            if not parts:
                raise ValueError(f"path '{path}' leads out of the sandbox")
            parts.pop()
        elif part not in ("", "."):
            parts.append(part)
    if not parts:
        raise ValueError(f"path '{path}' names no file in the sandbox")
    return "/".join(parts)


class Sandbox:
    """The directory the tools work on, held open from the start. A file is
    reached from it one name at a time with O_NOFOLLOW, so a symbolic link
    anywhere on the way, even one swapped in after the gate decided, fails the
    open instead of leading elsewhere; what opens is checked before a byte is
    read through the same descriptor."""

    _FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    # O_NONBLOCK: a FIFO put at the path must not hold the open forever.
    _FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC

    def __init__(self, root: Path) -> None:
        self.fd = os.open(root.resolve(), self._FOLDER_FLAGS)

    def close(self) -> None:
        os.close(self.fd)

    def read_text(self, path: str) -> str:
        """The text of the file at `path`, a sandbox_path."""
        folder, name = self._folder_of(path)
        fd = self._open_in(folder, name, self._FILE_FLAGS, path)
        with open(fd, "rb") as stream:
            self._check_file(path, os.fstat(fd))
            return stream.read().decode("utf-8")

    def delete(self, path: str) -> None:
        """Removes the name `path`, a sandbox_path, from its folder."""
        folder, name = self._folder_of(path)
        try:
            self._check_file(path, os.stat(name, dir_fd=folder, follow_symlinks=False))
            os.unlink(name, dir_fd=folder)
        except OSError as error:
            raise self._failure(path, error) from None
        finally:
            os.close(folder)

    def list_files(self) -> list[str]:
        """The regular files below the sandbox, as sorted sandbox paths; no
        symbolic link is followed or listed."""
        found = []
        for folder, _, names, folder_fd in os.fwalk(".", dir_fd=self.fd):
            for name in names:
                if stat.S_ISREG(os.stat(name, dir_fd=folder_fd, follow_symlinks=False).st_mode):
                    found.append(os.path.normpath(os.path.join(folder, name)))
        return sorted(found)

    def _folder_of(self, path: str) -> tuple[int, str]:
        """A new descriptor of the folder holding `path`, and the file's name in it."""
        *folders, name = path.split("/")
        fd = os.dup(self.fd)
        for part in folders:
            fd = self._open_in(fd, part, self._FOLDER_FLAGS, path)
        return fd, name

    def _open_in(self, folder: int, name: str, flags: int, path: str) -> int:
        """A descriptor of `name` in the folder, whose descriptor it closes."""
        try:
            return os.open(name, flags, dir_fd=folder)
        except OSError as error:
            raise self._failure(path, error) from None
        finally:
            os.close(folder)

    def _check_file(self, path: str, info: os.stat_result) -> None:
        # A hard link is no symbolic link: its other name may be outside the sandbox.
        if not stat.S_ISREG(info.st_mode) or info.st_nlink != 1:
            raise ToolError(f"'{path}' is not a regular file with no other name")

    @staticmethod
    def _failure(path: str, error: OSError) -> ToolError:
        if error.errno in (errno.ELOOP, errno.ENOTDIR):  # a symbolic link on the way, among others
            return ToolError(f"cannot open '{path}': {error.strerror} (no symbolic link is followed)")
        return ToolError(f"cannot open '{path}': {error.strerror}")


def load_or_make_keys(state: Path) -> AmbrelKeyPair:
    """The server's key pair, kept in server.key (mode 0600): made on the
    first start, loaded on every start. Its public bundle is written to
    server-key.json each time, in one step, for the trail's auditors."""
    secret = state / "server.key"
    if not secret.exists():
        draft = state / f".server.key.{os.getpid()}.tmp"
        AmbrelKeyPair.generate().save_to_file(draft)
        try:
            # A link is made only where no file is: of two first starts, one
            # key wins and both use it.
            os.link(draft, secret)
        except FileExistsError:
            pass
        finally:
            draft.unlink()
    keys = AmbrelKeyPair.load_from_file(secret)
    bundle = state / "server-key.json"
    temporary = bundle.with_name(f".{bundle.name}.{os.getpid()}.tmp")
    temporary.write_text(keys.public_keys().to_json(), encoding="utf-8")
    temporary.replace(bundle)
    return keys


class Gatekeeper:
    """The middleware that puts the gate in front of every tools/call request."""

    def __init__(self, sandbox: Path, state: Path) -> None:
        state.mkdir(mode=0o700, parents=True, exist_ok=True)
        keys = load_or_make_keys(state)
        self.sandbox = Sandbox(sandbox)
        # No flush trigger: each decision is drained to the file at once.
        # resume: a restart continues the chain the file holds.
        self.audit = ManagedAuditChain(keys, str(state / "audit.jsonl"), resume=True)
        self.gate = Gate(POLICIES.read_text(encoding="utf-8"), max_session_actions=MAX_SESSION_ACTIONS,
                         token_signer=PqTokenSigner.from_keypair_hybrid(keys), audit_chain=self.audit)
        # Checks permits as a separate tool runner would: with the public keys only.
        self.verifier = DirectoryTokenVerifier(PublicKeyDirectory.in_memory([keys.public_keys()]))
        self.sessions: dict[str, SessionFacts] = {}
        self.invalidated = InMemorySessionStore()

    def close(self) -> None:
        self.audit.drain()
        self.sandbox.close()

    async def __call__(self, ctx: ServerRequestContext[Any, Any], call_next: CallNext) -> HandlerResult:
        params = ctx.params or {}
        tool = params.get("name")
        if ctx.method != "tools/call" or not isinstance(tool, str):
            return await call_next(ctx)  # listings, and malformed calls the SDK rejects
        arguments = params.get("arguments")
        # The gate runs natively and briefly holds the interpreter lock: a
        # worker thread would not let other requests run meanwhile.
        session_id, decision = self.decide(principal_of(ctx), tool,
                                           arguments if isinstance(arguments, Mapping) else {}, ctx.meta or {})
        # The decision is on disk before its caller hears of it; when the file
        # cannot be written this raises, the call fails and no tool runs.
        self.audit.drain()
        result_meta = {SESSION_KEY: session_id, DECISION_KEY: asdict(decision)}
        if decision.verdict != "permit":
            return CallToolResult(content=[TextContent(type="text", text=decision.text())], is_error=True,
                                  _meta=result_meta)
        result = await call_next(ctx)
        if isinstance(result, dict):
            result["_meta"] = {**result.get("_meta", {}), **result_meta}
        return result

    def decide(self, principal: str, action: str, arguments: Mapping[str, Any],
               meta: Mapping[str, Any]) -> tuple[str, Decision]:
        """The session the call belongs to and the decision on it."""
        device = DeviceFingerprint(str(meta[DEVICE_KEY])) if DEVICE_KEY in meta else None
        session_id = str(meta.get(SESSION_KEY) or self.open_session(device))
        facts = self.sessions.get(session_id)
        path = arguments.get("path")
        call = Call(principal, action, None if path is None else str(path), session_id if facts else None)
        if facts is None:
            return session_id, self.refuse(call, "SESSION_INVALID", f"unknown session '{session_id}'")
        if self.invalidated.is_invalidated(session_id):
            return session_id, self.refuse(call, "SESSION_INVALID", "session has been invalidated")
        if call.resource is not None:
            try:
                call = Call(principal, action, sandbox_path(call.resource), session_id)
            except ValueError as error:
                return session_id, self.refuse(call, "POLICY_DENIED", str(error))

        facts.action_count += 1  # this call included
        verdict = self.gate.evaluate(ActionContext(
            principal, "agent", action, resource=call.resource, session_id=session_id, device=device,
            origin_device=facts.origin_device, session_started_at=facts.started_at,
            action_count=facts.action_count))
        if verdict.is_invalidate:
            self.invalidated.invalidate(session_id)
        if verdict.is_permit:
            rejected = self.reject_permit(verdict, action)
            if rejected is not None:
                token = verdict.permit_token  # the refusal names the permit's evaluation
                evaluation_id = None if token is None else token.evaluation_id
                return session_id, self.refuse(call, *rejected, evaluation_id=evaluation_id)
        return session_id, Decision.of(verdict)

    def open_session(self, device: DeviceFingerprint | None) -> str:
        session_id = str(uuid.uuid4())
        self.sessions[session_id] = SessionFacts(int(time.time()), device)
        return session_id

    def reject_permit(self, verdict: Verdict, action: str) -> tuple[str, str] | None:
        """Why a permit must not be acted on, as (code, reason); None when it holds."""
        token, signature = verdict.permit_token, verdict.signature
        if token is None or signature is None:
            return "IDENTITY_FAILED", "permit without a signed token"
        try:
            self.verifier.verify(token, signature)
        except ValueError as error:
            return "IDENTITY_FAILED", f"permit token rejected: {error}"
        if token.action_name != action:
            return "IDENTITY_FAILED", f"permit token is for '{token.action_name}'"
        if token.expires_at <= time.time():
            return "PERMIT_EXPIRED", f"permit token expired at {token.expires_at}"
        return None

    def refuse(self, call: Call, code: str, reason: str, evaluation_id: str | None = None) -> Decision:
        """A refusal of the server's own, audited like the gate's decisions."""
        self.audit.append(AuditEntry(call.principal, call.action, "refuse", f"[{code}] {reason}",
                                     resource=call.resource, decided_by="server", evaluation_id=evaluation_id,
                                     session_id=call.session_id))
        return Decision("refuse", reason, code, "server")


def principal_of(ctx: ServerRequestContext[Any, Any]) -> str:
    params = ctx.session.client_params
    return "anonymous" if params is None else params.client_info.name


def build_server(gatekeeper: Gatekeeper) -> MCPServer:
    sandbox = gatekeeper.sandbox
    server: MCPServer = MCPServer("ambrel-files", middleware=[gatekeeper], log_level="WARNING")

    # Each tool works on sandbox_path(path): the path the gate decided on.
    @server.tool(name="files.list", description="Lists the files of the sandbox, one path a line.")
    def list_files() -> str:
        return "\n".join(sandbox.list_files())

    @server.tool(name="files.read", description="Returns a file of the sandbox as text.")
    def read_file(path: str) -> str:
        return sandbox.read_text(sandbox_path(path))

    @server.tool(name="files.delete", description="Deletes a file of the sandbox.")
    def delete_file(path: str) -> str:
        sandbox.delete(sandbox_path(path))
        return f"deleted {path}"

    return server


def main() -> None:
    parser = argparse.ArgumentParser(description="An MCP file server behind an Ambrel gate (stdio).")
    parser.add_argument("--sandbox", type=Path, required=True, help="the directory the tools work on")
    parser.add_argument("--state", type=Path, required=True,
                        help="where server.key, server-key.json and audit.jsonl are kept")
    args = parser.parse_args()
    gatekeeper = Gatekeeper(args.sandbox, args.state)
    try:
        build_server(gatekeeper).run()
    finally:
        gatekeeper.close()


if __name__ == "__main__":
    main()
