// Installs a capturing log sink for the lifetime of the object (tests only).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambrel/core/log.h"

namespace ambrel::testing {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The named field's value, or "" when absent.
  std::string field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return {};
  }
};

class LogCapture {
 public:
  explicit LogCapture(log::Level min_level = log::Level::kTrace)
      : sink_(std::make_shared<Sink>()) {
    log::set_sink(sink_, min_level);
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->mu);
    return sink_->events;
  }

  // Events whose message equals `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  void clear() {
    std::lock_guard lock(sink_->mu);
    sink_->events.clear();
  }

 private:
  struct Sink final : log::Sink {
    void write(const log::Event& event) override {
      CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
      for (const auto& f : event.fields) captured.fields.emplace_back(std::string(f.name), f.value);
      std::lock_guard lock(mu);
      events.push_back(std::move(captured));
    }
    mutable std::mutex mu;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace ambrel::testing
