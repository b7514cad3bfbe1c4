// The source of "now" for components that read the time.
//
// Production components use system_clock(); tests pass a FixedClock so that
// session ages, time windows and rate-limit windows are reproducible.
// Thread safety: implementations must allow concurrent now() calls.
#pragma once

#include <atomic>
#include <memory>

#include "ambrel/core/time.h"

namespace ambrel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

// The real UTC clock; one shared instance.
std::shared_ptr<const Clock> system_clock();

// A clock that returns the time it was last set to.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime time) : seconds_(time.unix_seconds()), nanos_(time.subsec_nanos()) {}
  UtcTime now() const override {
    return *UtcTime::from_unix(seconds_.load(), nanos_.load());
  }
  void set(UtcTime time) {
    seconds_.store(time.unix_seconds());
    nanos_.store(time.subsec_nanos());
  }

 private:
  std::atomic<std::int64_t> seconds_;
  std::atomic<std::uint32_t> nanos_;
};

}  // namespace ambrel
