#include "ambrel/pq/audit_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "ambrel/core/log.h"
#include "audit_internal.h"
#include "file_io.h"

namespace ambrel::pq {
namespace {

constexpr std::string_view kTarget = "ambrel_pq::audit_sink";
constexpr std::size_t kChunk = 64 * 1024;
// Longer than any audit entry's line: a last line above it is not read.
constexpr off_t kMaxLine = 64 << 20;

// The step names the stage that failed: "open" with ENOENT gives "audit sink open: No such file or
// directory".
PqError sink_error(std::string_view step, int error) {
  return PqError::serialization("audit sink " + std::string(step) + ": " + os_error(error));
}

PqError open_error(const std::string& path, std::string_view reason) {
  return PqError::serialization("audit sink open: " + path + ": " + std::string(reason));
}

SinkOpenError unusable(const std::string& path, std::string_view reason) {
  return {SinkOpenError::Cause::kUnusable, open_error(path, reason)};
}

SinkOpenError not_regular(const std::string& path, mode_t mode) {
  if (S_ISLNK(mode)) return unusable(path, "is a symbolic link, which the audit sink does not follow");
  return unusable(path, "not a regular file (" + std::string(file_type_name(mode)) + ")");
}

SinkOpenError not_an_audit_log(const std::string& path, const std::string& reason) {
  return {SinkOpenError::Cause::kNotAnAuditLog, open_error(path, reason + "; not an audit log, left unchanged")};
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
    // After a short read the rest of the chunk holds old bytes, so it is an error and is not
    // scanned.
    if (static_cast<std::size_t>(n) != length) return Err(EIO);
    // In "ab\nxy" (5 bytes) the scan stops at i = 3 and returns 3, the length that keeps just
    // "ab\n".
    for (std::size_t i = length; i > 0; --i) {
      if (chunk[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return off_t{0};
}

// Bytes [start, end) of the file.
Result<std::string, int> read_range(int fd, off_t start, off_t end) {
  std::string text(static_cast<std::size_t>(end - start), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return text;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether a last line with no complete line before it can be the file's
// first entry cut short by a crash: every entry's line starts so.
bool starts_like_an_entry(std::string_view fragment) {
  // Format 1 lines begin with the index, format 2 lines with their format.
  for (const std::string_view start : {std::string_view(R"({"index":)"), std::string_view(R"({"format":2,"index":)")}) {
    if (fragment.starts_with(start) || start.starts_with(fragment)) return true;
  }
  return false;
}

// What the first `size` bytes of the file end in: the length to keep (less
// than `size` when a torn last line is to be cut) and the last entry.
struct Tail {
  off_t keep = 0;
  std::optional<SignedAuditEntry> last_entry;
};

Result<Tail, SinkOpenError> inspect_tail(int fd, off_t size, const std::string& path) {
  const auto failed = [&path](int error) { return Err(unusable(path, os_error(error))); };
  auto complete = end_of_last_line(fd, size);
  if (!complete) return failed(complete.error());
  Tail tail{*complete, std::nullopt};
  // The last complete line that is not blank must be an entry.
  off_t end = *complete;
  while (end > 0) {
    auto start = end_of_last_line(fd, end - 1);
    if (!start) return failed(start.error());
    if (end - *start > kMaxLine) return Err(not_an_audit_log(path, "its last line is longer than any audit entry"));
    auto line = read_range(fd, *start, end);
    if (!line) return failed(line.error());
    if (!blank(*line)) {
      auto entry = SignedAuditEntry::from_json(*line);
      if (!entry) return Err(not_an_audit_log(path, "its last complete line is not an audit entry: " + entry.error()));
      tail.last_entry = std::move(*entry);
      return tail;
    }
    end = *start;
  }
  // No entry: a torn line may only be the start of the first one.
  if (tail.keep < size) {
    auto fragment = read_range(fd, tail.keep, std::min<off_t>(size, tail.keep + 16));
    if (!fragment) return failed(fragment.error());
    if (!starts_like_an_entry(*fragment)) {
      return Err(not_an_audit_log(path, "it holds no audit entry, and its unfinished last line does not begin like one"));
    }
  }
  return tail;
}

// Cuts the file back to `length` for good; the cut bytes are a torn line.
Result<void, int> cut_to(int fd, off_t length, off_t size, const std::string& path) {
  if (::ftruncate(fd, length) != 0 || ::fsync(fd) != 0) return Err(errno);
  AMBREL_LOG(kWarn, kTarget, "audit sink: torn last line dropped", {"path", path},
             {"bytes", std::to_string(size - length)});
  return {};
}

// Where a chain that continues the sink's file starts.
Result<ChainStart, PqError> resume_point(const JsonlFileSink& sink, const AmbrelKeyPair& pair, bool hybrid,
                                         EntryFormat format) {
  const auto fail = [&sink](const std::string& reason) {
    return Err(PqError::serialization("cannot resume the audit chain in " + sink.path() + ": " + reason));
  };
  const std::optional<SignedAuditEntry>& entry = sink.last_entry();
  if (!entry) return ChainStart{};
  if (entry->hybrid() != hybrid) {
    return fail("its last entry is " + std::string(mode_name(entry->hybrid())) + ", the chain is " +
                std::string(mode_name(hybrid)));
  }
  // A log moves from format 1 to format 2 once, never back.
  if (entry->format == EntryFormat::kSignedLinks && format == EntryFormat::kOriginal) {
    return fail("its last entry is format 2, the chain writes format 1");
  }
  // A chain's length counts in 64 bits, so its last index is 2^64 - 2:
  // after that one, no entry can follow.
  if (entry->index >= std::numeric_limits<std::uint64_t>::max() - 1) {
    return fail("its last entry's index " + std::to_string(entry->index) + " leaves no index for another entry");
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

struct SinkFile {
  FileDescriptor fd;
  // The sink's path, absolute as of the open: every batch checks that it
  // still names this file. Checked through the path rather than the
  // directory the file was found in, so that a directory moved away or a
  // volume unmounted under the chain takes the file out of reach too.
  std::string named_as;
  off_t end = 0;             // the file's length after the last complete batch
  pid_t opener = 0;          // the process that opened and locked it
};

namespace {

// Opens `path`'s last component in `directory` as a sink's own file (see
// JsonlFileSink): created 0600 when missing, never through a symlink, only
// a regular file, locked. `end` is the file's length.
Result<std::unique_ptr<SinkFile>, SinkOpenError> open_own_file(
    FileDescriptor directory, const std::string& path, std::chrono::nanoseconds lock_wait) {
  auto file = std::make_unique<SinkFile>();
  std::string last = split_path(path).name;
  if (last.empty()) last = ".";  // "dir/" names the directory
  const int dir = directory.get();
  const char* name = last.c_str();
  file->fd = FileDescriptor(::openat(dir, name, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool created = file->fd.valid();
  if (!created) {
    if (errno != EEXIST) return Err(unusable(path, os_error(errno)));
    // Looked at first, so that a FIFO or a device is refused unopened.
    struct stat seen {};
    if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return Err(unusable(path, os_error(errno)));
    if (!S_ISREG(seen.st_mode)) return Err(not_regular(path, seen.st_mode));
    // Should it have become a FIFO since, O_NONBLOCK keeps the open from
    // waiting for a writer (on a regular file it changes nothing).
    file->fd = FileDescriptor(::openat(dir, name, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file->fd.valid()) return Err(errno == ELOOP ? not_regular(path, S_IFLNK) : unusable(path, os_error(errno)));
  }
  struct stat info {};
  if (::fstat(file->fd.get(), &info) != 0) return Err(unusable(path, os_error(errno)));
  if (!S_ISREG(info.st_mode)) return Err(not_regular(path, info.st_mode));
  if (auto locked = lock_exclusive(file->fd.get(), lock_wait); !locked) {
    if (locked.error() == EWOULDBLOCK) return Err(unusable(path, "another audit chain writes to it (its lock is held)"));
    return Err(unusable(path, os_error(locked.error())));
  }
  // The new name must survive a crash as the entries will.
  if (created && ::fsync(dir) != 0) return Err(unusable(path, os_error(errno)));
  // Measured under the lock: the last writer may have grown it meanwhile.
  if (::fstat(file->fd.get(), &info) != 0) return Err(unusable(path, os_error(errno)));
  file->end = info.st_size;
  std::error_code no_cwd;
  const std::filesystem::path absolute = std::filesystem::absolute(path, no_cwd);
  file->named_as = no_cwd ? path : absolute.string();
  file->opener = ::getpid();
  return file;
}

}  // namespace

Result<std::shared_ptr<JsonlFileSink>, SinkOpenError> JsonlFileSink::open(std::string path,
                                                                          std::chrono::nanoseconds lock_wait) {
  FileDescriptor directory(::open(split_path(path).directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    if (errno != ENOENT) return Err(unusable(path, os_error(errno)));
    // The directory may come later (a volume not mounted yet): the first
    // batch opens the file then, and its failures count as sink failures.
    return std::shared_ptr<JsonlFileSink>(new JsonlFileSink(std::move(path), nullptr, std::nullopt));
  }
  AMBREL_ASSIGN_OR_RETURN(std::unique_ptr<SinkFile> file, open_own_file(std::move(directory), path, lock_wait));
  AMBREL_ASSIGN_OR_RETURN(Tail tail, inspect_tail(file->fd.get(), file->end, path));
  if (tail.keep < file->end) {
    if (auto cut = cut_to(file->fd.get(), tail.keep, file->end, path); !cut) {
      return Err(unusable(path, os_error(cut.error())));
    }
    file->end = tail.keep;
  }
  return std::shared_ptr<JsonlFileSink>(
      new JsonlFileSink(std::move(path), std::move(file), std::move(tail.last_entry)));
}

JsonlFileSink::JsonlFileSink(std::string path, std::unique_ptr<SinkFile> file,
                             std::optional<SignedAuditEntry> last_entry)
    : path_(std::move(path)), last_entry_(std::move(last_entry)), file_(std::move(file)) {}

JsonlFileSink::~JsonlFileSink() = default;

Result<void, PqError> JsonlFileSink::open_late() {
  FileDescriptor directory(::open(split_path(path_).directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return Err(open_error(path_, os_error(errno)));
  auto file = open_own_file(std::move(directory), path_, std::chrono::nanoseconds(0));
  if (!file) return Err(std::move(file).error().error);
  // The chain started before the file existed: it continues nothing.
  if ((*file)->end != 0) return Err(open_error(path_, "it appeared with content after this chain started; not written to"));
  file_ = std::move(file).value();
  return {};
}

Result<void, PqError> JsonlFileSink::write_batch(std::span<const SignedAuditEntry> entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(mu_);
  if (!file_) AMBREL_RETURN_IF_ERROR(open_late());
  const int fd = file_->fd.get();
  // The lock is shared with a forked child, the file is not its to write.
  if (::getpid() != file_->opener) {
    return Err(PqError::serialization("audit sink write: " + path_ +
                                      " was opened by the parent of this process; open a chain of its own"));
  }
  struct stat ours {}, named {};
  if (::fstat(fd, &ours) != 0) return Err(sink_error("write", errno));
  if (::fstatat(AT_FDCWD, file_->named_as.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != ours.st_dev || named.st_ino != ours.st_ino) {
    return Err(PqError::serialization("audit sink write: " + path_ +
                                      " no longer names the file this chain writes (moved, deleted or replaced)"));
  }
  if (ours.st_size < file_->end) {
    return Err(PqError::serialization("audit sink write: " + path_ + " is shorter than this chain left it (" +
                                      std::to_string(ours.st_size) + " of " + std::to_string(file_->end) +
                                      " bytes): another writer changed it"));
  }
  // Bytes after the last batch are torn: a failed batch whose cut failed too,
  // or a writer that ignored the lock.
  if (ours.st_size > file_->end) {
    if (auto cut = cut_to(fd, file_->end, ours.st_size, path_); !cut) return Err(sink_error("write", cut.error()));
  }
  // A batch lands whole or not at all: on failure the file is cut back to
  // its length before the batch, so the retry never writes a line twice.
  const auto undo = [&](PqError error) {
    if (::ftruncate(fd, file_->end) == 0) (void)::fsync(fd);
    return Err(std::move(error));
  };
  const std::string text = to_jsonl(entries);
  if (auto written = write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written) {
    return undo(sink_error("write", written.error()));
  }
  if (::fsync(fd) != 0) return undo(sink_error("fsync", errno));
  file_->end += static_cast<off_t>(text.size());
  return {};
}

// ----------------------------------------------------------- configuration

Result<SinkFailurePolicy, std::string> sink_failure_policy(std::string_view text) {
  if (text == "buffer") return SinkFailurePolicy::kBuffer;
  if (text == "reject") return SinkFailurePolicy::kReject;
  return Err("on_sink_failure must be 'buffer' or 'reject', got '" + std::string(text) + "'");
}

// Rounds to the nearest nanosecond: 0.25 becomes 250000000. NaN passes the first test, since no
// comparison with it holds, and is caught by the negated one below.
Result<std::chrono::nanoseconds, std::string> duration_of_seconds(double seconds) {
  if (seconds < 0) return Err(std::string("cannot convert float seconds to Duration: value is negative"));
  // Durations count nanoseconds in 64 bits: about 292 years.
  if (!(seconds * 1e9 < 9.2e18)) {
    return Err(std::string("cannot convert float seconds to Duration: value is either too big or NaN"));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

Result<ManagedAuditConfig, std::string> managed_audit_config(const ManagedAuditOptions& options) {
  ManagedAuditConfig config;
  AMBREL_ASSIGN_OR_RETURN(config.entry_format, entry_format_of(options.entry_format));
  AMBREL_ASSIGN_OR_RETURN(config.on_sink_failure, sink_failure_policy(options.on_sink_failure));
  if (options.flush_interval_secs) {
    AMBREL_ASSIGN_OR_RETURN(config.flush_interval, duration_of_seconds(*options.flush_interval_secs));
  }
  AMBREL_ASSIGN_OR_RETURN(config.lock_wait, duration_of_seconds(options.lock_timeout_secs));
  config.hybrid = options.hybrid;
  config.max_entries = options.max_entries;
  config.max_bytes = options.max_bytes;
  config.min_retained = options.min_retained;
  config.buffer_ceiling = options.buffer_ceiling;
  config.resume = options.resume;
  return config;
}

// ------------------------------------------------------------- the chain

Result<std::shared_ptr<ManagedAuditChain>, PqError> ManagedAuditChain::open(const AmbrelKeyPair& pair,
                                                                            std::string sink_path,
                                                                            ManagedAuditConfig config) {
  auto sink = JsonlFileSink::open(std::move(sink_path), config.lock_wait);
  if (!sink) return Err(std::move(sink).error().error);
  return open(pair, std::move(sink).value(), config);
}

Result<std::shared_ptr<ManagedAuditChain>, PqError> ManagedAuditChain::open(const AmbrelKeyPair& pair,
                                                                            std::shared_ptr<JsonlFileSink> sink,
                                                                            ManagedAuditConfig config) {
  ChainStart start;
  if (config.resume) {
    AMBREL_ASSIGN_OR_RETURN(start, resume_point(*sink, pair, config.hybrid, config.entry_format));
  }
  return started(pair, std::move(sink), config, std::move(start));
}

Result<std::shared_ptr<ManagedAuditChain>, ManagedOpenError> ManagedAuditChain::open_with(
    const AmbrelKeyPair& pair, std::string sink_path, const ManagedAuditOptions& options) {
  using Cause = ManagedOpenError::Cause;
  auto config = managed_audit_config(options);
  if (!config) return Err(ManagedOpenError{Cause::kRefusedValue, std::move(config).error()});
  auto sink = JsonlFileSink::open(std::move(sink_path), config->lock_wait);
  if (!sink) {
    const bool foreign = sink.error().cause == SinkOpenError::Cause::kNotAnAuditLog;
    return Err(ManagedOpenError{foreign ? Cause::kNotAnAuditLog : Cause::kUnusableFile, sink.error().error.to_string()});
  }
  ChainStart start;
  if (config->resume) {
    auto resumed = resume_point(**sink, pair, config->hybrid, config->entry_format);
    if (!resumed) {
      return Err(ManagedOpenError{Cause::kResumeFailed, "audit chain resume failed: " + resumed.error().to_string()});
    }
    start = std::move(resumed).value();
  }
  auto chain = started(pair, std::move(sink).value(), *config, std::move(start));
  if (!chain) return Err(ManagedOpenError{Cause::kNoWorker, chain.error().to_string()});
  return std::move(chain).value();
}

Result<std::shared_ptr<ManagedAuditChain>, PqError> ManagedAuditChain::open(const AmbrelKeyPair& pair,
                                                                            std::shared_ptr<AuditSink> sink,
                                                                            ManagedAuditConfig config) {
  config.resume = false;
  return started(pair, std::move(sink), config, ChainStart{});
}

Result<std::shared_ptr<ManagedAuditChain>, PqError> ManagedAuditChain::started(const AmbrelKeyPair& pair,
                                                                               std::shared_ptr<AuditSink> sink,
                                                                               const ManagedAuditConfig& config,
                                                                               ChainStart start) {
  std::shared_ptr<ManagedAuditChain> chain(new ManagedAuditChain(pair, std::move(sink), config, std::move(start)));
  AMBREL_RETURN_IF_ERROR(chain->start_worker());
  return chain;
}

ManagedAuditChain::ManagedAuditChain(const AmbrelKeyPair& pair, std::shared_ptr<AuditSink> sink,
                                     ManagedAuditConfig config, ChainStart start)
    : config_(config),
      sink_(std::move(sink)),
      chain_(std::make_unique<SignedAuditChain>(pair, config.hybrid, start, config.entry_format)) {}

Result<void, PqError> ManagedAuditChain::start_worker() {
  // Without a limit or an interval there is no thread, and entries reach the sink through flush()
  // and drain() alone.
  if (!config_.max_entries && !config_.max_bytes && !config_.flush_interval) return {};
  try {
    worker_ = std::thread([this] { run_worker(); });
  } catch (const std::system_error&) {
    return Err(PqError::serialization("failed to spawn thread"));
  }
  return {};
}

ManagedAuditChain::~ManagedAuditChain() {
  std::string unwritten_because = "the chain has no worker and was not drained";
  if (worker_.joinable()) {
    stop_ = true;
    wake();
    worker_.join();
    // The worker's last cycle, run here once it has stopped.
    auto drained = flush_cycle(true);
    if (!drained) unwritten_because = drained.error().to_string();
  }
  // Acknowledged entries that never reached the sink go with the chain:
  // never without a word.
  const std::uint64_t left = chain_->resident_entries();
  if (left == 0) return;
  AMBREL_LOG(kError, kTarget, "audit entries lost: the chain was released before its sink took them",
             {"entries", std::to_string(left)}, {"first_index", std::to_string(chain_->base_index())},
             {"error", unwritten_because});
}

// Limits are exceeded, not reached: with max_entries = 1 one resident entry is still within it. An
// unset limit does not count.
bool ManagedAuditChain::over_threshold() const {
  return (config_.max_entries && chain_->resident_entries() > *config_.max_entries) ||
         (config_.max_bytes && chain_->resident_bytes() > *config_.max_bytes);
}

// Refusals come before the chain is touched, so a refused entry takes no index. Buffer mode looks
// at the ceiling alone; reject mode needs both a failed last write and a crossed limit.
Result<SignedAuditEntry, PqError> ManagedAuditChain::append(const AuditEntry& entry) {
  if (config_.on_sink_failure == SinkFailurePolicy::kBuffer) {
    if (chain_->resident_entries() >= config_.buffer_ceiling) {
      return Err(PqError::serialization("audit buffer ceiling " + std::to_string(config_.buffer_ceiling) +
                                        " reached (sink not draining); append rejected"));
    }
  } else {
    bool healthy;
    {
      // Held just for the read, so signing does not block the counters.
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
    // Set under the mutex the worker waits with; otherwise the flag could change between its check
    // and its sleep, and the notify would be lost.
    std::lock_guard lock(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

Result<std::uint64_t, PqError> ManagedAuditChain::flush() { return flush_cycle(false); }

Result<std::uint64_t, PqError> ManagedAuditChain::drain() { return flush_cycle(true); }

Result<std::uint64_t, PqError> ManagedAuditChain::flush_cycle(bool draining) {
  // Held through write and prune, so a caller's flush and the worker cannot send the same entries
  // twice.
  std::lock_guard cycle(flush_mu_);
  const std::uint64_t length = chain_->length();
  // Only this cycle prunes, and only what is in the sink: the chain's base
  // index is where the sink ends.
  const std::uint64_t watermark = chain_->base_index();
  // With 260 entries and 256 retained the target is 4; a drain aims at 260. Entries appended after
  // the length was read wait for the next cycle.
  std::uint64_t target = draining ? length : (length > config_.min_retained ? length - config_.min_retained : 0);
  // After a drain to 260 and 3 more appends, a flush computes 263 - 256 = 7. Raising it to 260
  // keeps the unsigned subtraction below from wrapping.
  if (target < watermark) target = watermark;
  if (target == watermark) return std::uint64_t{0};

  AMBREL_ASSIGN_OR_RETURN(std::vector<SignedAuditEntry> entries, chain_->entries_since(watermark));
  // entries_since can return more than the target asks for, such as the entries to be retained, so
  // the batch is capped.
  const std::uint64_t count = std::min<std::uint64_t>(target - watermark, entries.size());
  if (count == 0) return std::uint64_t{0};
  if (auto written = sink_->write_batch(std::span(entries).first(static_cast<std::size_t>(count))); !written) {
    // Nothing is pruned on failure, so the base index stays put and the next cycle offers the same
    // entries again.
    std::lock_guard lock(stats_mu_);
    ++sink_failures_;
    sink_healthy_ = false;
    return Err(std::move(written).error());
  }
  // Comes after the write has succeeded: pruning first would lose the entries if the sink failed.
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
}

ManagedAuditStats ManagedAuditChain::stats() const {
  ManagedAuditStats stats;
  // The chain's figures are read before stats_mu_ is taken, so while a worker runs they can be
  // slightly older than the counters below.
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
