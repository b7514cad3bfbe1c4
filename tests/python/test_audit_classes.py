"""The audit-facing classes: audit entries, the signed audit chain with its
JSONL export and stand-alone verification, the managed chain with its sink
file, and gates that audit every decision into a chain."""

import gc
import hashlib
import json
import math
import time

import pytest

from _ambrel_engine import (
    ActionContext,
    AmbrelKeyPair,
    AuditEntry,
    AuditVerifyError,
    Gate,
    ManagedAuditChain,
    SignedAuditChain,
    SignedAuditEntry,
)

UUID = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20"
HEX = set("0123456789abcdef")


@pytest.fixture(scope="module")
def keys(pair):
    return pair.public_keys()


def entry(number=0, verdict="permit"):
    return AuditEntry(f"agent-{number}", "files.read", verdict, f"decision {number}")


def lines_of(blob):
    return [json.loads(line) for line in blob.splitlines()]


def recorded(blob):
    """The AuditEntry JSON that each line of an export signed."""
    return [json.loads(bytes(line["signed_payload"]["data"])) for line in lines_of(blob)]


def jsonl(lines):
    return b"".join(json.dumps(line, separators=(",", ":")).encode() + b"\n" for line in lines)


def filled_chain(pair, count, hybrid=True, entry_format=2):
    chain = SignedAuditChain(pair, hybrid=hybrid, entry_format=entry_format)
    for number in range(count):
        chain.append(entry(number))
    return chain


# ------------------------------------------------------------------ entries

@pytest.mark.parametrize("kwargs, message", [
    ({"verdict": "Permit"}, "verdict must be 'permit'|'refuse'|'invalidate', got 'Permit'"),
    ({"verdict": "allow"}, "verdict must be 'permit'|'refuse'|'invalidate', got 'allow'"),
    ({"verdict": ""}, "verdict must be 'permit'|'refuse'|'invalidate', got ''"),
    # The verdict is tested first, then evaluation_id, then session_id.
    ({"verdict": "deny", "evaluation_id": "x", "session_id": "y"},
     "verdict must be 'permit'|'refuse'|'invalidate', got 'deny'"),
    ({"evaluation_id": "not-a-uuid", "session_id": "y"}, "evaluation_id not a UUID: "),
    ({"session_id": UUID + "0"}, "session_id not a UUID: "),
])
def test_entries_refuse_a_bad_verdict_or_uuid_in_order(kwargs, message):
    arguments = {"principal_id": "agent-7", "action_name": "files.read", "verdict": "permit",
                 "verdict_detail": "ok"} | kwargs
    with pytest.raises(ValueError) as raised:
        AuditEntry(**arguments)
    text = str(raised.value)
    if message.endswith(": "):  # followed by the UUID parser's own message
        assert text.startswith(message) and len(text) > len(message)
    else:
        assert text == message


@pytest.mark.parametrize("verdict", ["permit", "refuse", "invalidate"])
def test_entries_carry_their_fields_into_the_signed_json(pair, verdict):
    made = AuditEntry("agent-7", "files.read", verdict, "why", resource="/srv/a.txt", decided_by="policy",
                      ip="198.51.100.23", evaluation_id="urn:uuid:" + UUID.upper(), session_id="{" + UUID + "}")
    assert (made.principal_id, made.action_name, made.verdict) == ("agent-7", "files.read", verdict)
    assert repr(made) == f"AuditEntry(principal=agent-7, action=files.read, verdict={verdict})"
    chain = SignedAuditChain(pair)
    chain.append(made)
    [signed] = recorded(chain.export_jsonl())
    assert signed == {
        "id": made.id,
        "evaluation_id": UUID,
        "timestamp": signed["timestamp"],
        "principal_id": "agent-7",
        "action_name": "files.read",
        "resource": "/srv/a.txt",
        "verdict": verdict,
        "verdict_detail": "why",
        "decided_by": "policy",
        "session_id": UUID,
        "ip": "198.51.100.23",
        "context_snapshot": None,
    }
    assert list(signed) == ["id", "evaluation_id", "timestamp", "principal_id", "action_name", "resource", "verdict",
                            "verdict_detail", "decided_by", "session_id", "ip", "context_snapshot"]
    assert signed["timestamp"].endswith("Z")


def test_entries_built_without_ids_get_fresh_ones(pair):
    first, second = entry(1), entry(2)
    assert first.id != second.id
    assert len(first.id) == 36 and first.id == first.id.lower()
    chain = SignedAuditChain(pair)
    chain.append(first)
    chain.append(second)
    one, two = recorded(chain.export_jsonl())
    assert len({one["evaluation_id"], two["evaluation_id"], one["session_id"], two["session_id"]}) == 4
    assert (one["resource"], one["decided_by"], one["ip"]) == (None, None, None)


# ------------------------------------------------------------- signed chain

def test_a_fresh_chain_is_empty_and_verifies(pair, keys):
    chain = SignedAuditChain(pair)
    assert (chain.length, len(chain), chain.is_empty, chain.base_index, chain.resident_entries) == (0, 0, True, 0, 0)
    anchor = chain.head_hash
    assert chain.anchor_hash == anchor and len(anchor) == 7 and anchor.isalpha() and anchor.islower()
    assert chain.export_jsonl() == b""
    chain.verify(keys)
    assert SignedAuditChain.verify_jsonl(b"", keys) == 0
    assert SignedAuditChain.verify_jsonl(b"\n \r\n", keys, hybrid=False) == 0


@pytest.mark.parametrize("hybrid", [True, False])
def test_appends_count_up_link_and_verify(pair, keys, hybrid):
    chain = SignedAuditChain(pair, hybrid=hybrid)
    anchor = chain.head_hash
    assert [chain.append(entry(n)) for n in range(3)] == [1, 2, 3]
    assert (len(chain), chain.length, chain.is_empty, chain.is_hybrid) == (3, 3, False, hybrid)
    chain.verify(keys)

    blob = chain.export_jsonl()
    assert blob.endswith(b"\n") and blob.count(b"\n") == 3
    lines = lines_of(blob)
    assert [line["index"] for line in lines] == [0, 1, 2]
    assert lines[0]["previous_hash"] == anchor
    assert [line["previous_hash"] for line in lines[1:]] == [line["entry_hash"] for line in lines[:-1]]
    assert chain.head_hash == lines[-1]["entry_hash"] and set(chain.head_hash) <= HEX
    assert (lines[0]["signed_payload"]["ed25519_signature"] is not None) == hybrid

    assert SignedAuditChain.verify_jsonl(blob, keys) == 3
    assert SignedAuditChain.verify_jsonl(blob, keys, hybrid=hybrid) == 3
    # Blank lines (spaces, tabs, carriage returns) between entries are ignored.
    assert SignedAuditChain.verify_jsonl(blob.replace(b"\n", b"\n \t\r\n\n"), keys) == 3


@pytest.fixture(scope="module")
def hybrid_export(pair):
    return filled_chain(pair, 3).export_jsonl()


def tampered(blob, change):
    lines = lines_of(blob)
    change(lines)
    return jsonl(lines)


def flip_data_byte(lines):
    lines[1]["signed_payload"]["data"][-2] ^= 1


def swap_lines(lines):
    lines[1], lines[2] = lines[2], lines[1]


def delete_middle_line(lines):
    del lines[1]


def edit_entry_hash(lines):
    lines[2]["entry_hash"] = "0" * 64


def edit_previous_hash(lines):
    lines[2]["previous_hash"] = lines[0]["entry_hash"]


def drop_ed25519(lines):
    del lines[2]["signed_payload"]["ed25519_signature"]


@pytest.mark.parametrize("change, message", [
    (flip_data_byte, "audit chain verification failed: audit chain broken at entry 1: signature verification failed: "),
    (swap_lines, "audit chain verification failed: audit chain broken at entry 1: expected index 1, got 2"),
    (delete_middle_line, "audit chain verification failed: audit chain broken at entry 1: expected index 1, got 2"),
    (edit_entry_hash, "audit chain verification failed: audit chain broken at entry 2: entry hash mismatch"),
    (edit_previous_hash, "audit chain verification failed: audit chain broken at entry 2: hash chain broken: "),
    (drop_ed25519, "audit chain parse failed: audit chain broken at entry 2: chain mode inconsistent: "
                   "started as hybrid, entry is pq-only (possible splice)"),
], ids=lambda v: getattr(v, "__name__", ""))
def test_tampered_exports_fail_at_the_tampered_entry(keys, hybrid_export, change, message):
    with pytest.raises(ValueError) as raised:
        SignedAuditChain.verify_jsonl(tampered(hybrid_export, change), keys)
    assert str(raised.value).startswith(message)


def relinked(lines):
    """What anyone who can edit the file does without the key: renumber the
    entries and recompute every link. Format 1 hashes are SHA-256 over index,
    previous hash, data, signatures, nonce and time; format 2 hashes leave
    the signatures out but sign the link, so relinking them breaks a
    signature."""
    previous = "genesis"
    for index, line in enumerate(lines):
        line["index"], line["previous_hash"] = index, previous
        signed = SignedAuditEntry.from_json(jsonl([line]))
        line["entry_hash"] = _format_1_hash(line, signed) if signed.format == 1 else line["entry_hash"]
        previous = line["entry_hash"]
    return jsonl(lines)


def _format_1_hash(line, signed):
    payload = line["signed_payload"]
    message = (line["index"].to_bytes(8, "little") + line["previous_hash"].encode() + bytes(payload["data"])
               + bytes(payload["ml_dsa_signature"]) + bytes(payload["ed25519_signature"] or b"")
               + payload["nonce"].encode() + signed.signed_at_text[:-1].encode() + b"+00:00")
    return hashlib.sha256(message).hexdigest()


def delete_a_permit(lines):
    del lines[1]


def swap_two(lines):
    lines[1], lines[2] = lines[2], lines[1]


def duplicate_one(lines):
    lines.insert(3, dict(lines[1]))


def strip_ed25519(lines):
    for line in lines:
        line["signed_payload"]["ed25519_signature"] = None


@pytest.mark.parametrize("attack, position", [
    (delete_a_permit, 1), (swap_two, 1), (duplicate_one, 3), (strip_ed25519, 0),
], ids=lambda v: getattr(v, "__name__", ""))
def test_relinked_logs_verify_in_format_1_only(pair, keys, attack, position):
    old = lines_of(filled_chain(pair, 4, entry_format=1).export_jsonl())
    attack(old)
    assert SignedAuditChain.verify_jsonl(relinked(old), keys) == len(old)  # the fault format 1 keeps
    new = lines_of(filled_chain(pair, 4).export_jsonl())
    attack(new)
    with pytest.raises(AuditVerifyError) as raised:
        SignedAuditChain.verify_jsonl(relinked(new), keys)
    assert str(raised.value) == (f"audit chain verification failed: audit chain broken at entry {position}: "
                                 "signature verification failed: ML-DSA: signature error")
    assert (raised.value.stage, raised.value.position, raised.value.segment, raised.value.line) == (
        "verification", position, 0, position + 1)


def test_format_1_may_move_to_format_2_once_and_signed_links_may_be_required(pair, keys, tmp_path):
    old = filled_chain(pair, 2, entry_format=1)
    sink = tmp_path / "audit.jsonl"
    sink.write_bytes(old.export_jsonl())
    resumed = ManagedAuditChain(pair, str(sink), resume=True)  # entry_format=2, the default
    resumed.append(entry(2))
    resumed.drain()
    assert [line.get("format") for line in lines_of(sink.read_bytes())] == [None, None, 2]
    assert SignedAuditChain.verify_jsonl(sink.read_bytes(), keys) == 3
    assert SignedAuditChain.verify_jsonl_segments([old.export_jsonl(), resumed.export_tail_jsonl()], keys) == 2
    with pytest.raises(AuditVerifyError) as raised:
        SignedAuditChain.verify_jsonl_segments([sink.read_bytes()], keys, require_signed_links=True)
    assert raised.value.reason == ("a format-1 entry, whose signatures do not cover its index or previous hash "
                                   "(signed links required)")
    # Back from 2 to 1: refused when resuming (once the writer has let go of
    # the file) and when verifying.
    head = resumed.head_hash
    del resumed
    with pytest.raises(ValueError, match="its last entry is format 2, the chain writes format 1$"):
        ManagedAuditChain(pair, str(sink), resume=True, entry_format=1)
    downgraded = SignedAuditChain(pair, entry_format=1)
    downgraded.append(entry(3))
    tail = lines_of(downgraded.export_jsonl())
    tail[0]["index"], tail[0]["previous_hash"] = 3, head
    with pytest.raises(AuditVerifyError, match="at entry 3: a format-1 entry after format-2 entries"):
        SignedAuditChain.verify_jsonl(sink.read_bytes() + jsonl(tail), keys)


def test_entry_format_is_keyword_only_and_1_or_2(pair, tmp_path):
    for build in (lambda **kw: SignedAuditChain(pair, **kw), lambda **kw: ManagedAuditChain(pair, str(tmp_path / "a"), **kw)):
        with pytest.raises(ValueError, match="^entry_format must be 1 or 2, got 3$"):
            build(entry_format=3)
        with pytest.raises(TypeError):
            build(entry_format="2")
    with pytest.raises(TypeError):
        SignedAuditChain(pair, True, 2)
    assert "format" not in lines_of(filled_chain(pair, 1, entry_format=1).export_jsonl())[0]
    assert lines_of(filled_chain(pair, 1).export_jsonl())[0]["format"] == 2


def test_a_log_line_decodes_to_its_fields_and_entry(pair):
    chain = SignedAuditChain(pair)
    recorded_entry = AuditEntry("agent-7", "payments.send", "refuse", "[POLICY_DENIED] no", resource="acct\x1b\n9",
                                decided_by="policy", ip="10.0.0.7", evaluation_id=UUID, session_id=UUID)
    chain.append(recorded_entry)
    line = chain.export_jsonl()
    for given in (line, line.decode()):
        decoded = SignedAuditEntry.from_json(given)
        assert (decoded.format, decoded.index, decoded.previous_hash, decoded.entry_hash, decoded.mode,
                decoded.is_hybrid, decoded.key_id) == (2, 0, "genesis", chain.head_hash, "hybrid", True, pair.id)
        assert decoded.signed_at_text.endswith("Z") and abs(decoded.signed_at - time.time()) < 60
        got = decoded.entry
        assert (got.id, got.principal_id, got.action_name, got.verdict, got.verdict_detail, got.resource,
                got.decided_by, got.ip, got.evaluation_id, got.session_id, got.context_snapshot) == (
            recorded_entry.id, "agent-7", "payments.send", "refuse", "[POLICY_DENIED] no", "acct\x1b\n9", "policy",
            "10.0.0.7", UUID, UUID, None)
        assert got.timestamp_text == recorded(line)[0]["timestamp"]
    for text, reason in [
        (b'{"index": 1}', "not a signed audit entry: missing field `previous_hash`"),
        (line.replace(b'"data":[', b'"data":1e12,"x":['), "not a signed audit entry: field `signed_payload`: "),
        (jsonl([dict(lines_of(line)[0], format=3)]), "not a signed audit entry: field `format`: unsupported entry "
                                                    "format 3"),
    ]:
        with pytest.raises(ValueError) as raised:
            SignedAuditEntry.from_json(text)
        assert str(raised.value).startswith("audit entry parse failed: " + reason)
    not_an_entry = lines_of(line)[0]
    not_an_entry["signed_payload"]["data"] = list(b'{"id": 1}')
    with pytest.raises(ValueError, match="^audit entry parse failed: its recorded entry does not decode: field `id`"):
        SignedAuditEntry.from_json(jsonl([not_an_entry]))


def test_bad_bytes_other_keys_and_the_wrong_mode_are_refused(hybrid_export):
    other = AmbrelKeyPair.generate().public_keys()
    with pytest.raises(ValueError, match=r"^audit chain verification failed: audit chain broken at entry 0: "
                                         r"signature verification failed: "):
        SignedAuditChain.verify_jsonl(hybrid_export, other)
    with pytest.raises(ValueError, match=r"^audit chain parse failed: serialization error: parse failed at entry #3: "):
        SignedAuditChain.verify_jsonl(hybrid_export + b"not json\n", other)
    # The mode is compared before any signature is checked: a tampered
    # hybrid export under hybrid=False reports the mismatch, not the tampering.
    broken = tampered(hybrid_export, flip_data_byte)
    for blob in (hybrid_export, broken):
        with pytest.raises(ValueError) as raised:
            SignedAuditChain.verify_jsonl(blob, other, hybrid=False)
        assert str(raised.value) == "audit chain mode mismatch: caller expected hybrid=false but chain is hybrid"


def test_a_pq_only_chain_refuses_a_hybrid_verifier(pair, keys):
    blob = filled_chain(pair, 1, hybrid=False).export_jsonl()
    with pytest.raises(ValueError) as raised:
        SignedAuditChain.verify_jsonl(blob, keys, hybrid=True)
    assert str(raised.value) == "audit chain mode mismatch: caller expected hybrid=true but chain is pq-only"
    with pytest.raises(ValueError) as raised:
        SignedAuditChain.verify_jsonl_segments([b"", blob], keys, hybrid=True)
    assert str(raised.value) == "audit chain mode mismatch: caller expected hybrid=true but chain is pq-only"


def test_pruning_keeps_the_chain_and_segments_verify_it_whole(pair, keys):
    chain = filled_chain(pair, 25)
    head = chain.head_hash
    stored = chain.entries_since_jsonl(0)
    assert stored == chain.export_jsonl()
    entry_9_hash = lines_of(stored)[9]["entry_hash"]

    assert chain.prune_before(10) == 10
    assert chain.prune_before(10) == 0
    assert (chain.length, chain.base_index, chain.resident_entries, chain.head_hash) == (25, 10, 15, head)
    assert chain.anchor_hash == entry_9_hash
    tail = chain.export_jsonl()
    assert [line["index"] for line in lines_of(tail)] == list(range(10, 25))
    assert chain.entries_since_jsonl(10) == tail
    assert chain.entries_since_jsonl(30) == b""
    with pytest.raises(ValueError) as raised:
        chain.entries_since_jsonl(5)
    assert str(raised.value) == ("entries_since failed: audit chain broken at entry 5: entries_since(5) requested "
                                 "an evicted index; base_index is 10")
    with pytest.raises(ValueError, match="^audit chain verification failed: .*expects the chain to start at index 0"):
        chain.verify(keys)

    head_part = jsonl(lines_of(stored)[:10])
    assert SignedAuditChain.verify_jsonl_segments([head_part, b"", tail], keys) == 25
    assert SignedAuditChain.verify_jsonl_segments((head_part, tail), keys, hybrid=True) == 25
    with pytest.raises(ValueError, match="^audit chain verification failed: .*segment boundary mismatch: "
                                         "expected next index 0, segment starts at 10"):
        SignedAuditChain.verify_jsonl_segments([tail, head_part], keys)
    with pytest.raises(ValueError, match="^audit chain verification failed: .*expected next index 10, "
                                         "segment starts at 11"):
        SignedAuditChain.verify_jsonl_segments([head_part, chain.entries_since_jsonl(11)], keys)

    # Pruning past the end drops everything; appends continue the same chain.
    assert chain.prune_before(1000) == 15
    assert (chain.base_index, chain.resident_entries, chain.anchor_hash) == (25, 0, head)
    assert chain.append(entry(25)) == 26
    assert SignedAuditChain.verify_jsonl_segments([head_part, tail, chain.export_jsonl()], keys) == 26


def test_verification_reports_progress_and_raises_what_the_callback_raised(pair, keys):
    export = filled_chain(pair, 70).export_jsonl()
    head, tail = jsonl(lines_of(export)[:40]), jsonl(lines_of(export)[40:])
    seen = []
    assert SignedAuditChain.verify_jsonl(export, keys, progress=lambda *report: seen.append(report)) == 70
    assert seen[-1] == (70, 70) and seen == sorted(seen)
    seen.clear()
    assert SignedAuditChain.verify_jsonl_segments([head, tail], keys, progress=lambda *r: seen.append(r)) == 70
    assert (40, 70) in seen and seen[-1] == (70, 70)

    calls = []

    def interrupted(checked, total):
        calls.append(checked)
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        SignedAuditChain.verify_jsonl_segments([head, tail], keys, progress=interrupted)
    assert len(calls) == 1  # never called again after it raised
    with pytest.raises(TypeError, match="progress"):
        SignedAuditChain.verify_jsonl(export, keys, progress=3)
    with pytest.raises(TypeError):
        SignedAuditChain.verify_jsonl(export, keys, None, lambda *r: None)  # keyword only


def test_segments_with_no_entries_verify_nothing(keys):
    assert SignedAuditChain.verify_jsonl_segments([], keys) == 0
    assert SignedAuditChain.verify_jsonl_segments([b"", b"\n"], keys, hybrid=True) == 0


def test_entries_since_takes_its_from_argument_like_any_parameter(pair):
    chain = filled_chain(pair, 2)
    assert SignedAuditChain.entries_since_jsonl.__text_signature__ == "($self, from)"
    assert chain.entries_since_jsonl(**{"from": 1}) == chain.entries_since_jsonl(1)
    for args, kwargs in [((), {}), ((1, 2), {}), ((1,), {"from": 1}), ((), {"start": 1})]:
        with pytest.raises(TypeError):
            chain.entries_since_jsonl(*args, **kwargs)
    with pytest.raises(OverflowError):
        chain.entries_since_jsonl(-1)


# ------------------------------------------------------------ managed chain

def test_a_managed_chain_starts_empty_and_healthy(pair, tmp_path):
    chain = ManagedAuditChain(pair, str(tmp_path / "audit.jsonl"))
    assert list(chain.stats().items()) == [
        ("entries_appended", 0), ("entries_evicted", 0), ("resident_entries", 0), ("resident_bytes", 0),
        ("sink_failures", 0), ("sink_healthy", True), ("last_flush_index", 0),
    ]
    assert (chain.length, len(chain), chain.is_empty, chain.is_hybrid, chain.resident_bytes) == (0, 0, True, True, 0)
    assert chain.head_hash == chain.anchor_hash
    assert ManagedAuditChain(pair, str(tmp_path / "b.jsonl"), hybrid=False).is_hybrid is False


def test_flush_and_drain_move_entries_to_the_sink_file(pair, keys, tmp_path):
    sink = tmp_path / "audit.jsonl"
    chain = ManagedAuditChain(pair, str(sink))
    assert [chain.append(entry(n)) for n in range(3)] == [1, 2, 3]
    assert chain.resident_bytes > 0
    assert chain.flush() == 0  # three entries, 256 kept by an ordinary flush
    assert sink.read_bytes() == b""  # created and locked at construction, nothing written yet

    assert chain.drain() == 3
    assert chain.export_tail_jsonl() == b""
    assert SignedAuditChain.verify_jsonl(sink.read_bytes(), keys) == 3
    assert chain.append(entry(3)) == 4
    assert chain.append(entry(4)) == 5
    assert (chain.base_index, chain.resident_entries, chain.length) == (3, 2, 5)
    assert chain.anchor_hash == lines_of(sink.read_bytes())[-1]["entry_hash"]
    assert SignedAuditChain.verify_jsonl(sink.read_bytes() + chain.export_tail_jsonl(), keys) == 5
    stats = chain.stats()
    assert (stats["entries_appended"], stats["entries_evicted"], stats["resident_entries"],
            stats["last_flush_index"], stats["sink_healthy"]) == (5, 3, 2, 3, True)
    assert stats["resident_bytes"] == chain.resident_bytes > 0


def test_an_ordinary_flush_keeps_min_retained_entries(pair, keys, tmp_path):
    sink = tmp_path / "audit.jsonl"
    chain = ManagedAuditChain(pair, str(sink), min_retained=2)
    for number in range(5):
        chain.append(entry(number))
    assert chain.flush() == 3
    assert chain.resident_entries == 2
    assert SignedAuditChain.verify_jsonl_segments([sink.read_bytes(), chain.export_tail_jsonl()], keys) == 5


def test_the_buffer_ceiling_refuses_appends_until_a_drain(pair, tmp_path):
    chain = ManagedAuditChain(pair, str(tmp_path / "audit.jsonl"), buffer_ceiling=2)
    chain.append(entry(0))
    chain.append(entry(1))
    with pytest.raises(RuntimeError) as raised:
        chain.append(entry(2))
    assert str(raised.value) == ("append failed: serialization error: audit buffer ceiling 2 reached "
                                 "(sink not draining); append rejected")
    assert chain.length == 2  # a refused append leaves the chain unchanged
    assert chain.drain() == 2
    assert chain.append(entry(2)) == 3


def test_reject_mode_refuses_appends_while_the_sink_fails(pair, tmp_path):
    chain = ManagedAuditChain(pair, str(tmp_path / "missing" / "audit.jsonl"), on_sink_failure="reject",
                              max_entries=1, min_retained=0)
    chain.append(entry(0))
    chain.append(entry(1))
    with pytest.raises(RuntimeError, match=r"^flush failed: serialization error: audit sink open: "):
        chain.flush()
    with pytest.raises(RuntimeError, match=r"^drain failed: serialization error: audit sink open: "):
        chain.drain()
    stats = chain.stats()
    assert stats["sink_healthy"] is False and stats["sink_failures"] >= 2
    assert stats["resident_entries"] == 2 and stats["entries_evicted"] == 0
    with pytest.raises(RuntimeError) as raised:
        chain.append(entry(2))
    assert str(raised.value) == ("append failed: serialization error: audit sink unavailable and buffer over "
                                 "threshold; append rejected (backpressure)")

    (tmp_path / "missing").mkdir()
    assert chain.drain() == 2
    assert chain.stats()["sink_healthy"] is True
    assert chain.append(entry(2)) == 3


@pytest.mark.parametrize("kwargs, message", [
    ({"on_sink_failure": "Buffer"}, "on_sink_failure must be 'buffer' or 'reject', got 'Buffer'"),
    ({"on_sink_failure": ""}, "on_sink_failure must be 'buffer' or 'reject', got ''"),
    ({"flush_interval_secs": -1}, "cannot convert float seconds to Duration: value is negative"),
    ({"flush_interval_secs": math.inf}, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ({"flush_interval_secs": math.nan}, "cannot convert float seconds to Duration: value is either too big or NaN"),
])
def test_bad_configuration_is_refused(pair, tmp_path, kwargs, message):
    with pytest.raises(ValueError) as raised:
        ManagedAuditChain(pair, str(tmp_path / "audit.jsonl"), **kwargs)
    assert str(raised.value) == message


def test_the_worker_evicts_on_its_timer(pair, keys, tmp_path):
    sink = tmp_path / "audit.jsonl"
    chain = ManagedAuditChain(pair, str(sink), flush_interval_secs=0.01, min_retained=0)
    for number in range(3):
        chain.append(entry(number))
    deadline = time.monotonic() + 10
    while chain.stats()["entries_evicted"] < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert chain.resident_entries == 0
    assert SignedAuditChain.verify_jsonl(sink.read_bytes(), keys) == 3


def test_releasing_a_chain_with_a_worker_drains_it(pair, keys, tmp_path):
    sink = tmp_path / "audit.jsonl"
    chain = ManagedAuditChain(pair, str(sink), max_entries=1000)
    for number in range(3):
        chain.append(entry(number))
    del chain
    gc.collect()
    assert SignedAuditChain.verify_jsonl(sink.read_bytes(), keys) == 3


def test_resume_continues_the_chain_in_the_sink_file(pair, keys, tmp_path):
    sink = tmp_path / "audit.jsonl"
    assert ManagedAuditChain(pair, str(sink), resume=True).length == 0  # no file: a new chain
    first = ManagedAuditChain(pair, str(sink))
    for number in range(3):
        first.append(entry(number))
    first.drain()
    head = first.head_hash
    del first

    resumed = ManagedAuditChain(pair, str(sink), resume=True)
    assert (resumed.length, resumed.base_index, resumed.resident_entries) == (3, 3, 0)
    assert resumed.head_hash == resumed.anchor_hash == head
    assert resumed.append(entry(3)) == 4
    assert resumed.append(entry(4)) == 5
    assert SignedAuditChain.verify_jsonl(sink.read_bytes() + resumed.export_tail_jsonl(), keys) == 5
    resumed.drain()
    assert SignedAuditChain.verify_jsonl(sink.read_bytes(), keys) == 5


@pytest.mark.parametrize("other_key, hybrid, reason", [
    (False, False, "its last entry is hybrid, the chain is pq-only"),
    (True, True, "its last entry does not verify under this key pair: signature verification failed: ML-DSA: "
                 "signature error"),
])
def test_resume_refuses_a_file_of_another_mode_or_key(pair, tmp_path, other_key, hybrid, reason):
    sink = tmp_path / "audit.jsonl"
    chain = ManagedAuditChain(pair, str(sink))
    chain.append(entry(0))
    chain.drain()
    del chain  # and its lock on the file
    keypair = AmbrelKeyPair.generate() if other_key else pair
    with pytest.raises(ValueError) as raised:
        ManagedAuditChain(keypair, str(sink), hybrid=hybrid, resume=True)
    assert str(raised.value).startswith(
        f"audit chain resume failed: serialization error: cannot resume the audit chain in {sink}: {reason}")


# -------------------------------------------------------------- gate audits

def test_every_gate_constructor_audits_each_decision_into_the_chain(pair, keys, gate_from, gate_form):
    chain = SignedAuditChain(pair)
    gate = gate_from(gate_form, audit_chain=chain)
    assert gate.evaluate(ActionContext("agent-7", "agent", "files.read", resource="/srv/a.txt")).is_permit
    assert gate.evaluate(ActionContext("agent-7", "agent", "customers.export")).is_refuse
    assert len(chain) == 2
    assert SignedAuditChain.verify_jsonl(chain.export_jsonl(), keys) == 2
    permit, refuse = recorded(chain.export_jsonl())
    assert (permit["verdict"], permit["action_name"], permit["resource"]) == ("permit", "files.read", "/srv/a.txt")
    assert (refuse["verdict"], refuse["principal_id"]) == ("refuse", "agent-7")


@pytest.mark.parametrize("value", ["x", AuditEntry("a", "b", "permit", "d")], ids=["str", "AuditEntry"])
def test_gates_refuse_anything_else_as_audit_chain(gate_from, gate_form, value):
    with pytest.raises(TypeError) as raised:
        gate_from(gate_form, audit_chain=value)
    assert str(raised.value) == ("argument 'audit_chain': expected SignedAuditChain, ManagedAuditChain or None, "
                                 f"got {type(value).__name__}")


def test_an_observe_only_gate_audits_the_real_outcome(pair, allow_reads_toml):
    chain = SignedAuditChain(pair)
    gate = Gate(allow_reads_toml, observe_only=True, audit_chain=chain)
    assert gate.evaluate(ActionContext("agent-7", "agent", "customers.export")).is_permit
    [audited] = recorded(chain.export_jsonl())
    assert audited["verdict"] == "refuse"


def test_a_gate_shares_a_managed_chain_and_keeps_it_alive(pair, keys, tmp_path, allow_reads_toml):
    sink = tmp_path / "audit.jsonl"
    chain = ManagedAuditChain(pair, str(sink), flush_interval_secs=60.0)
    gate = Gate(allow_reads_toml, audit_chain=chain)
    gate.evaluate(ActionContext("agent-7", "agent", "files.read"))
    assert len(chain) == 1  # the very chain the gate appends to
    del chain
    gate.evaluate(ActionContext("agent-7", "agent", "customers.export"))
    del gate  # the last holder: the worker drains and stops
    gc.collect()
    assert [line["verdict"] for line in recorded(sink.read_bytes())] == ["permit", "refuse"]
    assert SignedAuditChain.verify_jsonl(sink.read_bytes(), keys) == 2


def test_a_refused_audit_append_leaves_the_verdict_standing(pair, tmp_path, allow_reads_toml):
    chain = ManagedAuditChain(pair, str(tmp_path / "audit.jsonl"), buffer_ceiling=1)
    gate = Gate(allow_reads_toml, audit_chain=chain)
    assert gate.evaluate(ActionContext("agent-7", "agent", "files.read")).is_permit
    # The buffer is full now: the entry is lost, the decision is not.
    assert gate.evaluate(ActionContext("agent-7", "agent", "files.read")).is_permit
    assert gate.evaluate(ActionContext("agent-7", "agent", "customers.export")).is_refuse
    assert len(chain) == 1
