// The records every part of the gate engine passes around: the action to be
// gated (ActionContext) with its principal kind, location, device and session;
// the outcome of an evaluation (Verdict) with its PermitToken or
// InvalidationScope; the audit record of an outcome (AuditEntry); and the
// Evaluator interface through which the gate consults its chain.
//
// All records are plain values, copied across component boundaries.
// Thread safety: values; the Evaluator interface requires implementations to
// allow concurrent evaluate() calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// Inserts or replaces one parameter (consuming key and value): a number or a text. NaN and the
// infinities (which is what a number beyond the double range converts to)
// would read as "not a number" and pass the invariants that cap them: they
// are refused with the parameter message above, like any other kind of
// value, leaving the context unchanged.
[[nodiscard]] Result<void, InputError> set_param(ActionContext& context, std::string&& key, json::Value&& value);

// -------------------------------------------------------------------- tokens

struct PermitToken {
  static constexpr std::int64_t kLifetimeSeconds = 30;  // fixed; no option changes it

  Uuid token_id;
  Uuid evaluation_id;
  UtcTime issued_at;
  UtcTime expires_at;
  std::string action_name;
  std::optional<std::vector<std::uint8_t>> signature;

  // A fresh random token_id, issued at `now`, expiring 30 s later, unsigned.
  // Every component that permits uses this one constructor.
  static PermitToken make(const Uuid& evaluation_id, std::string_view action_name,
                          UtcTime now = UtcTime::now());

  // The bytes a token signer signs: token_id (16), evaluation_id (16),
  // issued_at and expires_at as whole Unix seconds, signed 64-bit
  // little-endian (8 + 8), then action_name as UTF-8. The signature is not
  // covered.
  std::vector<std::uint8_t> canonical_bytes() const;

  friend bool operator==(const PermitToken&, const PermitToken&) = default;
};

// ------------------------------------------------------------------ verdicts

enum class RefuseCode : std::uint8_t {
  kIdentityFailed,
  kPolicyDenied,
  kNoPolicyMatch,
  kRateLimitExceeded,
  kSessionInvalid,
  kInvariantViolation,
  kDriftDetected,
  kPermitExpired,
};

// The code's name, for example "POLICY_DENIED".
std::string_view to_string(RefuseCode code);

struct InvalidationTarget {
  enum class Kind : std::uint8_t { kSession, kPrincipal, kRole };
  Kind kind = Kind::kSession;
  Uuid session;     // kSession
  std::string id;   // kPrincipal: the principal id; kRole: the role name

  static InvalidationTarget for_session(const Uuid& id) { return {Kind::kSession, id, {}}; }
  static InvalidationTarget for_principal(std::string id) { return {Kind::kPrincipal, {}, std::move(id)}; }
  static InvalidationTarget for_role(std::string role) { return {Kind::kRole, {}, std::move(role)}; }

  // From a kind text ("session", "principal" or "role") and the target's id
  // text (a session UUID, a principal id or a role name). Errors:
  // "target_kind must be 'session'|'principal'|'role', got '{kind}'" and
  // "target_id not a UUID: {parser's message}".
  [[nodiscard]] static Result<InvalidationTarget, InputError> parse(std::string_view kind, std::string_view id);

  // "session", "principal" or "role".
  std::string_view kind_name() const;
  // The session UUID's text, the principal id or the role name.
  std::string id_text() const;

  // Session(<uuid>), Principal("<id>") or Role("<name>"); quoted payloads
  // escape backslash, double quote and control characters.
  std::string to_string() const;

  friend bool operator==(const InvalidationTarget&, const InvalidationTarget&) = default;
};

struct InvalidationScope {
  std::string reason;
  std::string evaluator;
  InvalidationTarget target;

  // "invalidate {target} by {evaluator}: {reason}".
  std::string to_string() const;

  friend bool operator==(const InvalidationScope&, const InvalidationScope&) = default;
};

struct Permit {
  PermitToken token;
  friend bool operator==(const Permit&, const Permit&) = default;
};

struct Refuse {
  std::string evaluator;
  std::string reason;
  RefuseCode code;

  // "[" + code + "] " + evaluator + ": " + reason.
  std::string to_string() const;
  friend bool operator==(const Refuse&, const Refuse&) = default;
};

struct Invalidate {
  InvalidationScope scope;
  friend bool operator==(const Invalidate&, const Invalidate&) = default;
};

using Verdict = std::variant<Permit, Refuse, Invalidate>;

inline bool is_permit(const Verdict& v) { return std::holds_alternative<Permit>(v); }
inline bool is_refuse(const Verdict& v) { return std::holds_alternative<Refuse>(v); }
inline bool is_invalidate(const Verdict& v) { return std::holds_alternative<Invalidate>(v); }

// ----------------------------------------------------------------- evaluator

// One link of the gate's chain. Shared; evaluate() may run concurrently.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  Evaluator() = default;
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // A fixed name: used in logs, Refuse verdicts and audit entries.
  virtual std::string_view name() const = 0;
  // Never fails: every problem becomes a verdict.
  virtual Verdict evaluate(const ActionContext& context) const = 0;
  // Fixed; lower runs earlier.
  virtual std::uint32_t priority() const = 0;
};

// --------------------------------------------------------------------- audit

struct AuditEntry {
  Uuid id;
  Uuid evaluation_id;
  UtcTime timestamp;
  std::string principal_id;
  std::string action_name;
  std::optional<std::string> resource;
  std::string verdict;         // "permit", "refuse" or "invalidate"
  std::string verdict_detail;
  std::optional<std::string> decided_by;
  Uuid session_id;
  std::optional<std::string> ip;
  std::optional<json::Value> context_snapshot;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// The audit record of `verdict` for `context`, with a fresh id.
AuditEntry audit_entry_of(const ActionContext& context, const Verdict& verdict);

// An audit entry as a caller outside C++ describes it.
struct AuditEntryInput {
  std::string principal_id;
  std::string action_name;
  std::string verdict;  // "permit", "refuse" or "invalidate", exactly
  std::string verdict_detail;
  std::optional<std::string> resource;
  std::optional<std::string> decided_by;
  std::optional<std::string> ip;             // kept as given, not parsed
  std::optional<std::string> evaluation_id;  // absent: a fresh random one
  std::optional<std::string> session_id;     // absent: a fresh random one
};

// The entry `input` describes, with a fresh id, the current time and no
// context snapshot. Checks, in order:
//   "verdict must be 'permit'|'refuse'|'invalidate', got '{verdict}'"
//   "evaluation_id not a UUID: {parser's message}"
//   "session_id not a UUID: {parser's message}"
[[nodiscard]] Result<AuditEntry, InputError> make_audit_entry(AuditEntryInput input);

// ---------------------------------------------------------------- JSON forms
//
// Writers emit compact JSON with the keys in fixed order and null for absent
// optionals. Readers accept keys in any order, treat a missing optional like
// null, ignore unknown keys and reject duplicates (the JSON parser does).

json::Value to_json(const GeoLocation& geo);
json::Value to_json(const DeviceFingerprint& device);
json::Value to_json(const SessionState& state);
json::Value to_json(const InvalidationScope& scope);

[[nodiscard]] Result<GeoLocation, std::string> geo_location_from_json(const json::Value& value);
[[nodiscard]] Result<DeviceFingerprint, std::string> device_fingerprint_from_json(const json::Value& value);
[[nodiscard]] Result<SessionState, std::string> session_state_from_json(const json::Value& value);
[[nodiscard]] Result<InvalidationScope, std::string> invalidation_scope_from_json(const json::Value& value);

// Text in, text out: parse then read, or build then write.
std::string session_state_to_json_text(const SessionState& state);
[[nodiscard]] Result<SessionState, std::string> session_state_from_json_text(std::string_view text);
std::string invalidation_scope_to_json_text(const InvalidationScope& scope);
[[nodiscard]] Result<InvalidationScope, std::string> invalidation_scope_from_json_text(std::string_view text);

}  // namespace ambrel
