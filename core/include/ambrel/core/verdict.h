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

// The name of the policy that decided a verdict. Names are interned when a
// policy set is compiled, so a verdict carries a pointer, not a copy of the
// text, and the text lives as long as the process (every distinct name ever
// compiled stays: a few bytes each).
class PolicyName {
 public:
  PolicyName() = default;  // no policy
  // The interned name equal to `text`. Thread-safe; takes a lock.
  static PolicyName intern(std::string_view text);

  explicit operator bool() const { return text_ != nullptr; }
  // REQUIRES: a name, not none.
  const std::string& text() const { return *text_; }

  // Interned: equal texts are one pointer.
  friend bool operator==(const PolicyName&, const PolicyName&) = default;

 private:
  explicit PolicyName(const std::string* text) : text_(text) {}
  const std::string* text_ = nullptr;
};

struct Permit {
  PermitToken token;
  // The permit policy that decided; none when no policy did.
  PolicyName policy = {};
  friend bool operator==(const Permit&, const Permit&) = default;
};

struct Refuse {
  std::string evaluator;
  std::string reason;
  RefuseCode code;
  // The refuse policy that decided; none for every other refusal.
  PolicyName policy = {};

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

// The policy whose effect decided `v` (a Permit's or a Refuse's), or none.
PolicyName deciding_policy(const Verdict& v);

// ----------------------------------------------------------------- evaluator

class Trace;  // explain.h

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
  // What evaluate() would decide if `now` were the time, with every
  // condition, detector or invariant it looks at added to `trace`. Changes
  // nothing and logs nothing: no rate-limit event is recorded.
  virtual Verdict explain(const ActionContext& context, UtcTime now, Trace& trace) const = 0;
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
