// ManagedAuditChain: a SignedAuditChain whose memory stays bounded. A worker
// thread moves old entries, in index order, into an append-only JSONL file
// (the sink) and only then drops them from memory, so a failing sink never
// loses an entry; while it fails, appends are buffered up to a ceiling or
// refused, as configured. The sink file followed by export_tail_jsonl() is
// always one chain from its first entry.
//
// The sink file stays verifiable through faults: a batch whose write or
// fsync fails is cut off again (the file is truncated to its length before
// the batch), and a last line torn by a crash is cut back to the last
// complete line before the next batch is written (WARN "audit sink: torn
// last line dropped", fields path and bytes, target "ambrel_pq::audit_sink").
// A chain built with `resume` continues the chain the file holds.
//
// Thread safety: appends from any thread; flush cycles (worker, flush(),
// drain()) are serialised. The worker never needs the Python interpreter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "ambrel/core/result.h"
#include "ambrel/pq/audit.h"

namespace ambrel::pq {

// Where evicted entries go.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Appends the entries, in order, durably; all or nothing.
  [[nodiscard]] virtual Result<void, PqError> write_batch(std::span<const SignedAuditEntry> entries) = 0;
};

// The JSONL file sink: opened, appended, synced and closed once per batch.
// Errors: Serialization "audit sink open: {e}", "audit sink write: {e}",
// "audit sink fsync: {e}" (e: the operating system's description).
class JsonlFileSink final : public AuditSink {
 public:
  explicit JsonlFileSink(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] Result<void, PqError> write_batch(std::span<const SignedAuditEntry> entries) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

enum class SinkFailurePolicy { kBuffer, kReject };

struct ManagedAuditConfig {
  // Signing mode of the chain.
  bool hybrid = true;
  // Format of the entries it writes (audit.h).
  EntryFormat entry_format = kDefaultEntryFormat;
  // Wake the worker when resident entries exceed this; the backpressure
  // threshold of kReject.
  std::optional<std::uint64_t> max_entries = std::nullopt;
  // The same for the resident byte estimate.
  std::optional<std::uint64_t> max_bytes = std::nullopt;
  // Period of the worker's timed wake-up.
  std::optional<std::chrono::nanoseconds> flush_interval = std::nullopt;
  // Newest entries an ordinary flush leaves in memory.
  std::uint64_t min_retained = 256;
  // kBuffer: appends are refused at buffer_ceiling resident entries. kReject:
  // refused while the sink is failing and a threshold is exceeded.
  SinkFailurePolicy on_sink_failure = SinkFailurePolicy::kBuffer;
  std::uint64_t buffer_ceiling = 1000000;
  // Continue the chain in the sink file (see ManagedAuditChain::open).
  bool resume = false;
};

// "buffer" or "reject"; otherwise the error text "on_sink_failure must be
// 'buffer' or 'reject', got '{value}'".
[[nodiscard]] Result<SinkFailurePolicy, std::string> sink_failure_policy(std::string_view text);
// Float seconds as a duration; the errors of a negative, infinite or NaN value.
[[nodiscard]] Result<std::chrono::nanoseconds, std::string> duration_of_seconds(double seconds);

struct ManagedAuditStats {
  std::uint64_t entries_appended = 0;
  std::uint64_t entries_evicted = 0;
  std::uint64_t resident_entries = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t sink_failures = 0;
  bool sink_healthy = true;
  std::uint64_t last_flush_index = 0;
};

class ManagedAuditChain {
 public:
  // Builds the chain over a JsonlFileSink at `sink_path`. With
  // config.resume, the file's last complete entry must verify under the
  // pair's public keys in the configured mode, and the chain continues
  // after it in config.entry_format (a missing or empty file starts a new
  // chain; a format-2 entry is never followed by format 1); otherwise the
  // file is not touched here. Starts the worker when a trigger is set.
  [[nodiscard]] static Result<std::shared_ptr<ManagedAuditChain>, PqError> open(const AmbrelKeyPair& pair,
                                                                                std::string sink_path,
                                                                                ManagedAuditConfig config);
  // The same over any sink (tests); never resumes.
  [[nodiscard]] static Result<std::shared_ptr<ManagedAuditChain>, PqError> open(const AmbrelKeyPair& pair,
                                                                                std::shared_ptr<AuditSink> sink,
                                                                                ManagedAuditConfig config);
  // Stops the worker, which drains first; without a worker nothing is written.
  ~ManagedAuditChain();
  ManagedAuditChain(const ManagedAuditChain&) = delete;
  ManagedAuditChain& operator=(const ManagedAuditChain&) = delete;

  // Backpressure check, then the chain's append, then a wake of the worker
  // when over a threshold. Refusals: Serialization "audit buffer ceiling {n}
  // reached (sink not draining); append rejected" or "audit sink unavailable
  // and buffer over threshold; append rejected (backpressure)".
  [[nodiscard]] Result<SignedAuditEntry, PqError> append(const AuditEntry& entry);
  // One cycle now, keeping min_retained entries (flush) or none (drain).
  [[nodiscard]] Result<std::uint64_t, PqError> flush();
  [[nodiscard]] Result<std::uint64_t, PqError> drain();
  std::string export_tail_jsonl() const { return chain_->export_jsonl(); }
  ManagedAuditStats stats() const;

  const SignedAuditChain& chain() const { return *chain_; }
  bool has_worker() const { return worker_.joinable(); }

 private:
  ManagedAuditChain(const AmbrelKeyPair& pair, std::shared_ptr<AuditSink> sink, ManagedAuditConfig config,
                    ChainStart start);
  // Starts the worker when a trigger is set; Serialization "failed to spawn
  // thread" when the system refuses.
  Result<void, PqError> start_worker();
  Result<std::uint64_t, PqError> flush_cycle(bool draining);
  bool over_threshold() const;
  void wake();
  void run_worker();

  const ManagedAuditConfig config_;
  const std::shared_ptr<AuditSink> sink_;
  const std::unique_ptr<SignedAuditChain> chain_;

  // One flush cycle at a time. Entries below the chain's base index are in
  // the sink: only a cycle prunes, and only what it has written.
  std::mutex flush_mu_;

  mutable std::mutex stats_mu_;
  // Counters below are protected by stats_mu_.
  std::uint64_t entries_evicted_ = 0;
  std::uint64_t sink_failures_ = 0;
  std::uint64_t last_flush_index_ = 0;
  bool sink_healthy_ = true;

  std::atomic<bool> stop_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;  // protected by wake_mu_
  std::thread worker_;
};

}  // namespace ambrel::pq
