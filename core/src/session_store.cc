#include "ambrel/core/session_store.h"

#include <mutex>

namespace ambrel {
namespace {

StoreError poisoned() { return StoreError::session(StoreError::Kind::kOther, "session lock poisoned"); }

}  // namespace

Result<bool, StoreError> is_invalidated(SessionStore& store, std::string_view session_id) {
  AMBREL_ASSIGN_OR_RETURN(const std::optional<SessionState> state, store.get(session_id));
  return state.has_value() && state->invalidated;
}

Result<void, StoreError> invalidate(SessionStore& store, std::string_view session_id) {
  AMBREL_ASSIGN_OR_RETURN(std::optional<SessionState> state, store.get(session_id));
  if (!state) {
    state = SessionState::make_new();
    if (auto id = Uuid::parse(session_id)) state->session_id = *id;
  }
  state->invalidated = true;
  return store.put(session_id, *state);
}

Result<std::optional<SessionState>, StoreError> InMemorySessionStore::get(std::string_view session_id) {
  std::shared_lock lock(mu_);
  if (poisoned_) return Err(poisoned());
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return std::optional<SessionState>();
  return std::optional<SessionState>(found->second);
}

Result<void, StoreError> InMemorySessionStore::put(std::string_view session_id, const SessionState& state) {
  std::unique_lock lock(mu_);
  if (poisoned_) return Err(poisoned());
  // An exception part way through the update (memory exhausted) leaves the
  // map in doubt: the store refuses everything from then on.
  poisoned_ = true;
  sessions_.insert_or_assign(std::string(session_id), state);
  poisoned_ = false;
  return {};
}

std::size_t InMemorySessionStore::size() const {
  std::shared_lock lock(mu_);
  return poisoned_ ? 0 : sessions_.size();
}

}  // namespace ambrel
