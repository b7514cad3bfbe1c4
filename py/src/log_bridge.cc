#include "log_bridge.h"

#include <Python.h>

#include <memory>
#include <string>

#include "ambrel/core/log.h"

namespace ambrel::py {

std::atomic<LogQueue*> detail::g_log_queue{new LogQueue};

namespace {

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class QueueSink final : public log::Sink {
 public:
  void write(const log::Event& event) override {
    QueuedLogEvent queued{static_cast<int>(event.level), std::string(event.target), std::string(event.message),
                          {}, unix_now()};
    queued.fields.reserve(event.fields.size());
    for (const log::Field& field : event.fields) queued.fields.emplace_back(std::string(field.name), field.value);
    // Reads a thread-local only: safe without the GIL, and before or after
    // the interpreter's life.
    const bool outside_python = PyGILState_GetThisThreadState() == nullptr;
    log_queue().push(std::move(queued), outside_python);
  }
};

// Kept for the process's life, like the queue.
const std::shared_ptr<log::Sink>& queue_sink() {
  static const auto* const sink = new std::shared_ptr<log::Sink>(std::make_shared<QueueSink>());
  return *sink;
}

}  // namespace

void log_route(int min_level) {
  if (min_level < static_cast<int>(log::Level::kTrace) || min_level > static_cast<int>(log::Level::kError)) {
    log::set_sink(nullptr);
    return;
  }
  log::set_sink(queue_sink(), static_cast<log::Level>(min_level));
}

void log_after_fork() {
  // The old queue is left as it is: its lock may have been held by a
  // thread that does not exist in this process.
  detail::g_log_queue.store(new LogQueue, std::memory_order_release);
}

}  // namespace ambrel::py
