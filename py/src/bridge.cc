#include "bridge.h"

#include <cstdio>

namespace ambrel::py {

json::Value value_null() { return json::Value(); }
json::Value value_bool(bool b) { return json::Value(b); }
json::Value value_int(std::int64_t i) { return json::Value(i); }
json::Value value_uint(std::uint64_t u) { return json::Value(u); }
json::Value value_float(double d) { return json::Value(d); }
json::Value value_string(const std::string& s) { return json::Value(s); }
json::Value value_array() { return json::Value(json::Array{}); }
json::Value value_object() { return json::Value(json::Object{}); }

void value_append(json::Value& container, json::Value item) {
  container.as_array().push_back(std::move(item));
}

void value_insert(json::Value& container, const std::string& key, json::Value item) {
  container.as_object().emplace_back(key, std::move(item));
}

GateHandle assemble_gate(const PolicySet& policies, const GateOptions& options) {
  AssembledGate assembled = assemble(policies, options);
  // Python hands the gate Redis stores only, and in-memory or Redis broadcasters.
  const bool networked_broadcaster =
      options.broadcaster != nullptr &&
      dynamic_cast<const InMemoryInvalidationBroadcaster*>(options.broadcaster.get()) == nullptr;
  return GateHandle{std::move(assembled.gate), std::move(assembled.policy),
                    options.rate_store != nullptr || networked_broadcaster};
}

void add_param_invariant(GateOptions& options, const std::string& name, const std::string& param,
                         double limit) {
  options.invariants.push_back(ParamInvariantOption{name, param, limit});
}

const PermitToken& verdict_token(const Verdict& verdict) { return std::get<Permit>(verdict).token; }
const Refuse& verdict_refuse(const Verdict& verdict) { return std::get<Refuse>(verdict); }
const InvalidationScope& verdict_scope(const Verdict& verdict) { return std::get<Invalidate>(verdict).scope; }

void set_fixed_clock(GateOptions& options, const UtcTime& time) {
  options.clock = std::make_shared<FixedClock>(time);
}

std::string step_kind(const ExplainStep& step) { return std::string(to_string(step.kind)); }

std::string canonical_bytes(const PermitToken& token) {
  const std::vector<std::uint8_t> bytes = token.canonical_bytes();
  return std::string(bytes.begin(), bytes.end());
}

bool has_signature(const PermitToken& token) { return token.signature.has_value(); }

std::string signature_bytes(const PermitToken& token) {
  return std::string(token.signature->begin(), token.signature->end());
}

void set_signature(PermitToken& token, const std::string& bytes) {
  token.signature = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string geo_repr(const GeoLocation& geo) {
  std::string out = "GeoLocation(" + geo.country_code;
  if (geo.region) out += "/" + *geo.region;
  if (geo.latitude && geo.longitude) {
    char buffer[720];  // two of the widest "%.4f" doubles
    std::snprintf(buffer, sizeof buffer, ", %.4f,%.4f", *geo.latitude, *geo.longitude);
    out += buffer;
  }
  out += ")";
  return out;
}

}  // namespace ambrel::py
