// An AuditSink that forwards to another one, failing as many writes as a
// test asks for (as an unwritable disk would).
#pragma once

#include <atomic>
#include <memory>

#include "ambrel/pq/audit_sink.h"

namespace ambrel::pq::testing {

class FailingAuditSink final : public AuditSink {
 public:
  explicit FailingAuditSink(std::shared_ptr<AuditSink> target) : target_(std::move(target)) {}

  // Writes still to fail, each with "audit sink write: injected failure".
  std::atomic<int> fail_next{0};

  Result<void, PqError> write_batch(std::span<const SignedAuditEntry> entries) override {
    if (fail_next > 0) {
      --fail_next;
      return Err(PqError::serialization("audit sink write: injected failure"));
    }
    return target_->write_batch(entries);
  }

 private:
  std::shared_ptr<AuditSink> target_;
};

}  // namespace ambrel::pq::testing
