/*
 * Hands log events to one process-wide sink. set_sink swaps the sink under g_sink_mu and publishes
 * the level threshold, while emit takes its own reference under the same mutex and then writes.
 * emit does not compare the level with that threshold itself.
 */
#include "ambrel/core/log.h"

#include <mutex>

namespace ambrel::log {
namespace {

std::mutex g_sink_mu;
// Protected by g_sink_mu.
std::shared_ptr<Sink> g_sink;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "?";
}

// The first field of that name wins, and the pointer is good only while the event's fields stay
// unchanged.
const std::string* Event::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void set_sink(std::shared_ptr<Sink> sink, Level min_level) {
  std::lock_guard lock(g_sink_mu);
  const bool installed = sink != nullptr;
  g_sink = std::move(sink);
  // Without a sink the threshold is one above kError, so kError itself stays below it.
  detail::g_min_level.store(
      installed ? static_cast<int>(min_level) : static_cast<int>(Level::kError) + 1,
      std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    // This copy keeps the sink alive through write even if set_sink replaces it meanwhile.
    sink = g_sink;
  }
  if (!sink) return;
  // The sink runs outside the lock so it may log or swap sinks itself.
  sink->write(Event{level, target, message, std::vector<Field>(fields)});
}

}  // namespace ambrel::log
