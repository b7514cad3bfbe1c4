// SessionStore: one SessionState per session id, kept between calls by the
// callers of the gate (the gate itself never reads it). Fail-closed by
// convention: a store never hides an error, and a caller that gates an
// action treats an error as a refusal.
//
// invalidate() and is_invalidated() are built from get() and put() alone
// and behave the same over every store. InMemorySessionStore keeps the
// states in a map for the life of the process; the Redis store is
// ambrel_redis's.
//
// Thread safety: implementations allow concurrent calls.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ambrel/core/result.h"
#include "ambrel/core/store_error.h"
#include "ambrel/core/string_map.h"
#include "ambrel/core/verdict.h"

namespace ambrel {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Keyed by the exact `session_id` text; the state's own session_id plays
  // no part in keying.
  [[nodiscard]] virtual Result<std::optional<SessionState>, StoreError> get(std::string_view session_id) = 0;
  [[nodiscard]] virtual Result<void, StoreError> put(std::string_view session_id, const SessionState& state) = 0;
};

// The state's `invalidated` flag; false for an id never stored.
[[nodiscard]] Result<bool, StoreError> is_invalidated(SessionStore& store, std::string_view session_id);

// Marks the session invalidated. An id never stored gets a fresh state (its
// session_id the given id when that is a UUID) marked invalidated: a poison
// pill any later check sees. Not atomic: a put by another caller between the
// read and the write is overwritten.
[[nodiscard]] Result<void, StoreError> invalidate(SessionStore& store, std::string_view session_id);

// No expiry and no size bound: an entry lives until it is replaced or the
// process ends.
class InMemorySessionStore final : public SessionStore {
 public:
  [[nodiscard]] Result<std::optional<SessionState>, StoreError> get(std::string_view session_id) override;
  [[nodiscard]] Result<void, StoreError> put(std::string_view session_id, const SessionState& state) override;
  // The number of stored sessions (0 once the store is poisoned).
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  // State below is protected by mu_.
  // Set when an exclusive update failed part way (an exception escaped);
  // the store then refuses every later operation with "session lock
  // poisoned".
  bool poisoned_ = false;
  StringMap<SessionState> sessions_;
};

}  // namespace ambrel
