#include "audit_bridge.h"

#include "ambrel/core/json.h"

namespace ambrel::py {

std::string utc_text(const UtcTime& time) { return time.to_rfc3339(); }

double utc_seconds(const UtcTime& time) {
  return static_cast<double>(time.unix_seconds()) + static_cast<double>(time.subsec_nanos()) / 1e9;
}

std::optional<std::string> audit_entry_snapshot_json(const AuditEntry& entry) {
  if (!entry.context_snapshot) return std::nullopt;
  return json::write(*entry.context_snapshot);
}

int entry_format_number(const pq::SignedAuditEntry& entry) { return static_cast<int>(entry.format); }

SignedChainHandle signed_chain_new(const pq::AmbrelKeyPair& pair, bool hybrid, pq::EntryFormat entry_format) {
  return std::make_shared<pq::SignedAuditChain>(pair, hybrid, pq::ChainStart{}, entry_format);
}

void deliver_progress(pq::AuditVerifyOptions& options, ProgressDelivery deliver, void* state) {
  options.progress = [deliver, state](std::uint64_t checked, std::uint64_t total) { deliver(state, checked, total); };
}

void set_audit_signed_chain(GateOptions& options, const SignedChainHandle& chain) {
  options.audit_hook = pq::make_audit_hook(chain);
}

void set_audit_managed_chain(GateOptions& options, const ManagedChainHandle& chain) {
  options.audit_hook = pq::make_audit_hook(chain);
}

}  // namespace ambrel::py
