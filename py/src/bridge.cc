#include "bridge.h"

#include <cmath>
#include <cstdio>

namespace ambrel::py {

namespace {

// Moves a loaded set into `out`, or the error into `error`: its display text
// ("policy parse error: ...") or only the reader's message.
bool take_policy_set(Result<PolicySet, PolicyError>&& loaded, PolicySet& out, std::string& error,
                     bool with_prefix) {
  if (!loaded) {
    error = with_prefix ? loaded.error().to_string() : loaded.error().text;
    return false;
  }
  out = std::move(loaded).value();
  return true;
}

}  // namespace

bool policy_from_toml(const std::string& text, PolicySet& out, std::string& error) {
  return take_policy_set(policy_set_from_toml(text), out, error, true);
}

bool policy_from_json(const std::string& text, PolicySet& out, std::string& error) {
  return take_policy_set(policy_set_from_json(text), out, error, false);
}

bool policy_from_value(const json::Value& tree, PolicySet& out, std::string& error) {
  return take_policy_set(policy_set_from_value(tree), out, error, false);
}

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

ActionContext new_context() {
  return ActionContext::make({}, PrincipalKind::kUser, {}, {}, std::nullopt, {}, SessionState::make_new(),
                             std::nullopt, std::nullopt, std::nullopt);
}

bool set_principal_kind(ActionContext& context, const std::string& kind) {
  const auto parsed = parse_principal_kind(kind);
  if (!parsed) return false;
  context.principal_kind = *parsed;
  return true;
}

std::optional<IpAddr> parse_ip(const std::string& text) { return IpAddr::parse(text); }

Uuid session_uuid_or_random(const std::string& text) {
  auto parsed = Uuid::parse(text);
  return parsed ? *parsed : Uuid::new_v4();
}

bool set_session_started_at(ActionContext& context, std::int64_t unix_seconds) {
  const auto time = UtcTime::from_unix(unix_seconds);
  if (!time) return false;
  context.session.started_at = *time;
  return true;
}

void set_param_number(ActionContext& context, const std::string& key, double value) {
  context.params.insert_or_assign(key, std::isfinite(value) ? json::Value(value) : json::Value());
}

void set_param_text(ActionContext& context, const std::string& key, const std::string& value) {
  context.params.insert_or_assign(key, json::Value(value));
}

int verdict_kind(const Verdict& verdict) { return static_cast<int>(verdict.index()); }
const PermitToken& verdict_token(const Verdict& verdict) { return std::get<Permit>(verdict).token; }
const Refuse& verdict_refuse(const Verdict& verdict) { return std::get<Refuse>(verdict); }
const InvalidationScope& verdict_scope(const Verdict& verdict) { return std::get<Invalidate>(verdict).scope; }
std::string refuse_code_name(const Refuse& refuse) { return std::string(to_string(refuse.code)); }

bool parse_uuid(const std::string& text, Uuid& out, std::string& error) {
  auto parsed = Uuid::parse(text);
  if (!parsed) {
    error = parsed.error();
    return false;
  }
  out = *parsed;
  return true;
}

bool utc_from_unix(std::int64_t seconds, UtcTime& out) {
  const auto time = UtcTime::from_unix(seconds);
  if (!time) return false;
  out = *time;
  return true;
}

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

std::string target_kind(const InvalidationScope& scope) {
  switch (scope.target.kind) {
    case InvalidationTarget::Kind::kSession: return "session";
    case InvalidationTarget::Kind::kPrincipal: return "principal";
    case InvalidationTarget::Kind::kRole: return "role";
  }
  return "session";
}

std::string target_id(const InvalidationScope& scope) {
  return scope.target.kind == InvalidationTarget::Kind::kSession ? scope.target.session.to_string()
                                                                 : scope.target.id;
}

}  // namespace ambrel::py
