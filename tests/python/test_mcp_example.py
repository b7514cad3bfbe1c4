"""The MCP example: the client's run over stdio end to end, and the server's
gate in front of each tool call, driven in-process."""

import asyncio
import importlib.util
import json
import os
import stat
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

pytest.importorskip("mcp")

from mcp import Client  # noqa: E402
from mcp.types import Implementation  # noqa: E402

from _ambrel_engine import DirectoryTokenVerifier, PublicKeyBundle, PublicKeyDirectory, SignedAuditChain  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
UNKNOWN_SESSION = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20"


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look themselves up there
    spec.loader.exec_module(module)
    return module


mcp_server = load_example("mcp_server")
mcp_client = load_example("mcp_client")  # imports mcp_server as loaded above


def test_client_shows_a_permit_refusals_and_an_invalidation():
    run = subprocess.run([sys.executable, str(EXAMPLES / "mcp_client.py")], capture_output=True, text=True,
                         timeout=180)
    assert run.returncode == 0, run.stdout + run.stderr
    outcomes = [line.removeprefix("  => ") for line in run.stdout.splitlines() if line.startswith("  => ")]
    expected = [
        "permit, token ",
        "permit, token ",
        "refused [NO_POLICY_MATCH] policy: no policy permits 'files.read' for principal 'agent-7'",
        "refused [POLICY_DENIED] policy: denied by policy 'no-deletes'",
        "permit, token ",
        "refused [NO_POLICY_MATCH] policy: no policy permits 'files.list' for principal 'agent-7'",
        "session invalidated by drift: device fingerprint changed mid-session",
        "refused [SESSION_INVALID] server: session has been invalidated",
        "permit, token ",  # after the restart
    ]
    assert len(outcomes) == len(expected), run.stdout
    for outcome, start in zip(outcomes, expected):
        assert outcome.startswith(start), run.stdout
    assert "the tool returned: water the plants" in outcomes[1] and "water the plants" in outcomes[8]
    assert "9 hash-linked, hybrid-signed entries verified (invalidate 1, permit 4, refuse 4)" in run.stdout


@pytest.fixture
def folders(tmp_path):
    sandbox, state = tmp_path / "sandbox", tmp_path / "state"
    (sandbox / "notes").mkdir(parents=True)
    (sandbox / "private").mkdir()
    (sandbox / "notes" / "todo.txt").write_text("water the plants", encoding="utf-8")
    (sandbox / "private" / "salaries.csv").write_text("name,salary\n", encoding="utf-8")
    # Beside the sandbox: what no tool may reach.
    (tmp_path / "outside" / "notes").mkdir(parents=True)
    (tmp_path / "outside" / "secret.txt").write_text("the secret", encoding="utf-8")
    (tmp_path / "outside" / "notes" / "todo.txt").write_text("the secret", encoding="utf-8")
    return sandbox, state


def verdicts_of_a_server_run(sandbox, state, calls):
    """Starts the server as its own process over stdio, makes the calls
    (tool, arguments) each in a new session, and stops it."""
    async def run():
        async with Client(mcp_client.server_parameters(sandbox, state), read_timeout_seconds=30,
                          client_info=Implementation(name="agent-7", version="1.0")) as client:
            return [(await client.call_tool(tool, arguments, meta={mcp_server.DEVICE_KEY: "laptop"}))
                    .meta[mcp_server.DECISION_KEY]["verdict"] for tool, arguments in calls]
    return asyncio.run(asyncio.wait_for(run(), 90))


def test_a_restarted_server_keeps_its_key_and_continues_its_chain(folders):
    sandbox, state = folders
    calls = [("files.read", {"path": "notes/todo.txt"}), ("files.delete", {"path": "notes/todo.txt"})]
    assert verdicts_of_a_server_run(sandbox, state, calls) == ["permit", "refuse"]
    bundle = (state / "server-key.json").read_text(encoding="utf-8")
    assert stat.S_IMODE((state / "server.key").stat().st_mode) == 0o600
    assert verdicts_of_a_server_run(sandbox, state, calls) == ["permit", "refuse"]
    assert (state / "server-key.json").read_text(encoding="utf-8") == bundle
    trail = (state / "audit.jsonl").read_bytes()
    assert [json.loads(line)["index"] for line in trail.splitlines()] == [0, 1, 2, 3]
    assert SignedAuditChain.verify_jsonl(trail, PublicKeyBundle.from_json(bundle), require_signed_links=True) == 4


def call_in_process(gatekeeper, calls):
    """Makes the calls (tool, arguments, extra _meta) in the session the first
    one opens; returns each result's decision and text."""

    async def run():
        server = mcp_server.build_server(gatekeeper)
        async with Client(server, client_info=Implementation(name="agent-7", version="1.0")) as client:
            session, outcomes = None, []
            for tool, arguments, extra in calls:
                meta = {mcp_server.DEVICE_KEY: "laptop"}
                if session is not None:
                    meta[mcp_server.SESSION_KEY] = session
                result = await client.call_tool(tool, arguments, meta={**meta, **extra})
                session = session or result.meta[mcp_server.SESSION_KEY]
                decision = result.meta[mcp_server.DECISION_KEY]
                outcomes.append((decision, "".join(block.text for block in result.content)))
            return outcomes

    return asyncio.run(asyncio.wait_for(run(), 60))


# (tool, arguments, extra _meta, verdict, code, evaluator, reason fragment)
CALLS = [
    ("files.read", {"path": "notes/todo.txt"}, {}, "permit", None, None, None),
    # The gate decides the path the tool would open, not the text it was given.
    ("files.read", {"path": "notes/../private/salaries.csv"}, {}, "refuse", "NO_POLICY_MATCH", "policy",
     "'files.read' for principal 'agent-7'"),
    ("files.read", {"path": "../state/server-key.json"}, {}, "refuse", "POLICY_DENIED", "server",
     "leads out of the sandbox"),
    ("files.read", {"path": "/etc/hostname"}, {}, "refuse", "POLICY_DENIED", "server", "leads out of the sandbox"),
    # Paths are read as text: no step out and back in, whatever is on disk.
    ("files.read", {"path": ".//notes/./todo.txt"}, {}, "permit", None, None, None),
    ("files.read", {"path": "notes/../../sandbox/notes/todo.txt"}, {}, "refuse", "POLICY_DENIED", "server",
     "leads out of the sandbox"),
    ("files.read", {"path": "notes/.."}, {}, "refuse", "POLICY_DENIED", "server", "names no file in the sandbox"),
    ("files.delete", {"path": "notes/todo.txt"}, {}, "refuse", "POLICY_DENIED", "policy", "'no-deletes'"),
    # A tool the server does not have is still the gate's to refuse.
    ("files.chmod", {"path": "notes/todo.txt"}, {}, "refuse", "NO_POLICY_MATCH", "policy", "'files.chmod'"),
    ("files.read", {"path": "notes/todo.txt"}, {mcp_server.SESSION_KEY: UNKNOWN_SESSION}, "refuse",
     "SESSION_INVALID", "server", "unknown session"),
]


def test_every_call_is_decided_and_audited_before_its_tool_runs(folders):
    sandbox, state = folders
    outcomes = call_in_process(mcp_server.Gatekeeper(sandbox, state), [call[:3] for call in CALLS])
    for (tool, arguments, _, verdict, code, evaluator, fragment), (decision, text) in zip(CALLS, outcomes):
        assert (decision["verdict"], decision["code"], decision["evaluator"]) == (verdict, code, evaluator), tool
        if verdict == "permit":
            assert text == "water the plants"
        else:
            assert fragment in decision["reason"] and text.startswith("refused ["), (arguments, text)
    assert (sandbox / "notes" / "todo.txt").exists()

    keys = PublicKeyBundle.from_json((state / "server-key.json").read_text(encoding="utf-8"))
    assert SignedAuditChain.verify_jsonl((state / "audit.jsonl").read_bytes(), keys) == len(CALLS)


def keys_unknown_to_the_verifier(gatekeeper, monkeypatch):
    monkeypatch.setattr(gatekeeper, "verifier", DirectoryTokenVerifier(PublicKeyDirectory.in_memory()))


def clock_past_the_token_expiry(gatekeeper, monkeypatch):
    later = time.time() + 31  # tokens live 30 seconds
    monkeypatch.setattr(mcp_server, "time", types.SimpleNamespace(time=lambda: later))


@pytest.mark.parametrize("spoil, code, reason", [
    (keys_unknown_to_the_verifier, "IDENTITY_FAILED", "permit token rejected: "),
    (clock_past_the_token_expiry, "PERMIT_EXPIRED", "permit token expired at "),
])
def test_a_permit_that_does_not_check_out_runs_nothing(folders, monkeypatch, spoil, code, reason):
    gatekeeper = mcp_server.Gatekeeper(*folders)
    spoil(gatekeeper, monkeypatch)
    [(decision, text)] = call_in_process(gatekeeper, [("files.read", {"path": "notes/todo.txt"}, {})])
    assert (decision["verdict"], decision["code"], decision["evaluator"]) == ("refuse", code, "server")
    assert decision["reason"].startswith(reason)
    assert "water the plants" not in text


def test_of_two_first_starts_one_key_wins(folders, monkeypatch):
    state = folders[1]
    state.mkdir()
    first = mcp_server.load_or_make_keys(state)
    # The second start looked for a key file before the first had saved one.
    monkeypatch.setattr(mcp_server.Path, "exists", lambda path: False)
    assert mcp_server.load_or_make_keys(state).id == first.id
    assert sorted(path.name for path in state.iterdir()) == ["server-key.json", "server.key"]


# Swaps made after the gate permitted reading notes/todo.txt, before the tool opens it.
def file_to_a_link_out(sandbox):
    (sandbox / "notes" / "todo.txt").unlink()
    (sandbox / "notes" / "todo.txt").symlink_to(sandbox.parent / "outside" / "secret.txt")


def file_to_a_link_to_a_refused_file(sandbox):
    (sandbox / "notes" / "todo.txt").unlink()
    (sandbox / "notes" / "todo.txt").symlink_to(sandbox / "private" / "salaries.csv")


def folder_to_a_link_out(sandbox):
    (sandbox / "notes" / "todo.txt").unlink()
    (sandbox / "notes").rmdir()
    (sandbox / "notes").symlink_to(sandbox.parent / "outside" / "notes")


def file_to_a_hard_link_out(sandbox):
    (sandbox / "notes" / "todo.txt").unlink()
    (sandbox / "notes" / "todo.txt").hardlink_to(sandbox.parent / "outside" / "secret.txt")


def file_to_a_fifo(sandbox):
    (sandbox / "notes" / "todo.txt").unlink()
    os.mkfifo(sandbox / "notes" / "todo.txt")


@pytest.mark.parametrize("swap, failure", [
    (file_to_a_link_out, "cannot open 'notes/todo.txt': Too many levels of symbolic links"),
    (file_to_a_link_to_a_refused_file, "cannot open 'notes/todo.txt': Too many levels of symbolic links"),
    (folder_to_a_link_out, "cannot open 'notes/todo.txt': Not a directory"),
    (file_to_a_hard_link_out, "'notes/todo.txt' is not a regular file with no other name"),
    (file_to_a_fifo, "'notes/todo.txt' is not a regular file with no other name"),
])
def test_a_file_swapped_after_the_decision_leads_nowhere(folders, monkeypatch, swap, failure):
    sandbox, state = folders
    gatekeeper = mcp_server.Gatekeeper(sandbox, state)
    decide = gatekeeper.decide

    def decide_then_swap(*args):
        decided = decide(*args)
        swap(sandbox)
        return decided

    monkeypatch.setattr(gatekeeper, "decide", decide_then_swap)
    [(decision, text)] = call_in_process(gatekeeper, [("files.read", {"path": "notes/todo.txt"}, {})])
    assert decision["verdict"] == "permit"
    assert text.startswith("Error executing tool files.read: ") and failure in text
    assert "secret" not in text and "salary" not in text


def test_the_listing_shows_regular_files_and_follows_no_link(folders):
    sandbox, state = folders
    (sandbox / "notes" / "out").symlink_to(sandbox.parent / "outside")
    (sandbox / "notes" / "secret.txt").symlink_to(sandbox.parent / "outside" / "secret.txt")
    os.mkfifo(sandbox / "notes" / "pipe")
    [(decision, text)] = call_in_process(mcp_server.Gatekeeper(sandbox, state), [("files.list", {}, {})])
    assert (decision["verdict"], text.splitlines()) == ("permit", ["notes/todo.txt", "private/salaries.csv"])
