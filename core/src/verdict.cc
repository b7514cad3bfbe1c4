#include "ambrel/core/verdict.h"

#include "ambrel/core/json_record.h"
#include "ambrel/core/string_map.h"

#include <cmath>
#include <mutex>
#include <unordered_set>
#include <cstdio>

namespace ambrel {
namespace {

using json::Members;
using json::read_bool;
using json::read_count;
using json::read_number;
using json::read_text;
using json::read_time;
using json::type_error;

void append_le64(std::vector<std::uint8_t>& out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

constexpr InvalidationTarget::Kind kTargetKinds[] = {InvalidationTarget::Kind::kSession,
                                                    InvalidationTarget::Kind::kPrincipal,
                                                    InvalidationTarget::Kind::kRole};

// The kind's lowercase name: the key of its JSON form and its Python text.
std::string_view target_kind_name(InvalidationTarget::Kind kind) {
  switch (kind) {
    case InvalidationTarget::Kind::kSession: return "session";
    case InvalidationTarget::Kind::kPrincipal: return "principal";
    case InvalidationTarget::Kind::kRole: return "role";
  }
  return "?";
}

std::optional<InvalidationTarget::Kind> parse_target_kind(std::string_view text) {
  for (const InvalidationTarget::Kind kind : kTargetKinds) {
    if (target_kind_name(kind) == text) return kind;
  }
  return std::nullopt;
}

}  // namespace

PermitToken PermitToken::make(const Uuid& evaluation_id, std::string_view action_name, UtcTime now) {
  PermitToken token;
  token.token_id = Uuid::new_v4();
  token.evaluation_id = evaluation_id;
  token.issued_at = now;
  // Clamped at the end of the representable range, which no real clock reaches.
  token.expires_at = now.plus_seconds(kLifetimeSeconds).value_or(now);
  token.action_name = std::string(action_name);
  return token;
}

std::vector<std::uint8_t> PermitToken::canonical_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(48 + action_name.size());
  out.insert(out.end(), token_id.bytes().begin(), token_id.bytes().end());
  out.insert(out.end(), evaluation_id.bytes().begin(), evaluation_id.bytes().end());
  append_le64(out, issued_at.unix_seconds());
  append_le64(out, expires_at.unix_seconds());
  out.insert(out.end(), action_name.begin(), action_name.end());
  return out;
}

std::string_view to_string(RefuseCode code) {
  switch (code) {
    case RefuseCode::kIdentityFailed: return "IDENTITY_FAILED";
    case RefuseCode::kPolicyDenied: return "POLICY_DENIED";
    case RefuseCode::kNoPolicyMatch: return "NO_POLICY_MATCH";
    case RefuseCode::kRateLimitExceeded: return "RATE_LIMIT_EXCEEDED";
    case RefuseCode::kSessionInvalid: return "SESSION_INVALID";
    case RefuseCode::kInvariantViolation: return "INVARIANT_VIOLATION";
    case RefuseCode::kDriftDetected: return "DRIFT_DETECTED";
    case RefuseCode::kPermitExpired: return "PERMIT_EXPIRED";
  }
  return "?";
}

Result<InvalidationTarget, InputError> InvalidationTarget::parse(std::string_view kind, std::string_view id) {
  const auto target_kind = parse_target_kind(kind);
  if (!target_kind) {
    return Err(InputError{"target_kind must be 'session'|'principal'|'role', got '" + std::string(kind) + "'"});
  }
  switch (*target_kind) {
    case Kind::kSession: {
      auto session = Uuid::parse(id);
      if (!session) return Err(InputError{"target_id not a UUID: " + session.error()});
      return for_session(*session);
    }
    case Kind::kPrincipal:
      return for_principal(std::string(id));
    case Kind::kRole:
      break;
  }
  return for_role(std::string(id));
}

std::string_view InvalidationTarget::kind_name() const { return target_kind_name(kind); }

std::string InvalidationTarget::id_text() const {
  return kind == Kind::kSession ? session.to_string() : id;
}

std::string InvalidationTarget::to_string() const {
  std::string out;
  switch (kind) {
    case Kind::kSession:
      return "Session(" + session.to_string() + ")";
    case Kind::kPrincipal:
      out = "Principal(";
      break;
    case Kind::kRole:
      out = "Role(";
      break;
  }
  // Quoted as a JSON string: backslash, quote and control characters escaped.
  json::write_string(out, id);
  out.push_back(')');
  return out;
}

std::string InvalidationScope::to_string() const {
  return "invalidate " + target.to_string() + " by " + evaluator + ": " + reason;
}

std::string Refuse::to_string() const {
  std::string out = "[";
  out += ambrel::to_string(code);
  out += "] ";
  out += evaluator;
  out += ": ";
  out += reason;
  return out;
}

PolicyName PolicyName::intern(std::string_view text) {
  // Node-based: an element keeps its address when the set grows.
  static std::mutex mu;
  static std::unordered_set<std::string, StringHash, std::equal_to<>> names;  // guarded by mu
  std::lock_guard lock(mu);
  auto found = names.find(text);
  if (found == names.end()) found = names.emplace(text).first;
  return PolicyName(&*found);
}

PolicyName deciding_policy(const Verdict& v) {
  if (const auto* permit = std::get_if<Permit>(&v)) return permit->policy;
  if (const auto* refuse = std::get_if<Refuse>(&v)) return refuse->policy;
  return {};
}

// ---------------------------------------------------------------- JSON forms
// (below: to_json / *_from_json for GeoLocation, DeviceFingerprint,
// SessionState and InvalidationScope)

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(json::Null{});
}

json::Value optional_number(const std::optional<double>& number) {
  return number ? json::Value(*number) : json::Value(json::Null{});
}

template <typename T>
json::Value optional_record(const std::optional<T>& record) {
  return record ? to_json(*record) : json::Value(json::Null{});
}

Result<Uuid, std::string> read_uuid(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const std::string text, read_text(value));
  auto uuid = Uuid::parse(text);
  if (!uuid) return Err("invalid UUID: " + uuid.error());
  return *uuid;
}

Result<IpAddr, std::string> read_ip(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const std::string text, read_text(value));
  const auto ip = IpAddr::parse(text);
  if (!ip) return Err("invalid IP address " + json::describe(value));
  return *ip;
}

Result<std::vector<std::string>, std::string> read_texts(const json::Value& value) {
  if (value.kind() != json::Value::Kind::kArray) return Err(type_error(value, "a sequence of strings"));
  std::vector<std::string> texts;
  texts.reserve(value.as_array().size());
  for (std::size_t i = 0; i < value.as_array().size(); ++i) {
    auto text = read_text(value.as_array()[i]);
    if (!text) return Err("element " + std::to_string(i) + ": " + text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<InvalidationTarget, std::string> read_target(const json::Value& value) {
  constexpr std::string_view kVariants = "`session`, `principal`, `role`";
  if (value.kind() != json::Value::Kind::kObject) {
    return Err(type_error(value, "a map with one of the keys " + std::string(kVariants)));
  }
  const json::Object& members = value.as_object();
  if (members.size() != 1) {
    return Err("expected exactly one of the keys " + std::string(kVariants) + ", found " +
               std::to_string(members.size()) + " keys");
  }
  const auto& [key, payload] = members.front();
  const auto kind = parse_target_kind(key);
  if (!kind) return Err("unknown variant `" + key + "`, expected one of " + std::string(kVariants));
  if (*kind == InvalidationTarget::Kind::kSession) {
    AMBREL_ASSIGN_OR_RETURN(const Uuid id, read_uuid(payload));
    return InvalidationTarget::for_session(id);
  }
  AMBREL_ASSIGN_OR_RETURN(std::string id, read_text(payload));
  return *kind == InvalidationTarget::Kind::kRole ? InvalidationTarget::for_role(std::move(id))
                                                  : InvalidationTarget::for_principal(std::move(id));
}

json::Value target_json(const InvalidationTarget& target) {
  return json::Object{{std::string(target.kind_name()), json::Value(target.id_text())}};
}

}  // namespace

json::Value to_json(const GeoLocation& geo) {
  return json::Object{
      {"country_code", json::Value(geo.country_code)},
      {"region", optional_text(geo.region)},
      {"city", optional_text(geo.city)},
      {"latitude", optional_number(geo.latitude)},
      {"longitude", optional_number(geo.longitude)},
  };
}

json::Value to_json(const DeviceFingerprint& device) {
  return json::Object{
      {"hash", json::Value(device.hash)},
      {"description", optional_text(device.description)},
  };
}

json::Value to_json(const SessionState& state) {
  json::Array history;
  history.reserve(state.action_history.size());
  for (const std::string& action : state.action_history) history.emplace_back(action);
  return json::Object{
      {"session_id", json::Value(state.session_id.to_string())},
      {"started_at", json::Value(state.started_at.to_rfc3339())},
      {"action_count", json::Value(state.action_count)},
      {"action_history", json::Value(std::move(history))},
      {"invalidated", json::Value(state.invalidated)},
      {"origin_ip", state.origin_ip ? json::Value(state.origin_ip->to_string()) : json::Value()},
      {"origin_device", optional_record(state.origin_device)},
      {"origin_geo", optional_record(state.origin_geo)},
  };
}

json::Value to_json(const InvalidationScope& scope) {
  return json::Object{
      {"target", target_json(scope.target)},
      {"reason", json::Value(scope.reason)},
      {"evaluator", json::Value(scope.evaluator)},
  };
}

Result<GeoLocation, std::string> geo_location_from_json(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const Members members, Members::of(value, "GeoLocation"));
  GeoLocation geo;
  AMBREL_ASSIGN_OR_RETURN(geo.country_code, members.required("country_code", &read_text));
  AMBREL_ASSIGN_OR_RETURN(geo.region, members.optional("region", &read_text));
  AMBREL_ASSIGN_OR_RETURN(geo.city, members.optional("city", &read_text));
  AMBREL_ASSIGN_OR_RETURN(geo.latitude, members.optional("latitude", &read_number));
  AMBREL_ASSIGN_OR_RETURN(geo.longitude, members.optional("longitude", &read_number));
  return geo;
}

Result<DeviceFingerprint, std::string> device_fingerprint_from_json(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const Members members, Members::of(value, "DeviceFingerprint"));
  DeviceFingerprint device;
  AMBREL_ASSIGN_OR_RETURN(device.hash, members.required("hash", &read_text));
  AMBREL_ASSIGN_OR_RETURN(device.description, members.optional("description", &read_text));
  return device;
}

Result<SessionState, std::string> session_state_from_json(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const Members members, Members::of(value, "SessionState"));
  SessionState state;
  AMBREL_ASSIGN_OR_RETURN(state.session_id, members.required("session_id", &read_uuid));
  AMBREL_ASSIGN_OR_RETURN(state.started_at, members.required("started_at", &read_time));
  AMBREL_ASSIGN_OR_RETURN(state.action_count, members.required("action_count", &read_count));
  AMBREL_ASSIGN_OR_RETURN(auto history, members.optional("action_history", &read_texts));
  state.action_history = std::move(history).value_or(std::vector<std::string>{});
  AMBREL_ASSIGN_OR_RETURN(const auto invalidated, members.optional("invalidated", &read_bool));
  state.invalidated = invalidated.value_or(false);
  AMBREL_ASSIGN_OR_RETURN(state.origin_ip, members.optional("origin_ip", &read_ip));
  AMBREL_ASSIGN_OR_RETURN(state.origin_device,
                          members.optional("origin_device", &device_fingerprint_from_json));
  AMBREL_ASSIGN_OR_RETURN(state.origin_geo, members.optional("origin_geo", &geo_location_from_json));
  return state;
}

Result<InvalidationScope, std::string> invalidation_scope_from_json(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const Members members, Members::of(value, "InvalidationScope"));
  InvalidationScope scope;
  AMBREL_ASSIGN_OR_RETURN(scope.target, members.required("target", &read_target));
  AMBREL_ASSIGN_OR_RETURN(scope.reason, members.required("reason", &read_text));
  AMBREL_ASSIGN_OR_RETURN(scope.evaluator, members.required("evaluator", &read_text));
  return scope;
}

std::string session_state_to_json_text(const SessionState& state) {
  return json::write(to_json(state));
}

Result<SessionState, std::string> session_state_from_json_text(std::string_view text) {
  AMBREL_ASSIGN_OR_RETURN(const json::Value value, json::parse(text));
  return session_state_from_json(value);
}

std::string invalidation_scope_to_json_text(const InvalidationScope& scope) {
  return json::write(to_json(scope));
}

Result<InvalidationScope, std::string> invalidation_scope_from_json_text(std::string_view text) {
  AMBREL_ASSIGN_OR_RETURN(const json::Value value, json::parse(text));
  return invalidation_scope_from_json(value);
}

}  // namespace ambrel
