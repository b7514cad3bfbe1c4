#include "ambrel/pq/audit_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "ambrel/core/log.h"
#include "audit_internal.h"
#include "file_io.h"

namespace ambrel::pq {
namespace {

constexpr std::string_view kTarget = "ambrel_pq::audit_sink";
constexpr std::size_t kChunk = 64 * 1024;

PqError sink_error(std::string_view step, int error) {
  return PqError::serialization("audit sink " + std::string(step) + ": " + os_error(error));
}

// Offset one past the last "\n" in the file's first `size` bytes (0 when
// there is none), reading backwards a chunk at a time.
Result<off_t, int> end_of_last_line(int fd, off_t size) {
  std::vector<char> chunk(kChunk);
  off_t end = size;
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(kChunk) ? end - static_cast<off_t>(kChunk) : 0;
    const auto length = static_cast<std::size_t>(end - start);
    const ssize_t n = ::pread(fd, chunk.data(), length, start);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno);
    }
    if (static_cast<std::size_t>(n) != length) return Err(EIO);
    for (std::size_t i = length; i > 0; --i) {
      if (chunk[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return off_t{0};
}

// Cuts a last line torn by a crash (no "\n" at the end of the file) back to
// the last complete line; returns the file's length afterwards.
Result<off_t, PqError> cut_torn_line(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err(sink_error("open", errno));
  const off_t size = info.st_size;
  if (size == 0) return size;
  char last = 0;
  if (::pread(fd, &last, 1, size - 1) != 1) return Err(sink_error("open", errno == 0 ? EIO : errno));
  if (last == '\n') return size;
  auto kept = end_of_last_line(fd, size);
  if (!kept) return Err(sink_error("write", kept.error()));
  if (::ftruncate(fd, *kept) != 0 || ::fsync(fd) != 0) return Err(sink_error("write", errno));
  AMBREL_LOG(kWarn, kTarget, "audit sink: torn last line dropped", {"path", path},
             {"bytes", std::to_string(size - *kept)});
  return *kept;
}

// Repairs a torn last line of the file at `path`, then returns its last
// non-blank line; absent when the file is missing or has none. The error is
// the OS description.
Result<std::optional<std::string>, std::string> repaired_last_line(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(os_error(errno));
  }
  auto end = cut_torn_line(fd.get(), path);
  if (!end) return Err(end.error().message);
  while (*end > 0) {
    auto start = end_of_last_line(fd.get(), *end - 1);
    if (!start) return Err(os_error(start.error()));
    std::string line(static_cast<std::size_t>(*end - *start), '\0');
    if (::pread(fd.get(), line.data(), line.size(), *start) != static_cast<ssize_t>(line.size())) {
      return Err(os_error(errno == 0 ? EIO : errno));
    }
    if (line.find_first_not_of(" \t\r\n") != std::string::npos) return std::optional<std::string>(std::move(line));
    end = *start;
  }
  return std::optional<std::string>();
}

// Where a chain that continues the file at `path` starts.
Result<ChainStart, PqError> resume_point(const std::string& path, const AmbrelKeyPair& pair, bool hybrid,
                                         EntryFormat format) {
  const auto fail = [&path](const std::string& reason) {
    return Err(PqError::serialization("cannot resume the audit chain in " + path + ": " + reason));
  };
  auto line = repaired_last_line(path);
  if (!line) return fail(line.error());
  if (!*line) return ChainStart{};
  auto entry = SignedAuditEntry::from_json(**line);
  if (!entry) return fail("its last entry does not parse: " + entry.error());
  if (entry->hybrid() != hybrid) {
    return fail("its last entry is " + std::string(mode_name(entry->hybrid())) + ", the chain is " +
                std::string(mode_name(hybrid)));
  }
  // A log moves from format 1 to format 2 once, never back.
  if (entry->format == EntryFormat::kSignedLinks && format == EntryFormat::kOriginal) {
    return fail("its last entry is format 2, the chain writes format 1");
  }
  const PublicKeyBundle keys = pair.public_keys();
  const audit_internal::EntryCheck check = audit_internal::check_entry(*entry, verifying_keys(keys, hybrid));
  if (check.signature_failure) {
    return fail("its last entry does not verify under this key pair: " + check.signature_failure->to_string());
  }
  if (!check.hash_matches) return fail("its last entry's hash does not match");
  return ChainStart{entry->index + 1, entry->entry_hash};
}

PqError rejected_by_backpressure() {
  return PqError::serialization("audit sink unavailable and buffer over threshold; append rejected (backpressure)");
}

}  // namespace

// --------------------------------------------------------------- the sink

Result<void, PqError> JsonlFileSink::write_batch(std::span<const SignedAuditEntry> entries) {
  if (entries.empty()) return {};
  const std::string text = to_jsonl(entries);
  // Read and write: a torn last line is looked for first.
  FileDescriptor fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.valid()) return Err(sink_error("open", errno));
  AMBREL_ASSIGN_OR_RETURN(const off_t length, cut_torn_line(fd.get(), path_));
  // A batch lands whole or not at all: on failure the file is cut back to
  // its length before the batch, so the retry never writes a line twice.
  const auto undo = [&](PqError error) {
    if (::ftruncate(fd.get(), length) == 0) (void)::fsync(fd.get());
    return Err(std::move(error));
  };
  if (auto written = write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written) {
    return undo(sink_error("write", written.error()));
  }
  if (::fsync(fd.get()) != 0) return undo(sink_error("fsync", errno));
  // The batch is durable now: a failing close must not make it be written
  // again.
  (void)fd.close();
  return {};
}

// ----------------------------------------------------------- configuration

Result<SinkFailurePolicy, std::string> sink_failure_policy(std::string_view text) {
  if (text == "buffer") return SinkFailurePolicy::kBuffer;
  if (text == "reject") return SinkFailurePolicy::kReject;
  return Err("on_sink_failure must be 'buffer' or 'reject', got '" + std::string(text) + "'");
}

Result<std::chrono::nanoseconds, std::string> duration_of_seconds(double seconds) {
  if (seconds < 0) return Err(std::string("cannot convert float seconds to Duration: value is negative"));
  // Durations count nanoseconds in 64 bits: about 292 years.
  if (!(seconds * 1e9 < 9.2e18)) {
    return Err(std::string("cannot convert float seconds to Duration: value is either too big or NaN"));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// ------------------------------------------------------------- the chain

Result<std::shared_ptr<ManagedAuditChain>, PqError> ManagedAuditChain::open(const AmbrelKeyPair& pair,
                                                                            std::string sink_path,
                                                                            ManagedAuditConfig config) {
  ChainStart start;
  if (config.resume) {
    AMBREL_ASSIGN_OR_RETURN(start, resume_point(sink_path, pair, config.hybrid, config.entry_format));
  }
  auto sink = std::make_shared<JsonlFileSink>(std::move(sink_path));
  std::shared_ptr<ManagedAuditChain> chain(new ManagedAuditChain(pair, std::move(sink), config, std::move(start)));
  AMBREL_RETURN_IF_ERROR(chain->start_worker());
  return chain;
}

Result<std::shared_ptr<ManagedAuditChain>, PqError> ManagedAuditChain::open(const AmbrelKeyPair& pair,
                                                                            std::shared_ptr<AuditSink> sink,
                                                                            ManagedAuditConfig config) {
  config.resume = false;
  std::shared_ptr<ManagedAuditChain> chain(new ManagedAuditChain(pair, std::move(sink), config, ChainStart{}));
  AMBREL_RETURN_IF_ERROR(chain->start_worker());
  return chain;
}

ManagedAuditChain::ManagedAuditChain(const AmbrelKeyPair& pair, std::shared_ptr<AuditSink> sink,
                                     ManagedAuditConfig config, ChainStart start)
    : config_(config),
      sink_(std::move(sink)),
      chain_(std::make_unique<SignedAuditChain>(pair, config.hybrid, start, config.entry_format)) {}

Result<void, PqError> ManagedAuditChain::start_worker() {
  if (!config_.max_entries && !config_.max_bytes && !config_.flush_interval) return {};
  try {
    worker_ = std::thread([this] { run_worker(); });
  } catch (const std::system_error&) {
    return Err(PqError::serialization("failed to spawn thread"));
  }
  return {};
}

ManagedAuditChain::~ManagedAuditChain() {
  if (!worker_.joinable()) return;
  stop_ = true;
  wake();
  worker_.join();
}

bool ManagedAuditChain::over_threshold() const {
  return (config_.max_entries && chain_->resident_entries() > *config_.max_entries) ||
         (config_.max_bytes && chain_->resident_bytes() > *config_.max_bytes);
}

Result<SignedAuditEntry, PqError> ManagedAuditChain::append(const AuditEntry& entry) {
  if (config_.on_sink_failure == SinkFailurePolicy::kBuffer) {
    if (chain_->resident_entries() >= config_.buffer_ceiling) {
      return Err(PqError::serialization("audit buffer ceiling " + std::to_string(config_.buffer_ceiling) +
                                        " reached (sink not draining); append rejected"));
    }
  } else {
    bool healthy;
    {
      std::lock_guard lock(stats_mu_);
      healthy = sink_healthy_;
    }
    if (!healthy && over_threshold()) return Err(rejected_by_backpressure());
  }
  AMBREL_ASSIGN_OR_RETURN(SignedAuditEntry signed_entry, chain_->append(entry));
  if (over_threshold()) wake();
  return signed_entry;
}

void ManagedAuditChain::wake() {
  {
    std::lock_guard lock(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

Result<std::uint64_t, PqError> ManagedAuditChain::flush() { return flush_cycle(false); }

Result<std::uint64_t, PqError> ManagedAuditChain::drain() { return flush_cycle(true); }

Result<std::uint64_t, PqError> ManagedAuditChain::flush_cycle(bool draining) {
  std::lock_guard cycle(flush_mu_);
  const std::uint64_t length = chain_->length();
  // Only this cycle prunes, and only what is in the sink: the chain's base
  // index is where the sink ends.
  const std::uint64_t watermark = chain_->base_index();
  std::uint64_t target = draining ? length : (length > config_.min_retained ? length - config_.min_retained : 0);
  if (target < watermark) target = watermark;
  if (target == watermark) return std::uint64_t{0};

  AMBREL_ASSIGN_OR_RETURN(std::vector<SignedAuditEntry> entries, chain_->entries_since(watermark));
  const std::uint64_t count = std::min<std::uint64_t>(target - watermark, entries.size());
  if (count == 0) return std::uint64_t{0};
  if (auto written = sink_->write_batch(std::span(entries).first(static_cast<std::size_t>(count))); !written) {
    std::lock_guard lock(stats_mu_);
    ++sink_failures_;
    sink_healthy_ = false;
    return Err(std::move(written).error());
  }
  chain_->prune_before(watermark + count);
  std::lock_guard lock(stats_mu_);
  entries_evicted_ += count;
  sink_healthy_ = true;
  last_flush_index_ = watermark + count;
  return count;
}

void ManagedAuditChain::run_worker() {
  const std::chrono::nanoseconds period = config_.flush_interval.value_or(std::chrono::milliseconds(200));
  while (!stop_) {
    {
      std::unique_lock lock(wake_mu_);
      // A wake that came while the last cycle ran is still pending: no wait.
      wake_cv_.wait_for(lock, period, [this] { return wake_pending_ || stop_; });
      wake_pending_ = false;
    }
    if (stop_) break;
    (void)flush_cycle(false);  // failures are in the counters
  }
  (void)flush_cycle(true);
}

ManagedAuditStats ManagedAuditChain::stats() const {
  ManagedAuditStats stats;
  stats.entries_appended = chain_->length();
  stats.resident_entries = chain_->resident_entries();
  stats.resident_bytes = chain_->resident_bytes();
  std::lock_guard lock(stats_mu_);
  stats.entries_evicted = entries_evicted_;
  stats.sink_failures = sink_failures_;
  stats.sink_healthy = sink_healthy_;
  stats.last_flush_index = last_flush_index_;
  return stats;
}

}  // namespace ambrel::pq
