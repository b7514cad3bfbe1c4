// Reaches into a SignedAuditChain for the tests of its failure paths.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "ambrel/pq/audit.h"

namespace ambrel::pq::testing {

struct SignedAuditChainPeer {
  // From now on, the signing of each format-2 slot whose index `fails`
  // answers true for fails. REQUIRES: no append is running.
  static void fail_signing(SignedAuditChain& chain, std::function<bool(std::uint64_t index)> fails) {
    chain.failing_slots_ = std::move(fails);
  }
};

}  // namespace ambrel::pq::testing
