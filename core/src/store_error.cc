#include "ambrel/core/store_error.h"

namespace ambrel {

std::string StoreError::to_string() const {
  std::string out = store == Store::kSession ? "session" : "rate-limit";
  switch (kind) {
    case Kind::kBackendUnavailable: return out + " backend unavailable: " + message;
    case Kind::kCorruption: return out + " store corruption: " + message;
    case Kind::kOther: break;
  }
  return out + " store: " + message;
}

}  // namespace ambrel
