// Polls a condition that another thread or process makes true (tests only).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ambrel::testing {

// True as soon as `done` holds, checked every 10 ms; false after `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < limit && !done(); waited += 10ms) std::this_thread::sleep_for(10ms);
  return done();
}

}  // namespace ambrel::testing
