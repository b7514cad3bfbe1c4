// The description of one action to be gated (ActionContext), with its
// principal kind, location, device and session records, and how a caller
// outside C++ builds one from texts and numbers, every value checked
// (build_context, set_param).
//
// All records are plain values, copied across component boundaries.
// Thread safety: values; functions are pure but for the fresh ids and the
// clock readings they take.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrel/core/ip.h"
#include "ambrel/core/json.h"
#include "ambrel/core/result.h"
#include "ambrel/core/time.h"
#include "ambrel/core/uuid.h"

namespace ambrel {

// ---------------------------------------------------------------- principals

enum class PrincipalKind : std::uint8_t { kUser, kAgent, kService, kScheduler, kExternal };

// "user", "agent", "service", "scheduler" or "external".
std::string_view to_string(PrincipalKind kind);
// Exact, case-sensitive match of the five text forms.
std::optional<PrincipalKind> parse_principal_kind(std::string_view text);

// ------------------------------------------------------- location and device

struct GeoLocation {
  std::string country_code;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<double> latitude;
  std::optional<double> longitude;

  // Haversine distance in km; absent when either side lacks a coordinate.
  std::optional<double> distance_km(const GeoLocation& other) const;

  friend bool operator==(const GeoLocation&, const GeoLocation&) = default;
};

// Haversine distance in kilometres between two points given in degrees.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

struct DeviceFingerprint {
  std::string hash;
  std::optional<std::string> description;

  // Equal only when hash and description are both equal.
  friend bool operator==(const DeviceFingerprint&, const DeviceFingerprint&) = default;
};

// ------------------------------------------------------------------- session

struct SessionState {
  Uuid session_id;
  UtcTime started_at;
  std::uint64_t action_count = 0;
  std::vector<std::string> action_history;  // kept by callers; the engine never reads it
  bool invalidated = false;
  std::optional<IpAddr> origin_ip;
  std::optional<DeviceFingerprint> origin_device;
  std::optional<GeoLocation> origin_geo;

  // A fresh random session id, started now, nothing else known.
  static SessionState make_new();

  friend bool operator==(const SessionState&, const SessionState&) = default;
};

// ------------------------------------------------------------------- context

// Action parameters: numeric checks read JSON numbers, membership checks
// read JSON strings.
using Params = std::map<std::string, json::Value, std::less<>>;

struct ActionContext {
  // principal
  std::string principal_id;
  PrincipalKind principal_kind = PrincipalKind::kUser;
  std::vector<std::string> roles;
  // action
  std::string action_name;
  std::optional<std::string> resource;
  Params params;
  // session
  SessionState session;
  // environment
  std::optional<IpAddr> ip;
  std::optional<GeoLocation> current_geo;
  std::optional<DeviceFingerprint> device;
  // generated when built
  Uuid evaluation_id;
  UtcTime timestamp;

  // A context with a fresh random evaluation_id and timestamp = now.
  static ActionContext make(std::string principal_id, PrincipalKind principal_kind,
                            std::vector<std::string> roles, std::string action_name,
                            std::optional<std::string> resource, Params params,
                            SessionState session, std::optional<IpAddr> ip,
                            std::optional<GeoLocation> current_geo,
                            std::optional<DeviceFingerprint> device);
};

// ------------------------------------------------------- building from input
//
// What a caller outside C++ (the Python module, the command line) describes
// is checked here, once: a value the engine cannot read is an error, never a
// silent absence that would weaken a check.

// Why a caller's description was refused. The message is the whole text,
// for example "session_id not a UUID: ...".
struct InputError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// An action context as texts and numbers, before any is read.
struct ContextInput {
  std::string principal_id;
  std::string principal_kind;  // "user", "agent", "service", "scheduler" or "external"
  std::string action_name;
  std::vector<std::string> roles;
  std::optional<std::string> resource;
  Params params;  // finite numbers and texts; see set_param
  std::optional<std::string> ip;
  std::optional<std::string> session_id;  // absent: a fresh random one
  std::optional<GeoLocation> current_geo;
  std::optional<GeoLocation> origin_geo;
  std::optional<std::string> origin_ip;
  std::optional<DeviceFingerprint> device;
  std::optional<DeviceFingerprint> origin_device;
  std::optional<std::int64_t> session_started_at;  // Unix seconds; absent: now
  std::optional<std::uint64_t> action_count;       // absent: 0
};

// The context `input` describes, with a fresh evaluation id and the current
// time. Checks, in order, the first failure being returned:
//   "unknown principal kind: {kind}"
//   "session_started_at: {seconds} is not a valid unix timestamp"
//   "parameter '{key}' must be a finite number, got {nan|inf|-inf}" (or
//   "... must be a number or a text, got {kind}")
//   "ip not an IP address: '{text}'"
//   "session_id not a UUID: {parser's message}"
//   "origin_ip not an IP address: '{text}'"
// Consumes `input`.
[[nodiscard]] Result<ActionContext, InputError> build_context(ContextInput&& input);

// A UUID argument of a caller's, named `name` in the error ("{name} not a
// UUID: {parser's message}"); absent gives a fresh random one.
[[nodiscard]] Result<Uuid, InputError> uuid_argument(std::string_view name, const std::optional<std::string>& text);

// Inserts or replaces one parameter, consuming key and value: a number or a
// text. NaN and the infinities (which is what a number beyond the double
// range converts to) would read as "not a number" and pass the invariants
// that cap them: they are refused with the parameter message above,
// leaving the context unchanged. A text is always taken.
[[nodiscard]] Result<void, InputError> set_param(ActionContext& context, std::string&& key, double number);
void set_param(ActionContext& context, std::string&& key, std::string&& text);

}  // namespace ambrel
