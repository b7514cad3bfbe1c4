"""A sink fault seen from Python: the managed chain's directory moved away
under it. Flushes raise with the reason while the entries stay in memory,
a chain released meanwhile says in Python's logging what it lost, and once
the directory is back the file verifies with every link signed. (The other
drills, which need mounts, are the C++ audit_drill_test.)"""

import logging

import pytest

import ambrel
from _ambrel_engine import AuditEntry, ManagedAuditChain, SignedAuditChain
from listening import wait_until

LOST = "audit entries lost: the chain was released before its sink took them"


def entry(number):
    return AuditEntry(f"agent-{number}", "files.read", "permit", f"decision {number}")


def verified(path, keys):
    return SignedAuditChain.verify_jsonl(path.read_bytes(), keys, require_signed_links=True)


def test_a_moved_directory_holds_the_entries_back_and_a_release_reports_them(pair, tmp_path, caplog):
    caplog.set_level(logging.ERROR, logger="ambrel")
    ambrel.refresh_log_levels()
    keys = pair.public_keys()
    logs, moved = tmp_path / "logs", tmp_path / "logs.moved"
    logs.mkdir()
    path = logs / "audit.jsonl"

    chain = ManagedAuditChain(pair, str(path), flush_interval_secs=0.002, min_retained=0)
    for number in range(2):
        chain.append(entry(number))
    chain.drain()
    logs.rename(moved)
    for number in range(2, 5):
        chain.append(entry(number))
    with pytest.raises(RuntimeError, match="^drain failed: .* no longer names the file this chain writes"):
        chain.drain()
    stats = chain.stats()
    assert (stats["sink_healthy"], stats["resident_entries"], stats["entries_evicted"]) == (False, 3, 2)
    # The file and the tail are still one chain.
    assert SignedAuditChain.verify_jsonl((moved / "audit.jsonl").read_bytes() + chain.export_tail_jsonl(), keys,
                                         require_signed_links=True) == 5

    del chain

    def lost():  # this chain's report (other tests' chains may be collected meanwhile)
        return [r for r in caplog.records if r.name == "ambrel.pq.audit_sink" and r.getMessage().startswith(LOST)
                and str(path) in getattr(r, "error", "")]
    wait_until(lambda: lost(), "the release is reported")
    (record,) = lost()
    assert record.levelno == logging.ERROR
    assert (record.entries, record.first_index) == ("3", "2")

    moved.rename(logs)
    assert verified(path, keys) == 2
    resumed = ManagedAuditChain(pair, str(path), resume=True, min_retained=0)
    resumed.append(entry(5))
    assert resumed.drain() == 1
    assert verified(path, keys) == 3
