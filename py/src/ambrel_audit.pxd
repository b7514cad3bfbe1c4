# Declarations of the signed and managed audit chains that the module uses.
from libc.stdint cimport uint64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.vector cimport vector

from ambrel_core cimport AuditEntry, GateOptions, Uuid
from ambrel_pq cimport AmbrelKeyPair, PublicKeyBundle


cdef extern from "ambrel/pq/audit.h" namespace "ambrel::pq":
    cdef cppclass SignedAuditChain:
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
        string export_tail_jsonl() except +
        ManagedAuditStats stats()
        const SignedAuditChain& chain()


cdef extern from "audit_bridge.h" namespace "ambrel::py":
    ctypedef shared_ptr[SignedAuditChain] SignedChainHandle
    ctypedef shared_ptr[ManagedAuditChain] ManagedChainHandle

    void audit_entry_stamp(AuditEntry& entry) except +
    Uuid random_uuid() except +

    SignedChainHandle signed_chain_new(const AmbrelKeyPair& pair, cbool hybrid) except +
    cbool signed_chain_append(SignedAuditChain& chain, const AuditEntry& entry, uint64_t& length,
                              string& error) except +
    # Those marked nogil are called without the GIL (they read files, sign or
    # verify, or wait for the worker).
    cbool signed_chain_verify(const SignedAuditChain& chain, const PublicKeyBundle& keys,
                              string& error) except + nogil
    int signed_chain_entries_since(const SignedAuditChain& chain, uint64_t start, string& out,
                                   string& error) except +
    ctypedef void (*ProgressDelivery)(void* state, uint64_t checked, uint64_t total) noexcept nogil
    int audit_verify_jsonl(string_view data, const PublicKeyBundle& keys, const optional[cbool]& hybrid,
                           ProgressDelivery deliver, void* state, uint64_t& count, string& error) except + nogil
    int audit_verify_jsonl_segments(const vector[string_view]& segments, const PublicKeyBundle& keys,
                                    const optional[cbool]& hybrid, ProgressDelivery deliver, void* state,
                                    uint64_t& count, string& error) except + nogil

    int managed_chain_open(const AmbrelKeyPair& pair, const string& sink_path, cbool hybrid,
                           const optional[uint64_t]& max_entries, const optional[uint64_t]& max_bytes,
                           const optional[double]& flush_interval_secs, uint64_t min_retained,
                           const string& on_sink_failure, uint64_t buffer_ceiling, cbool resume,
                           double lock_timeout_secs, ManagedChainHandle& out, string& error) except + nogil
    cbool managed_chain_append(ManagedAuditChain& chain, const AuditEntry& entry, uint64_t& length,
                               string& error) except +
    cbool managed_chain_flush(ManagedAuditChain& chain, cbool drain, uint64_t& evicted,
                              string& error) except + nogil

    void set_audit_signed_chain(GateOptions& options, const SignedChainHandle& chain) except +
    void set_audit_managed_chain(GateOptions& options, const ManagedChainHandle& chain) except +
