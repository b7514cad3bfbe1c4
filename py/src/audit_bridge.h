// What the Cython layer cannot spell itself around the audit chains: the
// entry's fields in Python's forms, a chain's construction, a progress
// callback, the gate's audit hook.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
// Verification reports its progress to `deliver`.
void deliver_progress(pq::AuditVerifyOptions& options, ProgressDelivery deliver, void* state);

// --------------------------------------------------------------------- gate
// The gate appends every outcome's entry to the chain it shares.
void set_audit_signed_chain(GateOptions& options, const SignedChainHandle& chain);
void set_audit_managed_chain(GateOptions& options, const ManagedChainHandle& chain);

}  // namespace ambrel::py
