#include "ambrel/core/clock.h"

namespace ambrel {
namespace {

class SystemClock final : public Clock {
 public:
  UtcTime now() const override { return UtcTime::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace ambrel
