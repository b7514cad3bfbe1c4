"""An agent's MCP client against examples/mcp_server.py: a permit, refusals
and an invalidation, each decided by the server's gate.

Run from the repository root: .venv/bin/python examples/mcp_client.py

It starts the server over stdio on a fresh sandbox, makes its tool calls as
agent-7 from a laptop, then once from a phone in the same session. Then it
restarts the server, which keeps its key and continues its audit chain, and
makes one more call. At the end it verifies the server's signed audit trail
of every decision, both runs in one chain.
"""

import asyncio
import os
import sys
import tempfile
from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import Any, cast

from mcp import Client, StdioServerParameters
from mcp.types import CallToolResult, Implementation, RequestParamsMeta, TextContent

from ambrel import PublicKeyBundle, SignedAuditChain, SignedAuditEntry
from mcp_server import DECISION_KEY, DEVICE_KEY, SESSION_KEY

SERVER = Path(__file__).with_name("mcp_server.py")
LAPTOP, PHONE = "laptop-4f1c", "phone-9e07"
FILES = {
    "notes/todo.txt": "water the plants",
    "notes/ideas.txt": "a gate in front of every tool",
    "private/salaries.csv": "name,salary\n",
}


@dataclass(frozen=True)
class Step:
    title: str
    tool: str
    path: str | None
    device: str
    expect: str  # the verdict this step shows


STEPS = [
    Step("agent-7 lists the sandbox", "files.list", None, LAPTOP, "permit"),
    Step("agent-7 reads a note", "files.read", "notes/todo.txt", LAPTOP, "permit"),
    Step("agent-7 reads the salaries (only notes/ may be read)", "files.read", "private/salaries.csv", LAPTOP,
         "refuse"),
    Step("agent-7 deletes a note", "files.delete", "notes/todo.txt", LAPTOP, "refuse"),
    Step("agent-7 lists the sandbox again", "files.list", None, LAPTOP, "permit"),
    Step("agent-7 lists it a third time (2 a minute allowed)", "files.list", None, LAPTOP, "refuse"),
    Step("the session's next call comes from a phone", "files.read", "notes/todo.txt", PHONE, "invalidate"),
    Step("back on the laptop, the same session reads the note", "files.read", "notes/todo.txt", LAPTOP, "refuse"),
]
STEPS_AFTER_RESTART = [
    Step("after the restart, agent-7 reads the note in a new session", "files.read", "notes/todo.txt", LAPTOP,
         "permit"),
]


def text_of(result: CallToolResult) -> str:
    return "\n".join(block.text for block in result.content if isinstance(block, TextContent))


def outcome(result: CallToolResult, decision: dict[str, Any]) -> str:
    """One line for what the gate decided and, on a permit, what the tool returned."""
    if decision["verdict"] != "permit":
        return text_of(result)
    output = text_of(result).replace("\n", ", ")
    return f"permit, token {decision['token_id']} verified; the tool returned: {output}"


def server_parameters(sandbox: Path, state: Path) -> StdioServerParameters:
    """How to start the server over stdio on a sandbox and a state folder."""
    # The SDK starts servers with a minimal environment; keep the module path.
    env = {"PYTHONPATH": os.environ["PYTHONPATH"]} if "PYTHONPATH" in os.environ else None
    return StdioServerParameters(command=sys.executable, env=env,
                                 args=[str(SERVER), "--sandbox", str(sandbox), "--state", str(state)])


async def run_steps(server: StdioServerParameters, steps: list[Step]) -> None:
    async with Client(server, client_info=Implementation(name="agent-7", version="1.0"),
                      read_timeout_seconds=30) as client:
        tools = await client.list_tools()
        print(f"server tools: {', '.join(sorted(tool.name for tool in tools.tools))}\n")
        session: str | None = None
        for step in steps:
            meta: dict[str, Any] = {DEVICE_KEY: step.device}
            if session is not None:
                meta[SESSION_KEY] = session
            arguments = {} if step.path is None else {"path": step.path}
            # An open map at run time; type checkers do not know open TypedDicts yet.
            result = await client.call_tool(step.tool, arguments, meta=cast(RequestParamsMeta, meta))
            result_meta = result.meta or {}
            if session is None:
                session = str(result_meta[SESSION_KEY])
                print(f"(the server opened session {session} on {step.device})")
            decision: dict[str, Any] = result_meta[DECISION_KEY]
            call = " ".join(filter(None, [step.tool, step.path, "from", step.device]))
            print(f"{step.title}:\n  {call}\n  => {outcome(result, decision)}")
            if decision["verdict"] != step.expect:
                sys.exit(f"expected {step.expect}, the server said {decision}")


def check_audit_trail(state: Path, expected: int) -> None:
    """What an auditor holding the server's public keys can check afterwards."""
    trail = (state / "audit.jsonl").read_bytes()
    keys = PublicKeyBundle.from_json((state / "server-key.json").read_text(encoding="utf-8"))
    # Signed links: each entry's signatures cover its place in the chain too.
    count = SignedAuditChain.verify_jsonl(trail, keys, require_signed_links=True)
    verdicts = Counter(SignedAuditEntry.from_json(line).entry.verdict for line in trail.splitlines())
    summary = ", ".join(f"{verdict} {n}" for verdict, n in sorted(verdicts.items()))
    print(f"\naudit.jsonl: {count} hash-linked, hybrid-signed entries verified ({summary})")
    if count != expected:
        sys.exit(f"expected {expected} audit entries, found {count}")


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        sandbox, state = Path(folder) / "sandbox", Path(folder) / "state"
        for name, text in FILES.items():
            (sandbox / name).parent.mkdir(parents=True, exist_ok=True)
            (sandbox / name).write_text(text, encoding="utf-8")
        server = server_parameters(sandbox, state)
        asyncio.run(run_steps(server, STEPS))
        print("\n(the server stops and starts again: same key, same audit chain)\n")
        asyncio.run(run_steps(server, STEPS_AFTER_RESTART))
        check_audit_trail(state, len(STEPS) + len(STEPS_AFTER_RESTART))


if __name__ == "__main__":
    main()
