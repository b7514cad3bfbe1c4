// StoreError: what a session store or a rate-limit store reports. Both kinds
// of store fail the same ways; the error names which store failed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ambrel {

struct StoreError {
  enum class Store : std::uint8_t { kSession, kRateLimit };
  enum class Kind : std::uint8_t { kBackendUnavailable, kCorruption, kOther };
  Store store;
  Kind kind;
  std::string message;

  static StoreError session(Kind kind, std::string message) { return {Store::kSession, kind, std::move(message)}; }
  static StoreError rate_limit(Kind kind, std::string message) {
    return {Store::kRateLimit, kind, std::move(message)};
  }

  // "session backend unavailable: ...", "session store corruption: ...",
  // "session store: ...", and the same with "rate-limit" for a rate-limit
  // store.
  std::string to_string() const;
};

}  // namespace ambrel
