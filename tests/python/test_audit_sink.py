"""The managed chain's sink file: one writer per file, the paths it refuses
untouched, and no Python thread stopped while it writes or a chain is
verified."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from ambrel import cli
from ambrel.cli import main
from _ambrel_engine import ActionContext, AmbrelKeyPair, AuditEntry, Gate, ManagedAuditChain, SignedAuditChain


def entry(number=0, detail=""):
    return AuditEntry(f"agent-{number}", "files.read", "permit", detail or f"decision {number}")


def open_error(path, reason):
    return f"serialization error: audit sink open: {path}: {reason}"


@pytest.fixture(scope="module")
def keys(pair):
    return pair.public_keys()


@pytest.fixture
def key_file(pair, tmp_path):
    path = tmp_path / "audit.key"
    pair.save_to_file(str(path))
    return path


# ------------------------------------------------------------------- paths

def symlink_to_a_file(path, tmp_path):
    (tmp_path / "target.txt").write_bytes(b"first line\nlast line, no newline")
    path.symlink_to(tmp_path / "target.txt")


def dangling_symlink(path, tmp_path):
    path.symlink_to(tmp_path / "absent")


def a_directory(path, tmp_path):
    path.mkdir()


def a_key_file(path, tmp_path):
    AmbrelKeyPair.generate().save_to_file(str(path))


def json_that_is_not_a_log(path, tmp_path):
    path.write_bytes(b'{"a": 1}\n{"b": 2}')


@pytest.mark.parametrize("make, error, reason", [
    (symlink_to_a_file, RuntimeError, "is a symbolic link, which the audit sink does not follow"),
    (dangling_symlink, RuntimeError, "is a symbolic link, which the audit sink does not follow"),
    (a_directory, RuntimeError, "not a regular file (a directory)"),
    (a_key_file, ValueError, ""),
    (json_that_is_not_a_log, ValueError, "its last complete line is not an audit entry: "),
], ids=lambda value: getattr(value, "__name__", None))
@pytest.mark.parametrize("resume", [False, True])
def test_the_sink_refuses_a_path_that_is_not_its_own_log_and_changes_nothing(pair, tmp_path, make, error, reason,
                                                                              resume):
    path = tmp_path / "audit.jsonl"
    make(path, tmp_path)
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)
              if (tmp_path / name).is_file() and not (tmp_path / name).is_symlink()}
    with pytest.raises(error) as raised:
        ManagedAuditChain(pair, str(path), resume=resume)
    assert str(raised.value).startswith(open_error(path, reason))
    if error is ValueError:
        assert str(raised.value).endswith("; not an audit log, left unchanged")
    after = {name: (tmp_path / name).read_bytes() for name in before}
    assert after == before
    assert not (tmp_path / "absent").exists()


def test_a_fifo_is_refused_at_once(pair, tmp_path):
    # In a child: a sink that wrote to a FIFO would block it for good, with
    # the GIL held.
    fifo = tmp_path / "audit.jsonl"
    os.mkfifo(fifo)
    pair.save_to_file(str(tmp_path / "audit.key"))
    script = textwrap.dedent("""
        import sys
        from _ambrel_engine import AmbrelKeyPair, AuditEntry, ManagedAuditChain
        pair = AmbrelKeyPair.load_from_file(sys.argv[1])
        try:
            chain = ManagedAuditChain(pair, sys.argv[2])
        except RuntimeError as error:
            print(error)
            sys.exit(0)
        for number in range(2000):
            chain.append(AuditEntry("agent", "files.read", "permit", "x" * 100))
        chain.drain()
        sys.exit(1)
    """)
    run = subprocess.run([sys.executable, "-c", script, tmp_path / "audit.key", fifo], capture_output=True,
                         text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, open_error(fifo, "not a regular file (a FIFO)") + "\n"), run.stderr


def test_a_new_sink_file_is_for_its_owner_alone(pair, tmp_path):
    path = tmp_path / "audit.jsonl"
    saved = os.umask(0o022)
    try:
        chain = ManagedAuditChain(pair, str(path))
    finally:
        os.umask(saved)
    assert path.stat().st_mode & 0o7777 == 0o600
    chain.append(entry())
    assert chain.drain() == 1


# ---------------------------------------------------------- one writer only

def test_a_second_chain_on_the_same_file_is_refused_until_the_first_goes(pair, keys, tmp_path):
    path = tmp_path / "audit.jsonl"
    first = ManagedAuditChain(pair, str(path), resume=True)
    first.append(entry(0))
    first.drain()
    for resume in (False, True):
        with pytest.raises(RuntimeError) as raised:
            ManagedAuditChain(pair, str(path), resume=resume, lock_timeout_secs=0.05)
        assert str(raised.value) == open_error(path, "another audit chain writes to it (its lock is held)")

    # A second chain that waits gets the file once the first is released,
    # here by another thread.
    holder = [first]
    del first
    release = threading.Timer(0.2, holder.clear)
    release.start()
    second = ManagedAuditChain(pair, str(path), resume=True, lock_timeout_secs=10.0)
    release.join()
    assert second.length == 1
    second.append(entry(1))
    second.drain()
    assert SignedAuditChain.verify_jsonl(path.read_bytes(), keys) == 2


WRITER = textwrap.dedent("""
    import sys
    from _ambrel_engine import AmbrelKeyPair, AuditEntry, ManagedAuditChain
    pair = AmbrelKeyPair.load_from_file(sys.argv[1])
    for turn in range(int(sys.argv[4])):
        chain = ManagedAuditChain(pair, sys.argv[2], resume=True, lock_timeout_secs=60.0)
        chain.append(AuditEntry(f"{sys.argv[3]}-{turn}", "files.read", "permit", "turn"))
        chain.drain()
        del chain
""")


def test_writers_in_threads_and_processes_take_turns_and_never_fork_the_chain(pair, keys, key_file, tmp_path):
    path = tmp_path / "audit.jsonl"
    turns = 6
    children = [subprocess.Popen([sys.executable, "-c", WRITER, key_file, path, f"process{number}", str(turns)])
                for number in range(2)]
    failures = []

    def take_turns(name):
        try:
            for turn in range(turns):
                chain = ManagedAuditChain(pair, str(path), resume=True, lock_timeout_secs=60.0)
                chain.append(entry(turn, f"{name}-{turn}"))
                chain.drain()
                del chain
        except Exception as error:  # reported below, not lost in the thread
            failures.append(error)

    threads = [threading.Thread(target=take_turns, args=(f"thread{number}",)) for number in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [child.wait(timeout=120) for child in children] == [0, 0]
    assert failures == []
    assert SignedAuditChain.verify_jsonl(path.read_bytes(), keys) == turns * 5


@pytest.fixture
def evaluate_inputs(tmp_path, allow_files_toml):
    """A policy file and a request it permits, for `ambrel evaluate`."""
    policy = tmp_path / "policies.toml"
    policy.write_text(allow_files_toml)
    request = tmp_path / "request.json"
    request.write_text(json.dumps({"principal_id": "agent-7", "principal_kind": "agent",
                                   "action_name": "files.read"}))
    return policy, request


def evaluate_in_a_process(policy, request, log, key):
    return subprocess.Popen([sys.executable, "-m", "ambrel", "evaluate", policy, request, "--audit-log", log,
                             "--audit-key", key], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_concurrent_cli_runs_record_one_chain_or_exit_73(keys, key_file, tmp_path, evaluate_inputs):
    policy, request = evaluate_inputs
    log = tmp_path / "audit.jsonl"
    runs = [evaluate_in_a_process(policy, request, log, key_file) for _ in range(6)]
    results = [(run.wait(timeout=120), run.stderr.read()) for run in runs]
    for run in runs:
        run.stdout.close()
        run.stderr.close()
    assert {status for status, _ in results} <= {0, 73}, results
    recorded = sum(status == 0 for status, _ in results)
    assert SignedAuditChain.verify_jsonl(log.read_bytes(), keys) == recorded
    assert recorded >= 1


def test_the_cli_waits_for_the_log_then_exits_73(pair, key_file, tmp_path, evaluate_inputs, monkeypatch, capsys):
    policy, request = evaluate_inputs
    log = tmp_path / "audit.jsonl"
    holder = ManagedAuditChain(pair, str(log))
    monkeypatch.setattr(cli, "_AUDIT_LOCK_WAIT_SECS", 0.2)
    started = time.monotonic()
    status = main(["evaluate", str(policy), str(request), "--audit-log", str(log), "--audit-key", str(key_file)])
    waited = time.monotonic() - started
    captured = capsys.readouterr()
    assert (status, captured.out) == (73, "")
    assert captured.err == f"ambrel: {log}: " + open_error(log, "another audit chain writes to it (its lock is held)") \
        + "\n"
    assert waited >= 0.2
    del holder


def test_the_cli_refuses_a_key_file_as_its_audit_log(key_file, evaluate_inputs, capsys):
    policy, request = evaluate_inputs
    before = key_file.read_bytes()
    status = main(["evaluate", str(policy), str(request), "--sign-key", str(key_file), "--audit-log", str(key_file),
                   "--audit-key", str(key_file)])
    captured = capsys.readouterr()
    assert (status, captured.out) == (65, "")
    assert captured.err.startswith(f"ambrel: {key_file}: " + open_error(key_file, ""))
    assert key_file.read_bytes() == before


# ---------------------------------------------------------------- the GIL

def ticks_during(call):
    """How often another Python thread ran (about once a millisecond) while
    call() ran, and call()'s result."""
    stamps, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    started = time.monotonic()
    result = call()
    ended = time.monotonic()
    stop.set()
    ticker.join()
    return sum(started < stamp < ended for stamp in stamps), result


@pytest.fixture(scope="module")
def big_entries():
    # Enough entries, and large enough, that a drain or a verification takes
    # tens of milliseconds (the JSON of 12 MB of details; 600 signatures).
    return [entry(number, "d" * 20000) for number in range(600)]


def test_other_threads_run_while_a_chain_drains_and_verifies(pair, keys, tmp_path, big_entries):
    path = tmp_path / "audit.jsonl"
    chain = ManagedAuditChain(pair, str(path))
    for item in big_entries:
        chain.append(item)
    ticks, drained = ticks_during(chain.drain)
    assert drained == len(big_entries)
    assert ticks >= 3

    data = path.read_bytes()
    progress = []
    ticks, verified = ticks_during(lambda: SignedAuditChain.verify_jsonl(
        data, keys, progress=lambda checked, total: progress.append((checked, total))))
    assert verified == len(big_entries)
    assert ticks >= 3
    assert progress[-1] == (len(big_entries), len(big_entries))  # the callback ran, with the GIL

    middle = data.index(b"\n", len(data) // 2) + 1
    ticks, verified = ticks_during(lambda: SignedAuditChain.verify_jsonl_segments([data[:middle], data[middle:]],
                                                                                  keys))
    assert verified == len(big_entries)
    assert ticks >= 3

    in_memory = SignedAuditChain(pair)
    for item in big_entries:
        in_memory.append(item)
    ticks, _ = ticks_during(lambda: in_memory.verify(keys))
    assert ticks >= 3


@pytest.mark.parametrize("last_holder", ["chain", "gate"])
def test_other_threads_run_while_a_released_chain_drains(pair, keys, tmp_path, big_entries, allow_files_toml,
                                                         last_holder):
    path = tmp_path / "audit.jsonl"
    # Only the worker's final drain writes: its timer is an hour away.
    chain = ManagedAuditChain(pair, str(path), flush_interval_secs=3600.0)
    for item in big_entries:
        chain.append(item)
    holders = [chain]
    if last_holder == "gate":
        gate = Gate(allow_files_toml, audit_chain=chain)
        gate.evaluate(ActionContext("agent-7", "agent", "files.read"))
        holders = [gate]
        del gate
    del chain
    ticks, _ = ticks_during(holders.clear)
    assert ticks >= 3
    assert SignedAuditChain.verify_jsonl(path.read_bytes(), keys) == len(big_entries) + (last_holder == "gate")
