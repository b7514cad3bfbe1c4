# The audit-facing classes: AuditEntry, SignedAuditChain and
# ManagedAuditChain.

cdef extern from "Python.h":
    const Py_ssize_t PY_SSIZE_T_MAX


cdef inline Py_ssize_t _length_of(uint64_t length) except -1:
    if length > <uint64_t>PY_SSIZE_T_MAX:
        raise OverflowError("chain length does not fit in a Py_ssize_t")
    return <Py_ssize_t>length


cdef inline const pq.PublicKeyBundle* _bundle_arg(object value, str arg) except NULL:
    if type(value) is not PublicKeyBundle:
        _wrong_type(arg, "PublicKeyBundle", value)
    return &(<PublicKeyBundle>value).bundle


cdef optional[cbool] _optional_mode(object hybrid) except *:
    cdef optional[cbool] out
    if hybrid is not None:
        out = to_bool(hybrid, "hybrid")
    return out


# A progress callable and the first exception it raised. Verification goes
# on after a raise (the callable is not called again); the exception is
# raised once verification returns.
cdef class _Progress:
    cdef object callback
    cdef object raised

    def __cinit__(self, callback):
        if not callable(callback):
            _wrong_type("progress", "a callable", callback)
        self.callback = callback
        self.raised = None

    cdef check(self):
        if self.raised is not None:
            raise self.raised


# Runs on the verifying thread, which verifies without the GIL: it takes
# the GIL for the call.
cdef void _deliver_progress(void* state, uint64_t checked, uint64_t total) noexcept with gil:
    cdef _Progress progress = <_Progress>state
    if progress.raised is not None:
        return
    try:
        progress.callback(checked, total)
    except BaseException as exc:
        progress.raised = exc


cdef inline _Progress _progress_of(object progress):
    return None if progress is None else _Progress(progress)


cdef inline audit.ProgressDelivery _progress_delivery(_Progress reporter) noexcept:
    if reporter is None:
        return NULL
    return _deliver_progress


class AuditVerifyError(ValueError):
    """A verification of exported audit JSONL failed. The message is the
method's usual text ("audit chain parse failed: ...", "audit chain mode
mismatch: ..." or "audit chain verification failed: ..."); the attributes
say where, without parsing it:

stage: "parse", "mode" or "verification".
reason: the failure alone (for a broken chain, the text after "audit chain
broken at entry N: ").
position: the position in the chain (0 for the first entry of the first
segment) of the entry at fault, or for a line that is no entry the number
of entries before it; never the index an entry claims. None when the
failure is of no one line.
segment: which of the given segments (0 for verify_jsonl); None likewise.
line: the 1-based line in that segment; None likewise."""

    def __init__(self, message, stage, reason, position=None, segment=None, line=None):
        super().__init__(message)
        self.stage = stage
        self.reason = reason
        self.position = position
        self.segment = segment
        self.line = line


_STAGES = (None, "parse", "mode", "verification")
_STAGE_PREFIXES = (None, "audit chain parse failed: ", "", "audit chain verification failed: ")


# A verification's outcome: the progress callable's exception first, then the
# failure as AuditVerifyError.
cdef int _check_verified(const audit.VerifyOutcome& out, _Progress reporter) except -1:
    if reporter is not None:
        reporter.check()
    if out.stage == 0:
        return 0
    cdef str message = _STAGE_PREFIXES[out.stage] + _text(out.error)
    if out.placed:
        raise AuditVerifyError(message, _STAGES[out.stage], _text(out.reason), out.position, out.segment, out.line)
    raise AuditVerifyError(message, _STAGES[out.stage], _text(out.reason))


cdef vector[string_view] _segment_views(list held) except *:
    cdef vector[string_view] views
    for item in held:
        views.push_back(_bytes_view(item, "segments"))
    return views


from json import loads as _json_loads


cdef inline const core.AuditEntry* _entry_arg(object value) except NULL:
    if type(value) is not AuditEntry:
        _wrong_type("entry", "AuditEntry", value)
    return &(<AuditEntry>value).entry


# The one parameter of entries_since_jsonl is named `from`, which no def can
# spell: its arguments are bound here, with the interpreter's own messages.
cdef object _bind_from(tuple args, dict kwargs):
    cdef str method = "entries_since_jsonl()"
    for name in kwargs:
        if name != "from":
            raise TypeError(f"{method} got an unexpected keyword argument '{name}'")
    if len(args) > 1:
        raise TypeError(f"{method} takes at most 1 argument ({len(args) + len(kwargs)} given)")
    if args and kwargs:
        raise TypeError(f"argument for {method} given by name ('from') and position (1)")
    if args:
        return args[0]
    if not kwargs:
        raise TypeError(f"{method} missing required argument 'from' (pos 1)")
    return kwargs["from"]


@cython.final
@cython.auto_pickle(False)
cdef class AuditEntry:
    """AuditEntry(principal_id, action_name, verdict, verdict_detail, resource=None, decided_by=None, ip=None, evaluation_id=None, session_id=None)
--

A single audit-log entry, to pass to SignedAuditChain.append or
ManagedAuditChain.append.

Required: principal_id, action_name, verdict ("permit", "refuse" or
"invalidate") and verdict_detail. The entry gets a fresh UUID as its id,
and fresh UUIDs for evaluation_id and session_id when they are not given
(any of the usual UUID text forms is accepted); timestamp is the current
UTC time. resource, decided_by and ip are optional texts.

Raises ValueError "verdict must be 'permit'|'refuse'|'invalidate', got
'...'", "evaluation_id not a UUID: ..." or "session_id not a UUID: ..."."""

    cdef core.AuditEntry entry

    def __init__(self, principal_id, action_name, verdict, verdict_detail, resource=None, decided_by=None, ip=None,
                 evaluation_id=None, session_id=None):
        cdef core.AuditEntryInput input
        input.principal_id = to_text(principal_id, "principal_id")
        input.action_name = to_text(action_name, "action_name")
        input.verdict = to_text(verdict, "verdict")
        input.verdict_detail = to_text(verdict_detail, "verdict_detail")
        input.resource = to_optional_text(resource, "resource")
        input.decided_by = to_optional_text(decided_by, "decided_by")
        input.ip = to_optional_text(ip, "ip")
        input.evaluation_id = to_optional_text(evaluation_id, "evaluation_id")
        input.session_id = to_optional_text(session_id, "session_id")
        cdef core.Result[core.AuditEntry, core.InputError] made = core.make_audit_entry(move(input))
        if not made.has_value():
            raise_value_error("", made.error().message)
        self.entry = move(made.value())

    @property
    def id(self):
        """The entry's id (lowercase hyphenated UUID)."""
        return _text(self.entry.id.to_string())

    @property
    def principal_id(self):
        """The acting principal."""
        return _text(self.entry.principal_id)

    @property
    def action_name(self):
        """The gated action."""
        return _text(self.entry.action_name)

    @property
    def verdict(self):
        """"permit", "refuse" or "invalidate"."""
        return _text(self.entry.verdict)

    @property
    def evaluation_id(self):
        """The evaluation's id (lowercase hyphenated UUID)."""
        return _text(self.entry.evaluation_id.to_string())

    @property
    def session_id(self):
        """The session's id (lowercase hyphenated UUID)."""
        return _text(self.entry.session_id.to_string())

    @property
    def timestamp(self):
        """When the entry was made, in Unix seconds (float)."""
        return audit.utc_seconds(self.entry.timestamp)

    @property
    def timestamp_text(self):
        """timestamp as recorded: RFC 3339 UTC text ending in "Z"."""
        return _text(audit.utc_text(self.entry.timestamp))

    @property
    def resource(self):
        """The resource acted on, or None."""
        return _optional_text(self.entry.resource)

    @property
    def verdict_detail(self):
        """Free text describing the verdict."""
        return _text(self.entry.verdict_detail)

    @property
    def decided_by(self):
        """The deciding evaluator's name, or None."""
        return _optional_text(self.entry.decided_by)

    @property
    def ip(self):
        """The caller's address as recorded (not parsed), or None."""
        return _optional_text(self.entry.ip)

    @property
    def context_snapshot(self):
        """The recorded snapshot of the evaluated context as a JSON value
(dict, list, str, number, bool), or None."""
        cdef optional[string] snapshot = audit.audit_entry_snapshot_json(self.entry)
        if not snapshot.has_value():
            return None
        return _json_loads(_text(snapshot.value()))

    def __repr__(self):
        return f"AuditEntry(principal={self.principal_id}, action={self.action_name}, verdict={self.verdict})"


@cython.final
@cython.auto_pickle(False)
cdef class SignedAuditEntry:
    """One signed entry of an audit log, read from a JSONL line with
SignedAuditEntry.from_json; nothing is verified. Its recorded AuditEntry is
decoded as `entry`. Texts are as recorded: control characters included."""

    cdef audit.DecodedAuditEntry decoded

    def __init__(self, *args, **kwargs):
        raise TypeError("SignedAuditEntry is read with SignedAuditEntry.from_json")

    @staticmethod
    def from_json(line):
        """Reads one JSONL line (bytes or str; surrounding blanks and a
trailing newline are fine) as a signed audit entry of either format, with
its recorded AuditEntry decoded. Verifies nothing: use
SignedAuditChain.verify_jsonl for that.

Raises ValueError "audit entry parse failed: ..." when the line is not a
signed audit entry or its data is not an AuditEntry's JSON."""
        cdef bytes encoded = line.encode("utf-8", "surrogateescape") if isinstance(line, str) else None
        cdef string_view view = _bytes_view(line if encoded is None else encoded, "line")
        cdef core.Result[audit.DecodedAuditEntry, string] decoded = audit.decode_audit_line(view)
        if not decoded.has_value():
            raise_value_error("audit entry parse failed: ", decoded.error())
        cdef SignedAuditEntry out = SignedAuditEntry.__new__(SignedAuditEntry)
        out.decoded = move(decoded.value())
        return out

    @property
    def format(self):
        """1 (the signatures cover the recorded entry only) or 2 (they cover
its place in the chain too)."""
        return audit.entry_format_number(self.decoded.signed_entry)

    @property
    def index(self):
        """The index the entry claims."""
        return self.decoded.signed_entry.index

    @property
    def previous_hash(self):
        """The entry_hash it claims to follow (the chain anchor for index 0)."""
        return _text(self.decoded.signed_entry.previous_hash)

    @property
    def entry_hash(self):
        """Its hash as written (64 lowercase hex digits when well formed)."""
        return _text(self.decoded.signed_entry.entry_hash)

    @property
    def key_id(self):
        """The id of the key it names as its signer."""
        return _text(self.decoded.signed_entry.signed_payload.key_id)

    @property
    def nonce(self):
        """The signed payload's nonce."""
        return _text(self.decoded.signed_entry.signed_payload.nonce)

    @property
    def signed_at(self):
        """When it was signed, in Unix seconds (float)."""
        return audit.utc_seconds(self.decoded.signed_entry.signed_payload.signed_at)

    @property
    def signed_at_text(self):
        """signed_at as written: RFC 3339 UTC text ending in "Z"."""
        return _text(audit.utc_text(self.decoded.signed_entry.signed_payload.signed_at))

    @property
    def is_hybrid(self):
        """Whether it carries an Ed25519 signature besides the ML-DSA-65 one."""
        return self.decoded.signed_entry.hybrid()

    @property
    def mode(self):
        """"hybrid" or "pq-only"."""
        return "hybrid" if self.decoded.signed_entry.hybrid() else "pq-only"

    @property
    def entry(self):
        """The recorded AuditEntry (a copy)."""
        cdef AuditEntry out = AuditEntry.__new__(AuditEntry)
        out.entry = self.decoded.entry
        return out

    def __repr__(self):
        return f"SignedAuditEntry(index={self.index}, format={self.format}, mode={self.mode})"


@cython.final
@cython.auto_pickle(False)
cdef class AuditVerifyReport:
    """What SignedAuditChain.verify_segments_report found in a chain that
verified. Compare length and head_hash with the values kept elsewhere:
verification alone cannot tell that the newest entries were cut off."""

    cdef audit.AuditVerifyReport found

    @property
    def length(self):
        """Entries verified."""
        return self.found.entries

    @property
    def head_hash(self):
        """entry_hash of the last entry; the chain anchor when there is none."""
        return _text(self.found.head_hash)

    @property
    def original_format_entries(self):
        """Entries of format 1: their signatures do not cover their place."""
        return self.found.original_format_entries

    @property
    def head_segment(self):
        """Which segment holds the last entry; None when there is none."""
        return self.found.head_place.value().segment if self.found.head_place.has_value() else None

    @property
    def head_line(self):
        """The last entry's 1-based line in its segment; None when there is none."""
        return self.found.head_place.value().line if self.found.head_place.has_value() else None

    def __init__(self, *args, **kwargs):
        raise TypeError("AuditVerifyReport is returned by SignedAuditChain.verify_segments_report")

    def __repr__(self):
        return (f"AuditVerifyReport(length={self.length}, head_hash={self.head_hash!r}, "
                f"original_format_entries={self.original_format_entries})")


cdef AuditVerifyReport _report_of(const audit.AuditVerifyReport& found):
    cdef AuditVerifyReport out = AuditVerifyReport.__new__(AuditVerifyReport)
    out.found = found
    return out


cdef uint64_t _entry_format(object value) except? 0:
    return to_u64(value, "entry_format")


@cython.final
@cython.auto_pickle(False)
cdef class SignedAuditChain:
    """SignedAuditChain(keypair, hybrid=True, *, entry_format=2)
--

A tamper-evident, PQ-signed audit log. Each appended entry is signed
(ML-DSA-65, plus Ed25519 in hybrid mode) and linked to the previous one by
a SHA-256 hash chain. A verifier's mode must match the chain's mode, which
closes the signature-downgrade path.

entry_format=2 (the default): each entry's signatures also cover its index,
its previous hash, the chain's mode and the key id, so nobody without the
key can delete, reorder, duplicate or re-mode entries, strip their Ed25519
signatures, or splice in entries of another chain, and relink the rest:
verify finds it. entry_format=1 writes the original format for readers
that need it: its signatures cover the recorded entry alone, and anyone who
can edit the file can delete, reorder or duplicate entries and recompute
the hash chain without the key. Verification reads both; a log may move
from format 1 to format 2 once, never back.

Neither format shows that the newest entries were cut off: a log cut after
any entry verifies. Keep length and head_hash elsewhere too and compare
(verify_segments_report, ambrel audit verify --expect-head).

keypair: the audit writer's AmbrelKeyPair (keep it to this role: whoever
holds it can write a whole new chain). Pass the chain as Gate's
audit_chain to record every decision.

Raises ValueError "entry_format must be 1 or 2, got N"."""

    cdef audit.SignedChainHandle chain

    # Built in __cinit__, so that __new__ never leaves the handle empty.
    def __cinit__(self, keypair, hybrid=True, *, entry_format=2):
        if type(keypair) is not AmbrelKeyPair:
            _wrong_type("keypair", "AmbrelKeyPair", keypair)
        cdef bint is_hybrid = to_bool(hybrid, "hybrid")
        cdef core.Result[audit.EntryFormat, string] chosen = audit.entry_format_of(_entry_format(entry_format))
        if not chosen.has_value():
            raise_value_error("", chosen.error())
        self.chain = audit.signed_chain_new((<AmbrelKeyPair>keypair).pair.get()[0], is_hybrid, chosen.value())

    def append(self, entry):
        """Signs and links a copy of the AuditEntry; returns the new length.

Raises RuntimeError "append failed: ..." when signing fails; the chain is
then unchanged."""
        cdef core.Result[audit.SignedAuditEntry, pq.PqError] appended = self.chain.get().append(
            _entry_arg(entry)[0])
        if not appended.has_value():
            _raise(RuntimeError, "append failed: ", appended.error().to_string())
        return appended.value().index + 1  # the new length

    def verify(self, public_keys):
        """Verifies every retained entry in place against the bundle, in this
chain's mode; returns None. A pruned chain fails here: verify its pruned
part and tail with verify_jsonl_segments.

Raises ValueError "audit chain verification failed: audit chain broken at
entry N: ..."."""
        cdef const pq.PublicKeyBundle* keys = _bundle_arg(public_keys, "public_keys")
        cdef pq.PqStatus verified
        with nogil:
            verified = self.chain.get().verify(keys[0])
        if not verified.has_value():
            raise_value_error("audit chain verification failed: ", verified.error().to_string())

    def export_jsonl(self):
        """Returns the retained entries as JSONL bytes, one signed entry per
line, each line ending in a newline (empty bytes for no entry)."""
        return _bytes_of(self.chain.get().export_jsonl())

    @staticmethod
    def verify_jsonl(data, public_keys, hybrid=None, *, require_signed_links=False, progress=None):
        """Verifies an exported chain from its first entry; returns the number
of entries.

hybrid=None takes the mode the entries show (an empty export verifies
nothing and returns 0); True or False requires that mode and refuses a
chain of the other one before any signature is checked. data is bytes,
public_keys the writer's PublicKeyBundle. require_signed_links=True
refuses format-1 entries, whose signatures do not cover their place.
progress, when given, is called as progress(checked, total) while
signatures are checked, on this thread, ending with checked == total; an
exception it raises is raised once the verification returns.

A format-2 chain that verifies is the writer's, entry for entry and in
order, from its first entry to its last; a format-1 chain only shows that
each entry's content was signed. Neither shows that entries after the last
one were cut off.

Raises AuditVerifyError (a ValueError) "audit chain parse failed: ...",
"audit chain mode mismatch: ..." or "audit chain verification failed:
audit chain broken at entry N: REASON", N being the entry's position in
the chain; its attributes give stage, reason, position, segment and line."""
        cdef string_view view = _bytes_view(data, "data")
        cdef const pq.PublicKeyBundle* keys = _bundle_arg(public_keys, "public_keys")
        cdef optional[cbool] mode = _optional_mode(hybrid)
        cdef bint signed_links = to_bool(require_signed_links, "require_signed_links")
        cdef _Progress reporter = _progress_of(progress)
        cdef audit.ProgressDelivery deliver = _progress_delivery(reporter)
        cdef void* state = <void*>reporter
        cdef audit.VerifyOutcome out
        # data (bytes, immutable) and public_keys stay referenced meanwhile.
        with nogil:
            audit.audit_verify_jsonl(view, keys[0], mode, signed_links, deliver, state, out)
        _check_verified(out, reporter)
        return out.report.entries

    def prune_before(self, before):
        """Drops the in-memory entries with index below `before`; returns how
many were dropped. The head hash and the length stay, so appending
continues the same chain.

Entries [0, before) must have been stored durably first (for example with
export_jsonl): they cannot be restored afterwards. A value above the length
prunes everything; a negative one raises OverflowError."""
        cdef uint64_t index = to_u64(before, "before")
        return self.chain.get().prune_before(index)

    @cython.embedsignature(False)
    def entries_since_jsonl(self, *args, **kwargs):
        """entries_since_jsonl($self, from)
--

Returns JSONL bytes of the retained entries with index `from` or above
(empty bytes when `from` is at or past the length).

Raises ValueError "entries_since failed: ..." when `from` is below
base_index (those entries were pruned)."""
        cdef uint64_t start = to_u64(_bind_from(args, kwargs), "from")
        cdef core.Result[string, pq.PqError] exported = self.chain.get().entries_since_jsonl(start)
        if not exported.has_value():
            if exported.error().kind == pq.PqErrorKind.kAuditChainBroken:  # `from` was evicted
                _raise(ValueError, "entries_since failed: ", exported.error().to_string())
            _raise(RuntimeError, "export: ", exported.error().to_string())
        return _bytes_of(exported.value())

    @staticmethod
    def verify_jsonl_segments(segments, public_keys, hybrid=None, *, require_signed_links=False, progress=None):
        """Verifies a chain split over ordered JSONL segments (sink files,
optionally followed by the in-memory tail) as one chain from its first
entry; returns the total number of entries.

The first segment that holds entries fixes the mode (or is checked against
hybrid when given). segments is a sequence of bytes. require_signed_links
and progress are as for verify_jsonl (progress counting over all
segments); so is what a verified chain shows.

Raises AuditVerifyError (a ValueError) "audit chain parse failed: ...",
"audit chain mode mismatch: ..." or "audit chain verification failed: ..."
on tampering, a gap, a reorder, a splice or a mode mismatch; its segment
and line attributes say where."""
        return SignedAuditChain.verify_segments_report(segments, public_keys, hybrid,
                                                       require_signed_links=require_signed_links,
                                                       progress=progress).length

    @staticmethod
    def verify_segments_report(segments, public_keys, hybrid=None, *, require_signed_links=False, progress=None):
        """verify_jsonl_segments, returning an AuditVerifyReport: the length,
the head hash, the number of format-1 entries and where the last entry
is. Raises as verify_jsonl_segments."""
        _require_sequence(segments, "segments", "a sequence of bytes")
        cdef list held = list(segments)  # keeps every view below valid
        cdef vector[string_view] views = _segment_views(held)
        cdef const pq.PublicKeyBundle* keys = _bundle_arg(public_keys, "public_keys")
        cdef optional[cbool] mode = _optional_mode(hybrid)
        cdef bint signed_links = to_bool(require_signed_links, "require_signed_links")
        cdef _Progress reporter = _progress_of(progress)
        cdef audit.ProgressDelivery deliver = _progress_delivery(reporter)
        cdef void* state = <void*>reporter
        cdef audit.VerifyOutcome out
        with nogil:
            audit.audit_verify_segments(views, keys[0], mode, signed_links, deliver, state, out)
        _check_verified(out, reporter)
        return _report_of(out.report)

    @property
    def length(self):
        """Logical length: every entry ever appended, pruned ones included."""
        return self.chain.get().length()

    @property
    def is_empty(self):
        """Whether nothing was ever appended."""
        return self.chain.get().is_empty()

    @property
    def head_hash(self):
        """Hash of the newest entry; the chain anchor while the chain is empty."""
        return _text(self.chain.get().head_hash())

    @property
    def is_hybrid(self):
        """Whether this chain was built with hybrid (ML-DSA + Ed25519) signing."""
        return self.chain.get().hybrid()

    @property
    def base_index(self):
        """Index of the oldest entry still in memory (0 until the first pruning)."""
        return self.chain.get().base_index()

    @property
    def resident_entries(self):
        """Entries currently in memory (length - base_index)."""
        return self.chain.get().resident_entries()

    @property
    def anchor_hash(self):
        """The previous hash the oldest retained entry chains from (the head
hash when nothing is retained). verify_jsonl_segments always verifies from
the first entry, so a pruned chain is verified with its stored segments
followed by the in-memory tail."""
        return _text(self.chain.get().anchor_hash())

    def __len__(self):
        return _length_of(self.chain.get().length())


@cython.final
@cython.auto_pickle(False)
cdef class ManagedAuditChain:
    """ManagedAuditChain(keypair, sink_path, hybrid=True, max_entries=None, max_bytes=None, flush_interval_secs=None, min_retained=256, on_sink_failure=..., buffer_ceiling=1000000, resume=False, *, entry_format=2, lock_timeout_secs=0.0)
--

A SignedAuditChain whose memory stays bounded: a background worker moves
old entries durably into the JSONL file at sink_path whenever a configured
trigger fires (max_entries, max_bytes, flush_interval_secs; any
combination). Without a trigger there is no worker: call flush or drain,
and drain before letting go, since undrained entries are not written.

Eviction is transactional: entries leave memory only after the file write
was forced to disk, so a write failure never loses an entry.
on_sink_failure chooses the backpressure while the disk is unavailable:
"buffer" (the default) keeps appending until buffer_ceiling entries are in
memory; "reject" refuses appends while a trigger threshold is exceeded.
min_retained is how many of the newest entries an ordinary flush leaves in
memory.

One chain writes one file: the chain opens sink_path at construction
(creating it with mode 0600), refuses a symbolic link or anything but a
regular file, and holds an exclusive lock on the file until it is
released, so a second chain on the same file, in this process or another,
fails. lock_timeout_secs is how long construction waits for the lock of
another chain. A file whose last line is not an audit entry (a key file,
say) is refused and left unchanged; a last line torn by a crash after a
complete entry is cut off. When the file's directory does not exist yet,
the first flush opens the file instead.

resume=True continues the chain stored in the sink file (its last entry
must verify under this key pair, in this mode); a missing or empty file
starts a new chain. entry_format is as for SignedAuditChain: a resumed
format-1 log continues in format 2 (the move happens once); a format-2 log
cannot be continued with entry_format=1. Without it the file is simply appended to, so give
each new chain its own file.

Verify the whole chain by passing the file's bytes followed by
export_tail_jsonl() to SignedAuditChain.verify_jsonl. flush and drain write
the file without holding the GIL, and so does the worker's final drain when
the chain is released (by this object or by a Gate that shares it).

Raises ValueError for an on_sink_failure other than "buffer" or "reject",
an entry_format other than 1 or 2, a negative, infinite or NaN
flush_interval_secs or lock_timeout_secs, a file that is not an audit log
("serialization error: audit sink open: PATH: ...") or a sink file whose
chain cannot be resumed ("audit chain resume failed: ..."); RuntimeError
when the path cannot be the sink's file (a symbolic link, not a regular
file, locked by another chain: "serialization error: audit sink open:
PATH: ...") or the worker thread cannot be started."""

    cdef audit.ManagedChainHandle chain

    # Built in __cinit__, so that __new__ never leaves the handle empty.
    def __cinit__(self, keypair, sink_path, hybrid=True, max_entries=None, max_bytes=None,
                  flush_interval_secs=None, min_retained=256, on_sink_failure="buffer", buffer_ceiling=1000000,
                  resume=False, *, entry_format=2, lock_timeout_secs=0.0):
        if type(keypair) is not AmbrelKeyPair:
            _wrong_type("keypair", "AmbrelKeyPair", keypair)
        cdef string path = to_path(sink_path, "sink_path")
        cdef bint is_hybrid = to_bool(hybrid, "hybrid")
        cdef optional[uint64_t] entries = to_optional_u64(max_entries, "max_entries")
        cdef optional[uint64_t] size = to_optional_u64(max_bytes, "max_bytes")
        cdef optional[double] interval = to_optional_float(flush_interval_secs, "flush_interval_secs")
        cdef uint64_t retained = to_u64(min_retained, "min_retained")
        cdef string policy = to_text(on_sink_failure, "on_sink_failure")
        cdef uint64_t ceiling = to_u64(buffer_ceiling, "buffer_ceiling")
        cdef bint resuming = to_bool(resume, "resume")
        cdef uint64_t format_number = _entry_format(entry_format)
        cdef double lock_wait = to_float(lock_timeout_secs, "lock_timeout_secs")
        cdef const pq.AmbrelKeyPair* pair = (<AmbrelKeyPair>keypair).pair.get()
        cdef audit.ManagedChainHandle handle
        cdef string error
        cdef int outcome
        # Waits for the file's lock and reads the file.
        with nogil:
            outcome = audit.managed_chain_open(pair[0], path, is_hybrid, entries, size, interval, retained, policy,
                                               ceiling, resuming, format_number, lock_wait, handle, error)
        _hand_over_log_events()  # a torn last line cut
        if outcome == 1 or outcome == 5:
            raise_value_error("", error)
        if outcome == 2:
            raise_value_error("audit chain resume failed: ", error)
        if outcome == 3 or outcome == 4:
            _raise(RuntimeError, "", error)
        self.chain = handle

    def __dealloc__(self):
        # The last holder's release stops the worker, which drains to the
        # file first: waited for without the GIL.
        with nogil:
            self.chain.reset()

    def append(self, entry):
        """Signs and links a copy of the entry; returns the new length.

Raises RuntimeError when backpressure refuses it: the buffer ceiling is
reached ("buffer"), or the sink is failing and a threshold is exceeded
("reject")."""
        cdef core.Result[audit.SignedAuditEntry, pq.PqError] appended = self.chain.get().append(
            _entry_arg(entry)[0])
        if not appended.has_value():
            _raise(RuntimeError, "append failed: ", appended.error().to_string())
        return appended.value().index + 1  # the new length

    def flush(self):
        """One flush cycle now, on this thread: writes all but the newest
min_retained entries to the sink file, then drops them from memory.
Returns the number of entries evicted.

Raises RuntimeError "flush failed: ..." when the sink cannot be written;
the entries then stay in memory."""
        cdef core.Result[uint64_t, pq.PqError] evicted
        with nogil:
            evicted = self.chain.get().flush()
        if not evicted.has_value():
            _raise(RuntimeError, "flush failed: ", evicted.error().to_string())
        return evicted.value()

    def drain(self):
        """Like flush, but writes every resident entry (min_retained is
ignored). Returns the number of entries evicted.

Raises RuntimeError "drain failed: ..." when the sink cannot be written."""
        cdef core.Result[uint64_t, pq.PqError] evicted
        with nogil:
            evicted = self.chain.get().drain()
        if not evicted.has_value():
            _raise(RuntimeError, "drain failed: ", evicted.error().to_string())
        return evicted.value()

    def export_tail_jsonl(self):
        """JSONL bytes of the in-memory tail. The sink file's bytes followed by
these bytes are the whole chain from its first entry."""
        return _bytes_of(self.chain.get().export_tail_jsonl())

    def stats(self):
        """A snapshot of the chain's counters as a dict with the keys
entries_appended, entries_evicted, resident_entries, resident_bytes,
sink_failures (ints), sink_healthy (bool) and last_flush_index (int)."""
        cdef audit.ManagedAuditStats stats = self.chain.get().stats()
        return {
            "entries_appended": stats.entries_appended,
            "entries_evicted": stats.entries_evicted,
            "resident_entries": stats.resident_entries,
            "resident_bytes": stats.resident_bytes,
            "sink_failures": stats.sink_failures,
            "sink_healthy": stats.sink_healthy,
            "last_flush_index": stats.last_flush_index,
        }

    @property
    def length(self):
        """Logical length: every entry ever appended, evicted ones included."""
        return self.chain.get().chain().length()

    @property
    def is_empty(self):
        """Whether nothing was ever appended."""
        return self.chain.get().chain().is_empty()

    @property
    def head_hash(self):
        """Hash of the newest entry; the chain anchor while the chain is empty."""
        return _text(self.chain.get().chain().head_hash())

    @property
    def base_index(self):
        """Index of the oldest entry still in memory."""
        return self.chain.get().chain().base_index()

    @property
    def resident_entries(self):
        """Entries currently in memory."""
        return self.chain.get().chain().resident_entries()

    @property
    def resident_bytes(self):
        """Estimate of the memory the resident entries hold."""
        return self.chain.get().chain().resident_bytes()

    @property
    def anchor_hash(self):
        """The previous hash the oldest resident entry chains from."""
        return _text(self.chain.get().chain().anchor_hash())

    @property
    def is_hybrid(self):
        """Whether this chain was built with hybrid (ML-DSA + Ed25519) signing."""
        return self.chain.get().chain().hybrid()

    def __len__(self):
        return _length_of(self.chain.get().chain().length())
