// The engine's error types: GateError with its nested PolicyError and
// IdentityError. Each is a kind plus payload; to_string() gives the fixed
// display text ("policy error: ...", "identity error: ...").
#pragma once

#include <string>
#include <utility>

namespace ambrel {

struct PolicyError {
  enum class Kind { kParse, kUnknownCondition, kConflictingPolicies };
  Kind kind;
  std::string text;    // Parse, UnknownCondition: the message; Conflicting: policy a
  std::string second;  // ConflictingPolicies: policy b

  static PolicyError parse(std::string message) { return {Kind::kParse, std::move(message), {}}; }
  std::string to_string() const;
};

struct IdentityError {
  enum class Kind {
    kCredentialsMissing,
    kCredentialsExpired,
    kPrincipalNotRecognized,
    kContextMismatch,
    kDeviceFingerprintMismatch,
  };
  Kind kind;
  std::string text;    // Expired: the time; NotRecognized: the principal; Mismatch: expected
  std::string second;  // ContextMismatch: got
  std::string to_string() const;
};

struct GateError {
  enum class Kind {
    kPolicy,
    kIdentity,
    kConfig,
    kExecution,
    kAudit,
    kInvariantViolation,
    kIo,
    kSerialization,
  };
  Kind kind;
  std::string text;    // the text payload (Policy/Identity: the nested display)
  std::string second;  // InvariantViolation: the second text

  static GateError policy(const PolicyError& e) { return {Kind::kPolicy, e.to_string(), {}}; }
  static GateError identity(const IdentityError& e) { return {Kind::kIdentity, e.to_string(), {}}; }
  static GateError config(std::string t) { return {Kind::kConfig, std::move(t), {}}; }
  static GateError execution(std::string t) { return {Kind::kExecution, std::move(t), {}}; }
  static GateError audit(std::string t) { return {Kind::kAudit, std::move(t), {}}; }
  static GateError io(std::string t) { return {Kind::kIo, std::move(t), {}}; }
  static GateError serialization(std::string t) { return {Kind::kSerialization, std::move(t), {}}; }

  // "{prefix}: {payload}", for example "serialization error: bad key".
  std::string to_string() const;
};

}  // namespace ambrel
