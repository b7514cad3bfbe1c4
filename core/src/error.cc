#include "ambrel/core/error.h"

namespace ambrel {

std::string PolicyError::to_string() const {
  switch (kind) {
    case Kind::kParse: return "policy parse error: " + text;
    case Kind::kUnknownCondition: return "unknown condition type: " + text;
    case Kind::kConflictingPolicies: return "conflicting policies: " + text + " and " + second;
  }
  return text;
}

std::string IdentityError::to_string() const {
  switch (kind) {
    case Kind::kCredentialsMissing: return "credentials missing";
    case Kind::kCredentialsExpired: return "credentials expired at " + text;
    case Kind::kPrincipalNotRecognized: return "principal not recognized: " + text;
    case Kind::kContextMismatch: return "context mismatch: expected " + text + ", got " + second;
    case Kind::kDeviceFingerprintMismatch: return "device fingerprint mismatch";
  }
  return text;
}

std::string GateError::to_string() const {
  switch (kind) {
    case Kind::kPolicy: return "policy error: " + text;
    case Kind::kIdentity: return "identity error: " + text;
    case Kind::kConfig: return "config error: " + text;
    case Kind::kExecution: return "execution error: " + text;
    case Kind::kAudit: return "audit error: " + text;
    case Kind::kInvariantViolation: return "invariant violation: " + text + ", " + second;
    case Kind::kIo: return "io error: " + text;
    case Kind::kSerialization: return "serialization error: " + text;
  }
  return text;
}

}  // namespace ambrel
