// ManagedAuditChain: a SignedAuditChain whose memory stays bounded. A worker
// thread moves old entries, in index order, into an append-only JSONL file
// (the sink) and only then drops them from memory, so a failing sink never
// loses an entry; while it fails, appends are buffered up to a ceiling or
// refused, as configured. The sink file followed by export_tail_jsonl() is
// always one chain from its first entry.
//
// One writer per file: the sink opens its file once, without following a
// symlink, and holds an exclusive lock on it for its whole life, so a second
// chain on the same file, in this process or another, is refused.
//
// The sink file stays verifiable through faults: a batch whose write or
// fsync fails is cut off again (the file is truncated to its length before
// the batch; should that fail too, before the next batch), and a last line
// torn by a crash is cut back to the last complete entry when the file is
// opened (both with WARN "audit sink: torn last line dropped", fields path
// and bytes, target "ambrel_pq::audit_sink"). A file that does not end in
// an audit entry is refused and left as it is.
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

// Why a JsonlFileSink could not be opened: the path cannot be the sink's
// file (a symlink, not a regular file, its lock held, an operating-system
// failure), or the file holds something other than an audit log.
struct SinkOpenError {
  enum class Cause { kUnusable, kNotAnAuditLog };
  Cause cause;
  PqError error;  // Serialization "audit sink open: {path}: {reason}"
};

// The file a JsonlFileSink holds open (defined with it).
struct SinkFile;

// The JSONL file sink. It owns its file from open() to its destruction:
//  - the last path component is never followed as a symlink (the
//    directories on the way are: they are the operator's choice), and only
//    a regular file is accepted; a new file gets mode 0600;
//  - an exclusive flock() lock is held on the open file for the sink's
//    life. flock locks belong to the open file description, so a second
//    sink conflicts with the first even in the same process;
//  - the file stays open: every batch goes to the file that was locked,
//    and a batch is refused when the path no longer names that file (moved,
//    deleted or replaced, its directory moved or its volume unmounted: the
//    path, made absolute at the open, is looked up again at every batch)
//    or when the process is a fork of the opener.
// When the file's directory does not exist yet, the file is opened (with
// the same checks) by the first batch instead.
// Errors of write_batch: Serialization "audit sink open: {path}: {e}",
// "audit sink write: {e}", "audit sink fsync: {e}" (e: the operating
// system's description, or the sink's reason).
class JsonlFileSink final : public AuditSink {
 public:
  // Opens, locks and inspects the file at `path`, creating it when missing.
  // A lock held by another writer is retried for up to `lock_wait`. A last
  // line torn by a crash is cut when a complete entry precedes it (or when
  // it is the start of the file's first entry); a file whose last line is
  // not an audit entry is refused without a byte changed.
  [[nodiscard]] static Result<std::shared_ptr<JsonlFileSink>, SinkOpenError> open(
      std::string path, std::chrono::nanoseconds lock_wait = std::chrono::nanoseconds(0));
  ~JsonlFileSink() override;
  JsonlFileSink(const JsonlFileSink&) = delete;
  JsonlFileSink& operator=(const JsonlFileSink&) = delete;

  [[nodiscard]] Result<void, PqError> write_batch(std::span<const SignedAuditEntry> entries) override;
  const std::string& path() const { return path_; }
  // The file's last entry when it was opened; absent for a new or empty file.
  const std::optional<SignedAuditEntry>& last_entry() const { return last_entry_; }

 private:
  JsonlFileSink(std::string path, std::unique_ptr<SinkFile> file, std::optional<SignedAuditEntry> last_entry);
  Result<void, PqError> open_late();

  const std::string path_;
  const std::optional<SignedAuditEntry> last_entry_;
  std::mutex mu_;  // one batch at a time
  std::unique_ptr<SinkFile> file_;  // protected by mu_; null until the directory exists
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
  // How long opening the sink file waits for another writer's lock.
  std::chrono::nanoseconds lock_wait = std::chrono::nanoseconds(0);
};

// "buffer" or "reject"; otherwise the error text "on_sink_failure must be
// 'buffer' or 'reject', got '{value}'".
[[nodiscard]] Result<SinkFailurePolicy, std::string> sink_failure_policy(std::string_view text);
// Float seconds as a duration; the errors of a negative, infinite or NaN value.
[[nodiscard]] Result<std::chrono::nanoseconds, std::string> duration_of_seconds(double seconds);

// A ManagedAuditConfig in the plain values a caller outside C++ holds: the
// entry format by its number, the failure policy by its name, durations in
// float seconds.
struct ManagedAuditOptions {
  bool hybrid = true;
  std::uint64_t entry_format = 2;
  std::optional<std::uint64_t> max_entries = std::nullopt;
  std::optional<std::uint64_t> max_bytes = std::nullopt;
  std::optional<double> flush_interval_secs = std::nullopt;
  std::uint64_t min_retained = 256;
  std::string on_sink_failure = "buffer";
  std::uint64_t buffer_ceiling = 1000000;
  bool resume = false;
  double lock_timeout_secs = 0;
};

// The configuration the options spell; the error is the text of the first
// refused value (entry_format_of, sink_failure_policy, duration_of_seconds).
[[nodiscard]] Result<ManagedAuditConfig, std::string> managed_audit_config(const ManagedAuditOptions& options);

// Why ManagedAuditChain::open_with failed, with the whole message.
struct ManagedOpenError {
  enum class Cause {
    kRefusedValue,   // an option is refused: managed_audit_config's text
    kNotAnAuditLog,  // the file holds something else: the SinkOpenError's text
    kUnusableFile,   // the path cannot be the sink's file: likewise
    kResumeFailed,   // "audit chain resume failed: {PqError}"
    kNoWorker,       // the worker thread could not be started: the PqError's text
  };
  Cause cause;
  std::string message;
};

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
  // Builds the chain over JsonlFileSink::open(sink_path, config.lock_wait)
  // (its errors come back as they are). With config.resume, the file's last
  // complete entry must verify under the pair's public keys in the
  // configured mode, and the chain continues after it in config.entry_format
  // (an empty file starts a new chain; a format-2 entry is never followed by
  // format 1). Starts the worker when a trigger is set.
  [[nodiscard]] static Result<std::shared_ptr<ManagedAuditChain>, PqError> open(const AmbrelKeyPair& pair,
                                                                                std::string sink_path,
                                                                                ManagedAuditConfig config);
  // Builds the chain over an open file sink, which then serves this chain
  // alone (config.lock_wait is not used). With config.resume, the file's
  // last entry must verify under the pair's public keys in the configured
  // mode and leave room for another index, and the chain continues after it
  // (a new or empty file starts a new chain). Starts the worker when a
  // trigger is set.
  [[nodiscard]] static Result<std::shared_ptr<ManagedAuditChain>, PqError> open(
      const AmbrelKeyPair& pair, std::shared_ptr<JsonlFileSink> sink, ManagedAuditConfig config);
  // Checks the options, then opens as above, telling apart why it failed.
  // Blocks on the file and its lock.
  [[nodiscard]] static Result<std::shared_ptr<ManagedAuditChain>, ManagedOpenError> open_with(
      const AmbrelKeyPair& pair, std::string sink_path, const ManagedAuditOptions& options);
  // The same over any sink (tests); never resumes.
  [[nodiscard]] static Result<std::shared_ptr<ManagedAuditChain>, PqError> open(const AmbrelKeyPair& pair,
                                                                                std::shared_ptr<AuditSink> sink,
                                                                                ManagedAuditConfig config);
  // Stops the worker, then drains; without a worker nothing is written.
  // Entries still resident then are lost, and said so at ERROR: "audit
  // entries lost: the chain was released before its sink took them", fields
  // entries, first_index and error (the sink's, or "the chain has no worker
  // and was not drained"), target "ambrel_pq::audit_sink".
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
  // The chain from `start`, its worker started when a trigger is set;
  // Serialization "failed to spawn thread" when the system refuses.
  static Result<std::shared_ptr<ManagedAuditChain>, PqError> started(const AmbrelKeyPair& pair,
                                                                      std::shared_ptr<AuditSink> sink,
                                                                      const ManagedAuditConfig& config,
                                                                      ChainStart start);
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
