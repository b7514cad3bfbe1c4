// Collects the reasons of the scopes a listener hands over (tests of the
// broadcasters).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ambrel/core/invalidation.h"

namespace ambrel::testing {

class ScopeCollector {
 public:
  ScopeHandler handler() {
    return [this](const InvalidationScope& scope) {
      std::lock_guard lock(mu_);
      reasons_.push_back(scope.reason);
    };
  }
  std::vector<std::string> reasons() const {
    std::lock_guard lock(mu_);
    return reasons_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return reasons_.size();
  }
  // Adds a reason directly (a handler of the test's own).
  void add(std::string reason) {
    std::lock_guard lock(mu_);
    reasons_.push_back(std::move(reason));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> reasons_;
};

}  // namespace ambrel::testing
