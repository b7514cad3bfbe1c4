# Declarations of the signed and managed audit chains that the module uses.
from libc.stdint cimport uint64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.vector cimport vector
from libc.stddef cimport size_t

from ambrel_core cimport AuditEntry, GateOptions, Result, UtcTime, Uuid
from ambrel_pq cimport AmbrelKeyPair, PqError, PqStatus, PublicKeyBundle


cdef extern from "ambrel/pq/signed_payload.h" namespace "ambrel::pq":
    cdef cppclass SignedPayload:
        string key_id
        UtcTime signed_at
        string nonce


cdef extern from "ambrel/pq/audit.h" namespace "ambrel::pq":
    cdef cppclass SignedAuditEntry:
        uint64_t index
        string previous_hash
        SignedPayload signed_payload
        string entry_hash
        cbool hybrid()

    cdef cppclass DecodedAuditEntry:
        SignedAuditEntry signed_entry
        AuditEntry entry

    cdef cppclass EntryPlace:
        uint64_t position
        size_t segment
        uint64_t line

    cdef cppclass AuditVerifyReport:
        uint64_t entries
        string head_hash
        uint64_t original_format_entries
        optional[EntryPlace] head_place

    cdef enum class EntryFormat:
        kOriginal
        kSignedLinks

    # 1 or 2; else the error text "entry_format must be 1 or 2, got {n}".
    Result[EntryFormat, string] entry_format_of(uint64_t number) except +

    # One JSONL line decoded; nothing verified.
    Result[DecodedAuditEntry, string] decode_audit_line(string_view line) except +

    # Those marked nogil are called without the GIL (they read files, sign or
    # verify, or wait for the worker).
    cdef cppclass SignedAuditChain:
        Result[SignedAuditEntry, PqError] append(const AuditEntry& entry) except +
        PqStatus verify(const PublicKeyBundle& keys) except + nogil
        uint64_t length()
        cbool is_empty()
        string head_hash() except +
        uint64_t base_index()
        uint64_t resident_entries()
        uint64_t resident_bytes()
        string anchor_hash() except +
        cbool hybrid()
        uint64_t prune_before(uint64_t before)
        string export_jsonl() except +
        Result[string, PqError] entries_since_jsonl(uint64_t start) except +


cdef extern from "ambrel/pq/audit_sink.h" namespace "ambrel::pq":
    cdef cppclass ManagedAuditStats:
        uint64_t entries_appended
        uint64_t entries_evicted
        uint64_t resident_entries
        uint64_t resident_bytes
        uint64_t sink_failures
        cbool sink_healthy
        uint64_t last_flush_index

    cdef cppclass ManagedAuditChain:
        Result[SignedAuditEntry, PqError] append(const AuditEntry& entry) except +
        Result[uint64_t, PqError] flush() except + nogil
        Result[uint64_t, PqError] drain() except + nogil
        string export_tail_jsonl() except +
        ManagedAuditStats stats()
        const SignedAuditChain& chain()


cdef extern from "audit_bridge.h" namespace "ambrel::py":
    ctypedef shared_ptr[SignedAuditChain] SignedChainHandle
    ctypedef shared_ptr[ManagedAuditChain] ManagedChainHandle

    string utc_text(const UtcTime& time) except +
    double utc_seconds(const UtcTime& time)
    optional[string] audit_entry_snapshot_json(const AuditEntry& entry) except +
    int entry_format_number(const SignedAuditEntry& entry)

    SignedChainHandle signed_chain_new(const AmbrelKeyPair& pair, cbool hybrid, EntryFormat entry_format) except +
    # Those marked nogil are called without the GIL.
    ctypedef void (*ProgressDelivery)(void* state, uint64_t checked, uint64_t total) noexcept nogil
    cdef cppclass VerifyOutcome:
        int stage
        string error
        string reason
        cbool placed
        uint64_t position
        uint64_t segment
        uint64_t line
        AuditVerifyReport report
    void audit_verify_jsonl(string_view data, const PublicKeyBundle& keys, const optional[cbool]& hybrid,
                            cbool require_signed_links, ProgressDelivery deliver, void* state,
                            VerifyOutcome& out) except + nogil
    void audit_verify_segments(const vector[string_view]& segments, const PublicKeyBundle& keys,
                               const optional[cbool]& hybrid, cbool require_signed_links, ProgressDelivery deliver,
                               void* state, VerifyOutcome& out) except + nogil

    int managed_chain_open(const AmbrelKeyPair& pair, const string& sink_path, cbool hybrid,
                           const optional[uint64_t]& max_entries, const optional[uint64_t]& max_bytes,
                           const optional[double]& flush_interval_secs, uint64_t min_retained,
                           const string& on_sink_failure, uint64_t buffer_ceiling, cbool resume,
                           uint64_t entry_format, double lock_timeout_secs, ManagedChainHandle& out, string& error) except + nogil

    void set_audit_signed_chain(GateOptions& options, const SignedChainHandle& chain) except +
    void set_audit_managed_chain(GateOptions& options, const ManagedChainHandle& chain) except +
