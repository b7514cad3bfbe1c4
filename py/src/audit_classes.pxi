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


# A verification's result: the progress callable's exception first, then the
# failure, else the number of entries.
cdef object _verified_count(int outcome, uint64_t count, const string& error, _Progress reporter):
    if reporter is not None:
        reporter.check()
    if outcome == 1:
        raise_value_error("audit chain parse failed: ", error)
    if outcome == 2:
        raise_value_error("", error)  # the whole "audit chain mode mismatch: ..." text
    if outcome == 3:
        raise_value_error("audit chain verification failed: ", error)
    return count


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
        cdef core.AuditEntry entry
        entry.principal_id = to_text(principal_id, "principal_id")
        entry.action_name = to_text(action_name, "action_name")
        entry.verdict = to_text(verdict, "verdict")
        entry.verdict_detail = to_text(verdict_detail, "verdict_detail")
        entry.resource = to_optional_text(resource, "resource")
        entry.decided_by = to_optional_text(decided_by, "decided_by")
        entry.ip = to_optional_text(ip, "ip")
        cdef optional[string] evaluation_text = to_optional_text(evaluation_id, "evaluation_id")
        cdef optional[string] session_text = to_optional_text(session_id, "session_id")

        cdef str verdict_str = _text(entry.verdict)
        if verdict_str not in ("permit", "refuse", "invalidate"):
            raise ValueError(f"verdict must be 'permit'|'refuse'|'invalidate', got '{verdict_str}'")
        cdef string error
        if not evaluation_text.has_value():
            entry.evaluation_id = audit.random_uuid()
        elif not core.parse_uuid(evaluation_text.value(), entry.evaluation_id, error):
            raise_value_error("evaluation_id not a UUID: ", error)
        if not session_text.has_value():
            entry.session_id = audit.random_uuid()
        elif not core.parse_uuid(session_text.value(), entry.session_id, error):
            raise_value_error("session_id not a UUID: ", error)
        audit.audit_entry_stamp(entry)
        self.entry = move(entry)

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

    def __repr__(self):
        return f"AuditEntry(principal={self.principal_id}, action={self.action_name}, verdict={self.verdict})"


@cython.final
@cython.auto_pickle(False)
cdef class SignedAuditChain:
    """SignedAuditChain(keypair, hybrid=True)
--

A tamper-evident, PQ-signed audit log. Each appended entry is signed
(ML-DSA-65, plus Ed25519 in hybrid mode) and linked to the previous one by
a SHA-256 hash chain, so verify detects reordering, insertion, deletion,
mutation and splicing across modes. A verifier's mode must match the
chain's mode, which closes the signature-downgrade path.

keypair: the audit writer's AmbrelKeyPair (keep it to this role: whoever
holds it can write a whole new chain). Verification cannot tell that the
newest entries were cut off: keep length and head_hash elsewhere too.
Pass the chain as Gate's audit_chain to record every decision."""

    cdef audit.SignedChainHandle chain

    # Built in __cinit__, so that __new__ never leaves the handle empty.
    def __cinit__(self, keypair, hybrid=True):
        if type(keypair) is not AmbrelKeyPair:
            _wrong_type("keypair", "AmbrelKeyPair", keypair)
        cdef bint is_hybrid = to_bool(hybrid, "hybrid")
        self.chain = audit.signed_chain_new((<AmbrelKeyPair>keypair).pair.get()[0], is_hybrid)

    def append(self, entry):
        """Signs and links a copy of the AuditEntry; returns the new length.

Raises RuntimeError "append failed: ..." when signing fails; the chain is
then unchanged."""
        cdef const core.AuditEntry* item = _entry_arg(entry)
        cdef uint64_t length = 0
        cdef string error
        if not audit.signed_chain_append(self.chain.get()[0], item[0], length, error):
            _raise(RuntimeError, "append failed: ", error)
        return length

    def verify(self, public_keys):
        """Verifies every retained entry in place against the bundle, in this
chain's mode; returns None. A pruned chain fails here: verify its pruned
part and tail with verify_jsonl_segments.

Raises ValueError "audit chain verification failed: audit chain broken at
entry N: ..."."""
        cdef const pq.PublicKeyBundle* keys = _bundle_arg(public_keys, "public_keys")
        cdef string error
        cdef cbool verified
        with nogil:
            verified = audit.signed_chain_verify(self.chain.get()[0], keys[0], error)
        if not verified:
            raise_value_error("audit chain verification failed: ", error)

    def export_jsonl(self):
        """Returns the retained entries as JSONL bytes, one signed entry per
line, each line ending in a newline (empty bytes for no entry)."""
        return _bytes_of(self.chain.get().export_jsonl())

    @staticmethod
    def verify_jsonl(data, public_keys, hybrid=None, *, progress=None):
        """Verifies an exported chain from its first entry; returns the number
of entries.

hybrid=None takes the mode the entries show (an empty export verifies
nothing and returns 0); True or False requires that mode and refuses a
chain of the other one before any signature is checked. data is bytes,
public_keys the writer's PublicKeyBundle. progress, when given, is called
as progress(checked, total) while signatures are checked, on this thread,
ending with checked == total; an exception it raises is raised once the
verification returns.

Raises ValueError "audit chain parse failed: ...", "audit chain mode
mismatch: ..." or "audit chain verification failed: audit chain broken at
entry N: REASON"."""
        cdef string_view view = _bytes_view(data, "data")
        cdef const pq.PublicKeyBundle* keys = _bundle_arg(public_keys, "public_keys")
        cdef optional[cbool] mode = _optional_mode(hybrid)
        cdef _Progress reporter = _progress_of(progress)
        cdef audit.ProgressDelivery deliver = _progress_delivery(reporter)
        cdef void* state = <void*>reporter
        cdef uint64_t count = 0
        cdef string error
        cdef int outcome
        # data (bytes, immutable) and public_keys stay referenced meanwhile.
        with nogil:
            outcome = audit.audit_verify_jsonl(view, keys[0], mode, deliver, state, count, error)
        return _verified_count(outcome, count, error, reporter)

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
        cdef string out
        cdef string error
        cdef int outcome = audit.signed_chain_entries_since(self.chain.get()[0], start, out, error)
        if outcome == 1:
            raise_value_error("entries_since failed: ", error)
        if outcome == 2:
            _raise(RuntimeError, "export: ", error)
        return _bytes_of(out)

    @staticmethod
    def verify_jsonl_segments(segments, public_keys, hybrid=None, *, progress=None):
        """Verifies a chain split over ordered JSONL segments (sink files,
optionally followed by the in-memory tail) as one chain from its first
entry; returns the total number of entries.

The first segment that holds entries fixes the mode (or is checked against
hybrid when given). segments is a sequence of bytes. progress is as for
verify_jsonl, counting over all segments.

Raises ValueError "audit chain parse failed: ...", "audit chain mode
mismatch: ..." or "audit chain verification failed: ..." on tampering, a
gap, a reorder, a splice or a mode mismatch."""
        _require_sequence(segments, "segments", "a sequence of bytes")
        cdef list held = list(segments)  # keeps every view below valid
        cdef vector[string_view] views
        for item in held:
            views.push_back(_bytes_view(item, "segments"))
        cdef const pq.PublicKeyBundle* keys = _bundle_arg(public_keys, "public_keys")
        cdef optional[cbool] mode = _optional_mode(hybrid)
        cdef _Progress reporter = _progress_of(progress)
        cdef audit.ProgressDelivery deliver = _progress_delivery(reporter)
        cdef void* state = <void*>reporter
        cdef uint64_t count = 0
        cdef string error
        cdef int outcome
        with nogil:
            outcome = audit.audit_verify_jsonl_segments(views, keys[0], mode, deliver, state, count, error)
        return _verified_count(outcome, count, error, reporter)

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
    """ManagedAuditChain(keypair, sink_path, hybrid=True, max_entries=None, max_bytes=None, flush_interval_secs=None, min_retained=256, on_sink_failure=..., buffer_ceiling=1000000, resume=False, *, lock_timeout_secs=0.0)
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
starts a new chain. Without it the file is simply appended to, so give
each new chain its own file.

Verify the whole chain by passing the file's bytes followed by
export_tail_jsonl() to SignedAuditChain.verify_jsonl. flush and drain write
the file without holding the GIL, and so does the worker's final drain when
the chain is released (by this object or by a Gate that shares it).

Raises ValueError for an on_sink_failure other than "buffer" or "reject",
a negative, infinite or NaN flush_interval_secs or lock_timeout_secs, a
file that is not an audit log ("serialization error: audit sink open:
PATH: ...") or a sink file whose chain cannot be resumed ("audit chain
resume failed: ..."); RuntimeError when the path cannot be the sink's file
(a symbolic link, not a regular file, locked by another chain:
"serialization error: audit sink open: PATH: ...") or the worker thread
cannot be started."""

    cdef audit.ManagedChainHandle chain

    # Built in __cinit__, so that __new__ never leaves the handle empty.
    def __cinit__(self, keypair, sink_path, hybrid=True, max_entries=None, max_bytes=None,
                  flush_interval_secs=None, min_retained=256, on_sink_failure="buffer", buffer_ceiling=1000000,
                  resume=False, *, lock_timeout_secs=0.0):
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
        cdef double lock_wait = to_float(lock_timeout_secs, "lock_timeout_secs")
        cdef const pq.AmbrelKeyPair* pair = (<AmbrelKeyPair>keypair).pair.get()
        cdef audit.ManagedChainHandle handle
        cdef string error
        cdef int outcome
        # Waits for the file's lock and reads the file.
        with nogil:
            outcome = audit.managed_chain_open(pair[0], path, is_hybrid, entries, size, interval, retained, policy,
                                               ceiling, resuming, lock_wait, handle, error)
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
        cdef const core.AuditEntry* item = _entry_arg(entry)
        cdef uint64_t length = 0
        cdef string error
        if not audit.managed_chain_append(self.chain.get()[0], item[0], length, error):
            _raise(RuntimeError, "append failed: ", error)
        return length

    def flush(self):
        """One flush cycle now, on this thread: writes all but the newest
min_retained entries to the sink file, then drops them from memory.
Returns the number of entries evicted.

Raises RuntimeError "flush failed: ..." when the sink cannot be written;
the entries then stay in memory."""
        cdef uint64_t evicted = 0
        cdef string error
        cdef cbool flushed
        with nogil:
            flushed = audit.managed_chain_flush(self.chain.get()[0], False, evicted, error)
        if not flushed:
            _raise(RuntimeError, "flush failed: ", error)
        return evicted

    def drain(self):
        """Like flush, but writes every resident entry (min_retained is
ignored). Returns the number of entries evicted.

Raises RuntimeError "drain failed: ..." when the sink cannot be written."""
        cdef uint64_t evicted = 0
        cdef string error
        cdef cbool drained
        with nogil:
            drained = audit.managed_chain_flush(self.chain.get()[0], True, evicted, error)
        if not drained:
            _raise(RuntimeError, "drain failed: ", error)
        return evicted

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
