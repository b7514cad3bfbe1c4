// Structured log events of the core.
//
// Every event has a level, a target naming the emitting module (for example
// "ambrel_core::gate"), a fixed message and named fields rendered as text.
// Events go to the one installed sink; by default there is none and an event
// costs one relaxed atomic load (the AMBREL_LOG macro does not even build the
// field texts then).
//
// Thread safety: everything here may be called from any thread. The sink is
// called on the emitting thread and must be thread-safe itself.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::log {

enum class Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::vector<Field> fields;

  // The value of the named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Installs `sink` for events at `min_level` and above; nullptr removes it.
void set_sink(std::shared_ptr<Sink> sink, Level min_level = Level::kTrace);

namespace detail {
// One past the highest level when no sink is installed, so nothing passes.
inline std::atomic<int> g_min_level{static_cast<int>(Level::kError) + 1};
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >=
         detail::g_min_level.load(std::memory_order_relaxed);
}

// Hands one event to the sink, if one is installed. Prefer AMBREL_LOG.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

}  // namespace ambrel::log

// AMBREL_LOG(kWarn, "ambrel_core::policy", "message", {"key", text}, ...):
// the field expressions are only evaluated when the level is enabled.
#define AMBREL_LOG(level, target, message, ...)                              \
  do {                                                                       \
    if (::ambrel::log::enabled(::ambrel::log::Level::level)) {               \
      ::ambrel::log::emit(::ambrel::log::Level::level, target, message,      \
                          {__VA_ARGS__});                                    \
    }                                                                        \
  } while (0)
