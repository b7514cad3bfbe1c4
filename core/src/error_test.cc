#include "ambrel/core/error.h"

#include <gtest/gtest.h>

#include "ambrel/core/invalidation.h"
#include "ambrel/core/rate_limit.h"

namespace ambrel {
namespace {

TEST(Errors, EachKindDisplaysItsFixedPrefix) {
  const PolicyError parse = PolicyError::parse("bad toml");
  const IdentityError expired{IdentityError::Kind::kCredentialsExpired, "2026-01-01T00:00:00Z", {}};
  const std::pair<std::string, std::string> cases[] = {
      {parse.to_string(), "policy parse error: bad toml"},
      {PolicyError{PolicyError::Kind::kUnknownCondition, "geo", {}}.to_string(), "unknown condition type: geo"},
      {PolicyError{PolicyError::Kind::kConflictingPolicies, "a", "b"}.to_string(), "conflicting policies: a and b"},
      {IdentityError{IdentityError::Kind::kCredentialsMissing, {}, {}}.to_string(), "credentials missing"},
      {expired.to_string(), "credentials expired at 2026-01-01T00:00:00Z"},
      {IdentityError{IdentityError::Kind::kPrincipalNotRecognized, "bob", {}}.to_string(),
       "principal not recognized: bob"},
      {IdentityError{IdentityError::Kind::kContextMismatch, "x", "y"}.to_string(),
       "context mismatch: expected x, got y"},
      {IdentityError{IdentityError::Kind::kDeviceFingerprintMismatch, {}, {}}.to_string(),
       "device fingerprint mismatch"},
      {GateError::policy(parse).to_string(), "policy error: policy parse error: bad toml"},
      {GateError::identity(expired).to_string(), "identity error: credentials expired at 2026-01-01T00:00:00Z"},
      {GateError::config("x").to_string(), "config error: x"},
      {GateError::execution("x").to_string(), "execution error: x"},
      {GateError::audit("x").to_string(), "audit error: x"},
      {GateError{GateError::Kind::kInvariantViolation, "a", "b"}.to_string(), "invariant violation: a, b"},
      {GateError::io("No such file").to_string(), "io error: No such file"},
      {GateError::serialization("x").to_string(), "serialization error: x"},
      {StoreError::rate_limit(StoreError::Kind::kBackendUnavailable, "down").to_string(),
       "rate-limit backend unavailable: down"},
      {StoreError::rate_limit(StoreError::Kind::kCorruption, "bad").to_string(),
       "rate-limit store corruption: bad"},
      {StoreError::rate_limit(StoreError::Kind::kOther, "rate-limit lock poisoned").to_string(),
       "rate-limit store: rate-limit lock poisoned"},
      {InvalidationError{InvalidationError::Kind::kBackendUnavailable, "down", 0}.to_string(),
       "invalidation broadcast backend unavailable: down"},
      {InvalidationError{InvalidationError::Kind::kLagged, {}, 7}.to_string(),
       "invalidation subscriber lagged, 7 messages dropped"},
      {InvalidationError{InvalidationError::Kind::kClosed, {}, 0}.to_string(), "invalidation channel closed"},
      {InvalidationError{InvalidationError::Kind::kOther, "encode", 0}.to_string(), "invalidation broadcast: encode"},
  };
  for (const auto& [shown, expected] : cases) EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace ambrel
