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
   server-key.json next to it, for whoever checks the trail.

The caller's principal id is the name its client declares: a stand-in for
the identity a deployment takes from its transport's authentication.

Started by examples/mcp_client.py over stdio; by hand:
    .venv/bin/python examples/mcp_server.py --sandbox DIR --state DIR
"""

from __future__ import annotations

import argparse
import time
import uuid
from collections.abc import Mapping
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

from mcp.server.context import CallNext, HandlerResult, ServerRequestContext
from mcp.server.mcpserver import MCPServer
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


def sandboxed(sandbox: Path, path: str) -> Path:
    """`path` resolved inside the (resolved) sandbox; ValueError when it leads out."""
    target = (sandbox / path).resolve()
    if not target.is_relative_to(sandbox):
        raise ValueError(f"path '{path}' leads out of the sandbox")
    return target


class Gatekeeper:
    """The middleware that puts the gate in front of every tools/call request."""

    def __init__(self, sandbox: Path, state: Path) -> None:
        keys = AmbrelKeyPair.generate()
        state.mkdir(parents=True, exist_ok=True)
        (state / "server-key.json").write_text(keys.public_keys().to_json(), encoding="utf-8")
        self.sandbox = sandbox.resolve()
        # No flush trigger: each decision is drained to the file at once.
        self.audit = ManagedAuditChain(keys, str(state / "audit.jsonl"))
        self.gate = Gate(POLICIES.read_text(encoding="utf-8"), max_session_actions=MAX_SESSION_ACTIONS,
                         token_signer=PqTokenSigner.from_keypair_hybrid(keys), audit_chain=self.audit)
        # Checks permits as a separate tool runner would: with the public keys only.
        self.verifier = DirectoryTokenVerifier(PublicKeyDirectory.in_memory([keys.public_keys()]))
        self.sessions: dict[str, SessionFacts] = {}
        self.invalidated = InMemorySessionStore()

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
                resource = sandboxed(self.sandbox, call.resource).relative_to(self.sandbox).as_posix()
            except ValueError as error:
                return session_id, self.refuse(call, "POLICY_DENIED", str(error))
            call = Call(principal, action, resource, session_id)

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

    @server.tool(name="files.list", description="Lists the files of the sandbox, one path a line.")
    def list_files() -> str:
        return "\n".join(sorted(p.relative_to(sandbox).as_posix() for p in sandbox.rglob("*") if p.is_file()))

    @server.tool(name="files.read", description="Returns a file of the sandbox as text.")
    def read_file(path: str) -> str:
        return sandboxed(sandbox, path).read_text(encoding="utf-8")

    @server.tool(name="files.delete", description="Deletes a file of the sandbox.")
    def delete_file(path: str) -> str:
        sandboxed(sandbox, path).unlink()
        return f"deleted {path}"

    return server


def main() -> None:
    parser = argparse.ArgumentParser(description="An MCP file server behind an Ambrel gate (stdio).")
    parser.add_argument("--sandbox", type=Path, required=True, help="the directory the tools work on")
    parser.add_argument("--state", type=Path, required=True,
                        help="where audit.jsonl and server-key.json are written")
    args = parser.parse_args()
    build_server(Gatekeeper(args.sandbox, args.state)).run()


if __name__ == "__main__":
    main()
