// Test doubles for the gate's hooks: evaluators with a fixed answer, a
// signer and a broadcaster that succeed or fail on demand, and an audit hook
// that records entries or fails.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ambrel/core/explain.h"
#include "ambrel/core/gate.h"

namespace ambrel::testing {

// Answers every context with the verdict it was given and counts its calls.
class FixedEvaluator final : public Evaluator {
 public:
  FixedEvaluator(std::string name, std::uint32_t priority, Verdict verdict)
      : name_(std::move(name)), priority_(priority), verdict_(std::move(verdict)) {}

  std::string_view name() const override { return name_; }
  std::uint32_t priority() const override { return priority_; }
  Verdict evaluate(const ActionContext&) const override {
    calls_.fetch_add(1);
    return verdict_;
  }
  // Answers the same, without counting a call.
  Verdict explain(const ActionContext&, UtcTime, Trace&) const override { return verdict_; }
  int calls() const { return calls_.load(); }

 private:
  std::string name_;
  std::uint32_t priority_;
  Verdict verdict_;
  mutable std::atomic<int> calls_{0};
};

// "Signs" with the canonical bytes themselves, or fails with a fixed error.
class FakeSigner final : public TokenSigner {
 public:
  bool fail = false;

  Result<std::vector<std::uint8_t>, GateError> sign(const PermitToken& token) const override {
    if (fail) return Err(GateError::serialization("signer offline"));
    return token.canonical_bytes();
  }
  Result<void, GateError> verify(const PermitToken& token,
                                 const std::vector<std::uint8_t>& signature) const override {
    if (signature != token.canonical_bytes()) return Err(GateError::serialization("bad signature"));
    return {};
  }
};

// Remembers every published scope; fails every publish when asked to.
class RecordingBroadcaster final : public InvalidationBroadcaster {
 public:
  std::atomic<bool> fail{false};

  Result<void, InvalidationError> publish(const InvalidationScope& scope) override {
    if (fail) return Err(InvalidationError{InvalidationError::Kind::kBackendUnavailable, "redis down", 0});
    std::lock_guard lock(mu_);
    published_.push_back(scope);
    return {};
  }
  InvalidationReceiver subscribe() override { return channel_.subscribe(); }
  std::vector<InvalidationScope> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  InvalidationChannel channel_{1};
  mutable std::mutex mu_;
  std::vector<InvalidationScope> published_;
};

// Remembers every audit entry; fails every append when asked to.
class RecordingAuditHook final : public AuditHook {
 public:
  std::atomic<bool> fail{false};

  Result<void, GateError> append(const AuditEntry& entry) override {
    if (fail) return Err(GateError::audit("disk full"));
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    return {};
  }
  std::vector<AuditEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<AuditEntry> entries_;
};

}  // namespace ambrel::testing
