// Adapters between the core's C++23 vocabulary (Result, variant, maps with
// transparent comparators) and the shapes the Cython layer can declare: plain
// functions with out-parameters and a bool for success. No decisions are made
// here; each function calls one core operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/core/gate.h"
#include "ambrel/core/json.h"
#include "ambrel/core/policy.h"
#include "ambrel/core/verdict.h"

namespace ambrel::py {

// ----------------------------------------------------------------- policies

// `error` receives the display text: "policy parse error: ...".
bool policy_from_toml(const std::string& text, PolicySet& out, std::string& error);
// `error` receives the reader's own message (the caller adds its prefix).
bool policy_from_json(const std::string& text, PolicySet& out, std::string& error);
bool policy_from_value(const json::Value& tree, PolicySet& out, std::string& error);

// Value-tree building for Gate.from_dict.
json::Value value_null();
json::Value value_bool(bool b);
json::Value value_int(std::int64_t i);
json::Value value_uint(std::uint64_t u);
json::Value value_float(double d);
json::Value value_string(const std::string& s);
json::Value value_array();
json::Value value_object();
// REQUIRES: `container` is an array / an object.
void value_append(json::Value& container, json::Value item);
void value_insert(json::Value& container, const std::string& key, json::Value item);

// --------------------------------------------------------------------- gate

struct GateHandle {
  std::shared_ptr<const Gate> gate;
  std::shared_ptr<PolicyEvaluator> policy;
  // An evaluation may wait on a server (a Redis rate store or broadcaster):
  // the binding lets other Python threads run meanwhile.
  bool waits_on_network = false;
};

GateHandle assemble_gate(const PolicySet& policies, const GateOptions& options);
void add_param_invariant(GateOptions& options, const std::string& name, const std::string& param,
                         double limit);

// ------------------------------------------------------------------ context

// A context with a fresh evaluation id, the current time and a new session.
ActionContext new_context();
bool set_principal_kind(ActionContext& context, const std::string& kind);
// Absent when `text` is not an IP address.
std::optional<IpAddr> parse_ip(const std::string& text);
// A random session id when `text` is not a UUID.
Uuid session_uuid_or_random(const std::string& text);
bool set_session_started_at(ActionContext& context, std::int64_t unix_seconds);
// Stores a JSON number; NaN and the infinities become JSON null.
void set_param_number(ActionContext& context, const std::string& key, double value);
void set_param_text(ActionContext& context, const std::string& key, const std::string& value);

// ------------------------------------------------------------------ results

// 0 permit, 1 refuse, 2 invalidate.
int verdict_kind(const Verdict& verdict);
// REQUIRES: the matching kind.
const PermitToken& verdict_token(const Verdict& verdict);
const Refuse& verdict_refuse(const Verdict& verdict);
const InvalidationScope& verdict_scope(const Verdict& verdict);
std::string refuse_code_name(const Refuse& refuse);

// PermitToken pieces.
bool parse_uuid(const std::string& text, Uuid& out, std::string& error);
bool utc_from_unix(std::int64_t seconds, UtcTime& out);
std::string canonical_bytes(const PermitToken& token);
bool has_signature(const PermitToken& token);
std::string signature_bytes(const PermitToken& token);
void set_signature(PermitToken& token, const std::string& bytes);

// Texts for reprs and properties.
std::string geo_repr(const GeoLocation& geo);
// "session", "principal" or "role", and the target's id text.
std::string target_kind(const InvalidationScope& scope);
std::string target_id(const InvalidationScope& scope);

}  // namespace ambrel::py
