// Invalidation broadcasting, publishing side: the gate publishes every
// Invalidate verdict's scope through its InvalidationBroadcaster. A failed
// publish never changes the verdict (never-downgrade).
//
// Thread safety: implementations must allow concurrent publish() calls.
#pragma once

#include <cstdint>
#include <string>

#include "ambrel/core/result.h"
#include "ambrel/core/verdict.h"

namespace ambrel {

struct InvalidationError {
  enum class Kind { kBackendUnavailable, kLagged, kClosed, kOther };
  Kind kind;
  std::string message;        // BackendUnavailable, Other
  std::uint64_t dropped = 0;  // Lagged

  // "invalidation broadcast backend unavailable: ...", "invalidation
  // subscriber lagged, N messages dropped", "invalidation channel closed" or
  // "invalidation broadcast: ...".
  std::string to_string() const;
};

class InvalidationBroadcaster {
 public:
  virtual ~InvalidationBroadcaster() = default;
  InvalidationBroadcaster() = default;
  InvalidationBroadcaster(const InvalidationBroadcaster&) = delete;
  InvalidationBroadcaster& operator=(const InvalidationBroadcaster&) = delete;

  [[nodiscard]] virtual Result<void, InvalidationError> publish(const InvalidationScope& scope) = 0;
};

// The gate's broadcaster when none is supplied: discards every scope.
class NullInvalidationBroadcaster final : public InvalidationBroadcaster {
 public:
  [[nodiscard]] Result<void, InvalidationError> publish(const InvalidationScope&) override {
    return {};
  }
};

}  // namespace ambrel
