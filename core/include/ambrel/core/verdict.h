// The records of an evaluation's outcome: the Verdict (Permit with its
// PermitToken, Refuse with its code, Invalidate with its InvalidationScope),
// and the JSON forms of the records that cross processes. The action to be
// gated is in action_context.h, which this header includes; the Evaluator
// interface is in evaluator.h, the audit record of an outcome in
// audit_entry.h.
//
// All records are plain values, copied across component boundaries.
// Thread safety: values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrel/core/action_context.h"
#include "ambrel/core/json.h"
#include "ambrel/core/result.h"
#include "ambrel/core/time.h"
#include "ambrel/core/uuid.h"

namespace ambrel {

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
