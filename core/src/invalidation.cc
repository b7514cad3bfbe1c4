#include "ambrel/core/invalidation.h"

namespace ambrel {

std::string InvalidationError::to_string() const {
  switch (kind) {
    case Kind::kBackendUnavailable: return "invalidation broadcast backend unavailable: " + message;
    case Kind::kLagged: return "invalidation subscriber lagged, " + std::to_string(dropped) + " messages dropped";
    case Kind::kClosed: return "invalidation channel closed";
    case Kind::kOther: return "invalidation broadcast: " + message;
  }
  return message;
}

}  // namespace ambrel
