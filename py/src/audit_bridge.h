// Adapters from the audit chains to shapes the Cython layer can declare
// (out-parameters, status codes, std::string bytes). Each function calls one
// core operation; error texts are the core display texts, and the Cython
// layer adds the per-method prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/gate.h"
#include "ambrel/core/verdict.h"
#include "ambrel/pq/audit.h"
#include "ambrel/pq/audit_sink.h"
#include "ambrel/pq/keys.h"

namespace ambrel::py {

using SignedChainHandle = std::shared_ptr<pq::SignedAuditChain>;
using ManagedChainHandle = std::shared_ptr<pq::ManagedAuditChain>;

// -------------------------------------------------------------------- entry
// The entry's fields in the forms Python gets them.
std::string utc_text(const UtcTime& time);
double utc_seconds(const UtcTime& time);
std::optional<std::string> audit_entry_snapshot_json(const AuditEntry& entry);

int entry_format_number(const pq::SignedAuditEntry& entry);

// -------------------------------------------------------------- signed chain
// A new chain from its first entry.
SignedChainHandle signed_chain_new(const pq::AmbrelKeyPair& pair, bool hybrid, pq::EntryFormat entry_format);

// Called on the verifying thread, which does not hold the GIL (the
// verification runs without it), with the entries checked so far and the
// total; `state` is the Cython layer's own.
using ProgressDelivery = void (*)(void* state, std::uint64_t checked, std::uint64_t total);

// What a verification of exported bytes came to.
struct VerifyOutcome {
  // 0: verified; 1: the bytes do not parse (or mix modes); 2: the caller's
  // mode is not the chain's; 3: an entry does not verify.
  int stage = 0;
  std::string error;   // the display text (stage 2: the whole message)
  std::string reason;  // a broken chain's reason alone; else `error`
  // Where the fault is, when it is at one line.
  bool placed = false;
  std::uint64_t position = 0;
  std::uint64_t segment = 0;
  std::uint64_t line = 0;
  pq::AuditVerifyReport report;  // stage 0
};

// `deliver` may be null (no progress wanted).
void audit_verify_jsonl(std::string_view data, const pq::PublicKeyBundle& keys, const std::optional<bool>& hybrid,
                        bool require_signed_links, ProgressDelivery deliver, void* state, VerifyOutcome& out);
void audit_verify_segments(const std::vector<std::string_view>& segments, const pq::PublicKeyBundle& keys,
                           const std::optional<bool>& hybrid, bool require_signed_links, ProgressDelivery deliver,
                           void* state, VerifyOutcome& out);

// ------------------------------------------------------------- managed chain
// 0: opened; 1: a configuration value is refused (`error` is the whole
// message); 2: resuming the sink file's chain failed; 3: the worker thread
// could not be started; 4: the path cannot be the sink's file (a symlink,
// not a regular file, its lock still held after `lock_timeout_secs`); 5:
// the file is not an audit log. Blocks on the file and the lock: called
// without the GIL.
int managed_chain_open(const pq::AmbrelKeyPair& pair, const std::string& sink_path, bool hybrid,
                       const std::optional<std::uint64_t>& max_entries, const std::optional<std::uint64_t>& max_bytes,
                       const std::optional<double>& flush_interval_secs, std::uint64_t min_retained,
                       const std::string& on_sink_failure, std::uint64_t buffer_ceiling, bool resume,
                       std::uint64_t entry_format, double lock_timeout_secs, ManagedChainHandle& out, std::string& error);

// --------------------------------------------------------------------- gate
// The gate appends every outcome's entry to the chain it shares.
void set_audit_signed_chain(GateOptions& options, const SignedChainHandle& chain);
void set_audit_managed_chain(GateOptions& options, const ManagedChainHandle& chain);

}  // namespace ambrel::py
