#include "ambrel/pq/audit_sink.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/audit_fixtures.h"
#include "testing/test_data.h"
#include "testing/failing_audit_sink.h"
#include "testing/log_capture.h"

namespace ambrel::pq {
namespace {

using namespace std::chrono_literals;

using testing::entry_for;
using testing::signer_pair;

using ambrel::testing::file_text;

// The process id and the test name form the directory name, so tests running in parallel processes
// do not share a file.
class ManagedAuditChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("ambrel_audit_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since old entries would
    // spoil the counts.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "audit.jsonl").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An empty path stands for the fixture's own file. A failed open is recorded as a test failure
  // and yields a null pointer.
  std::shared_ptr<ManagedAuditChain> open(ManagedAuditConfig config, std::string path = "") {
    auto chain = ManagedAuditChain::open(signer_pair(), path.empty() ? path_ : path, config);
    EXPECT_TRUE(chain.has_value()) << chain.error().to_string();
    return chain.value_or(nullptr);
  }

  // Appends principals such as p0, p1, p2. A failed ASSERT leaves this helper only; the calling
  // test goes on.
  static void append(ManagedAuditChain& chain, int count, const std::string& prefix = "p") {
    for (int i = 0; i < count; ++i) {
      auto appended = chain.append(entry_for(prefix + std::to_string(i)));
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    }
  }

  // How many entries the file followed by the tail verifies as, or -1.
  std::int64_t verified_with(const std::string& tail) const {
    // Kept in a local because the segment is a view into it. Verifying both segments as one chain
    // also checks that the tail continues where the file ends.
    const std::string file = file_text(path_);
    const std::string_view segments[] = {file, tail};
    auto verified = SignedAuditChain::verify_jsonl_segments(segments, signer_pair().public_keys());
    if (!verified) ADD_FAILURE() << verified.error().error.to_string();
    return verified ? static_cast<std::int64_t>(*verified) : -1;
  }

  // Polls until `done` holds or two seconds pass.
  static bool eventually(const std::function<bool()>& done) {
    // 200 sleeps of 10 ms make the two seconds; the condition is evaluated once more at the end,
    // so a change during the last sleep still counts.
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ManagedAuditChainTest, WithoutATriggerOnlyFlushAndDrainEvict) {
  auto chain = open({});
  EXPECT_FALSE(chain->has_worker());
  const ManagedAuditStats fresh = chain->stats();
  EXPECT_EQ(fresh.entries_appended, 0u);
  EXPECT_EQ(fresh.entries_evicted + fresh.resident_entries + fresh.resident_bytes + fresh.sink_failures +
                fresh.last_flush_index,
            0u);
  EXPECT_TRUE(fresh.sink_healthy);

  append(*chain, 200);
  EXPECT_EQ(chain->flush().value_or(99), 0u);  // at most min_retained (256) resident
  EXPECT_EQ(file_text(path_), "");  // created and locked at construction, nothing written
  append(*chain, 60, "q");
  EXPECT_EQ(chain->flush().value_or(0), 4u);
  EXPECT_EQ(chain->chain().base_index(), 4u);
  EXPECT_EQ(chain->drain().value_or(0), 256u);
  EXPECT_TRUE(chain->export_tail_jsonl().empty());
  EXPECT_EQ(verified_with(""), 260);

  append(*chain, 3, "r");
  EXPECT_EQ(verified_with(chain->export_tail_jsonl()), 263);
  const ManagedAuditStats stats = chain->stats();
  EXPECT_EQ(stats.entries_appended, 263u);
  EXPECT_EQ(stats.entries_evicted, 260u);
  EXPECT_EQ(stats.resident_entries, 3u);
  EXPECT_EQ(stats.last_flush_index, 260u);

  // Released without a drain: nothing more is written.
  const std::string before = file_text(path_);
  chain.reset();
  EXPECT_EQ(file_text(path_), before);
}

// The ceiling counts resident entries, so the third append is refused at 2 and accepted once a
// drain has emptied the buffer. The refused one leaves the length at 2.
TEST_F(ManagedAuditChainTest, BufferModeRefusesAtTheCeiling) {
  auto chain = open({.buffer_ceiling = 2});
  append(*chain, 2);
  const auto refused = chain->append(entry_for("third"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "serialization error: audit buffer ceiling 2 reached (sink not draining); append rejected");
  EXPECT_EQ(chain->chain().length(), 2u);
  EXPECT_EQ(chain->drain().value_or(0), 2u);
  EXPECT_TRUE(chain->append(entry_for("third")).has_value());
}

TEST_F(ManagedAuditChainTest, RejectModeRefusesWhileTheSinkFailsAndOverThreshold) {
  auto chain = open({.max_entries = 1, .min_retained = 0, .on_sink_failure = SinkFailurePolicy::kReject},
                    (dir_ / "missing" / "audit.jsonl").string());
  append(*chain, 1);
  const auto failed = chain->flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "serialization error: audit sink open: " + dir_.string() + "/missing/audit.jsonl: No such file or directory");
  EXPECT_FALSE(chain->stats().sink_healthy);
  append(*chain, 1);  // one resident: not over the threshold yet
  const auto refused = chain->append(entry_for("third"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "serialization error: audit sink unavailable and buffer over threshold; append rejected (backpressure)");
  EXPECT_GE(chain->stats().sink_failures, 1u);
  EXPECT_EQ(chain->chain().length(), 2u);

  // The directory appears: the worker's next cycle succeeds and appends resume.
  std::filesystem::create_directories(dir_ / "missing");
  ASSERT_TRUE(eventually([&] { return chain->stats().sink_healthy; }));
  EXPECT_TRUE(chain->append(entry_for("third")).has_value());
}

// Every failure, whatever the cause, leaves the file as it was and the
// entries resident; the retry writes them once.
TEST_F(ManagedAuditChainTest, SinkFaultsLoseNothingAndDuplicateNothing) {
  auto sink = std::make_shared<testing::FailingAuditSink>(JsonlFileSink::open(path_).value());
  auto chain = ManagedAuditChain::open(signer_pair(), sink, {.min_retained = 0}).value();
  append(*chain, 3);
  sink->fail_next = 2;
  EXPECT_EQ(chain->drain().error().to_string(), "serialization error: audit sink write: injected failure");
  EXPECT_FALSE(chain->drain().has_value());
  ManagedAuditStats stats = chain->stats();
  EXPECT_EQ(stats.sink_failures, 2u);
  EXPECT_FALSE(stats.sink_healthy);
  EXPECT_EQ(stats.resident_entries, 3u);
  EXPECT_EQ(chain->drain().value_or(0), 3u);
  stats = chain->stats();
  EXPECT_TRUE(stats.sink_healthy);
  EXPECT_EQ(stats.entries_evicted, 3u);
  EXPECT_EQ(verified_with(""), 3);
}

// Covers the undo in write_batch when the write stops in the middle of a batch. The file must come
// back byte for byte, and the retry must append the three entries once.
TEST_F(ManagedAuditChainTest, APartlyWrittenBatchIsCutOffAgain) {
  auto chain = open({.min_retained = 0});
  append(*chain, 2);
  ASSERT_EQ(chain->drain().value_or(0), 2u);
  const std::string before = file_text(path_);
  append(*chain, 3, "q");

  // A file-size limit stops the batch part way (EFBIG), like a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // Saved first, because the limit holds for the whole process and would also stop later writes.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Room for 5000 bytes beyond the present file: the batch can begin but not finish.
  limited.rlim_cur = before.size() + 5000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto failed = chain->drain();
  // Restored before the result is checked, since a failing ASSERT would leave the test with the
  // limit still set.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "serialization error: audit sink write: File too large");
  EXPECT_EQ(file_text(path_), before);

  EXPECT_EQ(chain->drain().value_or(0), 3u);
  EXPECT_EQ(verified_with(""), 5);
}

// The repair happens in write_batch itself, so a chain that is already open recovers without being
// resumed.
TEST_F(ManagedAuditChainTest, ATornLastLineIsCutBeforeTheNextBatch) {
  auto chain = open({.min_retained = 0});
  append(*chain, 2);
  ASSERT_EQ(chain->drain().value_or(0), 2u);
  const std::string whole = file_text(path_);
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << whole.substr(0, 700);  // half of a line, as a crash leaves it
  }
  // Created after the first drain, so that the single event expected comes from the second.
  ambrel::testing::LogCapture capture;
  append(*chain, 1, "q");
  ASSERT_EQ(chain->drain().value_or(0), 1u);
  const auto events = capture.with_message("audit sink: torn last line dropped");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ambrel_pq::audit_sink");
  // Just the 700 torn bytes are dropped; the two whole lines before them stay.
  EXPECT_EQ(events[0].field("bytes"), "700");
  EXPECT_EQ(events[0].field("path"), path_);
  EXPECT_EQ(verified_with(""), 3);
}

TEST_F(ManagedAuditChainTest, AResumedChainContinuesTheFile) {
  {
    auto chain = open({.min_retained = 0});
    append(*chain, 3);
    ASSERT_EQ(chain->drain().value_or(0), 3u);
  }
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << "{\"index\":3,\"previous";  // torn by a crash
  }
  auto resumed = open({.min_retained = 0, .resume = true});
  EXPECT_EQ(resumed->chain().length(), 3u);
  EXPECT_EQ(resumed->chain().base_index(), 3u);
  append(*resumed, 2, "again");
  EXPECT_EQ(verified_with(resumed->export_tail_jsonl()), 5);
  ASSERT_EQ(resumed->drain().value_or(0), 2u);
  EXPECT_EQ(verified_with(""), 5);
  resumed.reset();  // its lock goes with it

  // A missing file starts a new chain.
  auto fresh = open({.resume = true}, (dir_ / "new.jsonl").string());
  EXPECT_EQ(fresh->chain().length(), 0u);

  const auto refused = [&](ManagedAuditConfig config, const AmbrelKeyPair& pair, std::string path) {
    auto chain = ManagedAuditChain::open(pair, path, config);
    return chain ? std::string("opened") : chain.error().to_string();
  };
  const std::string prefix = "serialization error: cannot resume the audit chain in " + path_ + ": ";
  EXPECT_EQ(refused({.hybrid = false, .resume = true}, signer_pair(), path_),
            prefix + "its last entry is hybrid, the chain is pq-only");
  EXPECT_TRUE(refused({.resume = true}, AmbrelKeyPair::generate(), path_)
                  .starts_with(prefix + "its last entry does not verify under this key pair: "));
}

// A cycle with min_retained = 2 leaves up to two entries behind, so the file holds all 20 only
// after the destructor has joined the worker and its drain.
TEST_F(ManagedAuditChainTest, TheWorkerEvictsAndDrainsAtTheEnd) {
  auto chain = open({.max_entries = 4, .min_retained = 2});
  EXPECT_TRUE(chain->has_worker());
  append(*chain, 20);
  EXPECT_TRUE(eventually([&] { return chain->stats().resident_entries <= 4; }));
  chain.reset();  // the worker's last cycle drains
  EXPECT_EQ(verified_with(""), 20);
}

// With an hour between timed wake-ups, only the appends' wakes can evict:
// one that comes while a cycle runs must not be lost, or entries would stay
// over the threshold for the hour.
TEST_F(ManagedAuditChainTest, AWakeDuringAFlushIsNotLost) {
  // With min_retained = 0 a cycle can evict everything it sees, so staying above one entry would
  // mean a missed wake.
  auto chain = open({.max_entries = 1, .flush_interval = std::chrono::hours(1), .min_retained = 0});
  for (int round = 0; round < 5; ++round) {
    append(*chain, 4, "r" + std::to_string(round));
    EXPECT_TRUE(eventually([&] { return chain->stats().resident_entries <= 1; })) << round;
  }
  const ManagedAuditStats stats = chain->stats();
  // Five rounds of four appends make 20, each either evicted or still resident.
  EXPECT_EQ(stats.entries_evicted + stats.resident_entries, 20u);
}

// A zero wait times out at once, so the worker evicts without a limit being crossed or a wake
// being sent.
TEST_F(ManagedAuditChainTest, AZeroIntervalRunsCyclesBackToBack) {
  auto chain = open({.flush_interval = std::chrono::nanoseconds(0), .min_retained = 0});
  append(*chain, 5);
  EXPECT_TRUE(eventually([&] { return chain->stats().entries_evicted == 5; }));
}

// ------------------------------------------------- one writer, its own file

// One signed entry's JSONL line, as a sink file holds it.
std::string one_entry_line(ChainStart start = {}) {
  SignedAuditChain chain(signer_pair(), true, std::move(start));
  EXPECT_TRUE(chain.append(entry_for("someone")).has_value());
  return chain.export_jsonl();
}

// Every path the sink refuses, with the file (or a link's target) left
// byte for byte as it was, and a dangling link's target not created.
TEST_F(ManagedAuditChainTest, TheSinkRefusesWhatIsNotItsOwnRegularLog) {
  const std::string target = (dir_ / "target.txt").string();
  const std::string absent = (dir_ / "absent").string();
  const std::string key_file = (dir_ / "sign.key").string();
  std::ofstream(target, std::ios::binary) << "first line\nlast line, no newline";
  ASSERT_TRUE(signer_pair().save_to_file(key_file).has_value());
  const std::string entry = one_entry_line();
  const auto write = [this](std::string text) {
    return [this, text] { std::ofstream(path_, std::ios::binary) << text; };
  };
  using Cause = SinkOpenError::Cause;
  const struct {
    std::string name;
    std::function<void()> make;  // puts the case at path_
    Cause cause;
    std::string reason;  // after "audit sink open: {path}: "; a prefix
    std::string path = "";  // path_ when empty
  } kCases[] = {
      {"a symlink to another file", [&] { std::filesystem::create_symlink(target, path_); }, Cause::kUnusable,
       "is a symbolic link, which the audit sink does not follow"},
      {"a dangling symlink", [&] { std::filesystem::create_symlink(absent, path_); }, Cause::kUnusable,
       "is a symbolic link, which the audit sink does not follow"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, Cause::kUnusable,
       "not a regular file (a FIFO)"},
      {"a directory", [&] { std::filesystem::create_directory(path_); }, Cause::kUnusable,
       "not a regular file (a directory)"},
      {"a path ending in a slash", [] {}, Cause::kUnusable, "not a regular file (a directory)", dir_.string() + "/"},
      {"a device", [] {}, Cause::kUnusable, "not a regular file (a character device)", "/dev/null"},
      {"a key file", [&] { std::filesystem::copy_file(key_file, path_); }, Cause::kNotAnAuditLog, ""},
      {"JSON lines that are not entries", write("{\"a\":1}\n{\"b\":2}\n"), Cause::kNotAnAuditLog,
       "its last complete line is not an audit entry: "},
      {"an entry, then a foreign line", write(entry + "not json\n"), Cause::kNotAnAuditLog,
       "its last complete line is not an audit entry: "},
      {"a torn line after a foreign line", write("{\"a\":1}\n{\"index\":3,\"prev"), Cause::kNotAnAuditLog,
       "its last complete line is not an audit entry: "},
      {"one line that does not start like an entry", write("AMSK{\"id\":\"x\"}"), Cause::kNotAnAuditLog,
       "it holds no audit entry, and its unfinished last line does not begin like one; not an audit log, left unchanged"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path.empty() ? path_ : c.path;
    std::filesystem::remove_all(path_);
    c.make();
    const bool is_link = std::filesystem::is_symlink(path);
    const std::string before = is_link || !std::filesystem::is_regular_file(path) ? "" : file_text(path);
    const auto started = std::chrono::steady_clock::now();
    auto sink = JsonlFileSink::open(path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // a FIFO must not make it wait
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().cause, c.cause);
    const std::string prefix = "serialization error: audit sink open: " + path + ": ";
    EXPECT_TRUE(sink.error().error.to_string().starts_with(prefix + c.reason)) << sink.error().error.to_string();
    if (c.cause == Cause::kNotAnAuditLog) {
      EXPECT_TRUE(sink.error().error.to_string().ends_with("left unchanged"));
    }
    // The managed chain, resuming or not, refuses alike.
    for (const bool resume : {false, true}) {
      auto chain = ManagedAuditChain::open(signer_pair(), path, {.resume = resume});
      ASSERT_FALSE(chain.has_value());
      EXPECT_EQ(chain.error().to_string(), sink.error().error.to_string());
    }
    if (!is_link && std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(file_text(path), before);
    }
  }
  EXPECT_EQ(file_text(target), "first line\nlast line, no newline");
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(ManagedAuditChainTest, TheSinkCreatesItsFileForItsOwnerAlone) {
  // A symlinked directory on the way is the operator's choice: followed.
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "via");
  const mode_t saved = ::umask(022);
  auto chain = open({.min_retained = 0}, (dir_ / "via" / "audit.jsonl").string());
  ::umask(saved);
  ASSERT_NE(chain, nullptr);
  struct stat info {};
  ASSERT_EQ(::lstat((dir_ / "real" / "audit.jsonl").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Only what a crash can leave is cut: a torn line after a complete entry,
// or the torn start of the first one.
TEST_F(ManagedAuditChainTest, ATornTailIsCutOnlyAfterACompleteEntry) {
  const std::string entry = one_entry_line();
  const struct {
    std::string name;
    std::string file;
    std::string kept;
  } kCases[] = {
      {"a torn line after an entry", entry + "{\"index\":1,\"previous_hash\":\"", entry},
      {"a torn line after an entry and blank lines", entry + "\n \n{\"ind", entry + "\n \n"},
      {"the torn start of the first entry", "{\"index\":0,\"previous_hash\":\"gen", ""},
      {"a torn line of a single brace", "{", ""},
      {"blank lines only", "\n\n", "\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.file;
    {
      auto sink = JsonlFileSink::open(path_);
      ASSERT_TRUE(sink.has_value()) << sink.error().error.to_string();
      EXPECT_EQ((*sink)->last_entry().has_value(), !c.kept.empty() && c.kept != "\n\n");
    }
    EXPECT_EQ(file_text(path_), c.kept);
  }
}

TEST_F(ManagedAuditChainTest, ASecondChainOnTheFileIsRefusedWhileTheFirstLives) {
  auto first = open({.min_retained = 0});
  append(*first, 1);
  ASSERT_EQ(first->drain().value_or(0), 1u);
  // The same file through another path, too: the lock is on the file.
  std::filesystem::create_directory_symlink(dir_, dir_.string() + "_alias");
  const std::string alias = dir_.string() + "_alias/audit.jsonl";
  for (const std::string& path : {path_, alias}) {
    for (const bool resume : {false, true}) {
      SCOPED_TRACE(path + (resume ? ", resuming" : ""));
      auto second = ManagedAuditChain::open(signer_pair(), path, {.resume = resume, .lock_wait = 50ms});
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().to_string(), "serialization error: audit sink open: " + path +
                                                ": another audit chain writes to it (its lock is held)");
    }
  }
  std::filesystem::remove(dir_.string() + "_alias");

  // A waiting chain gets the file once the first one lets go.
  std::thread release([&first] {
    std::this_thread::sleep_for(100ms);
    first.reset();
  });
  auto waited = ManagedAuditChain::open(signer_pair(), path_, {.min_retained = 0, .resume = true, .lock_wait = 10s});
  release.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
  EXPECT_EQ((*waited)->chain().length(), 1u);
}

// Writers that each take a turn (resume, append, drain, let go) over and
// over, from threads of this process and from other processes, and wait
// for each other's lock: the file ends as one chain of every entry, never
// forked.
TEST_F(ManagedAuditChainTest, ConcurrentWritersTakeTurnsAndNeverForkTheChain) {
  constexpr int kTurns = 8, kThreads = 3, kProcesses = 3;
  const auto take_turns = [this](const std::string& who) -> std::string {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto chain =
          ManagedAuditChain::open(signer_pair(), path_, {.min_retained = 0, .resume = true, .lock_wait = 30s});
      if (!chain) return chain.error().to_string();
      if (!(*chain)->append(entry_for(who + "-" + std::to_string(turn)))) return "append failed";
      if (!(*chain)->drain()) return "drain failed";
    }
    return "";
  };
  (void)signer_pair();  // made before the forks
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(take_turns("process" + std::to_string(p)).empty() ? 0 : 1);
    children.push_back(child);
  }
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { failures[t] = take_turns("thread" + std::to_string(t)); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(verified_with(""), kTurns * (kThreads + kProcesses));
}

// A chain built before its directory exists opens the file at its first
// batch, with the same checks, and only a file it starts.
TEST_F(ManagedAuditChainTest, AChainBuiltBeforeItsDirectoryOpensTheFileLater) {
  const std::string path = (dir_ / "later" / "audit.jsonl").string();
  auto first = open({.min_retained = 0, .resume = true}, path);
  auto second = open({.min_retained = 0}, path);
  append(*first, 1);
  append(*second, 1);
  std::filesystem::create_directory(dir_ / "later");
  ASSERT_EQ(first->drain().value_or(0), 1u);
  EXPECT_EQ(second->drain().error().to_string(),
            "serialization error: audit sink open: " + path + ": another audit chain writes to it (its lock is held)");
  first.reset();
  EXPECT_EQ(second->drain().error().to_string(),
            "serialization error: audit sink open: " + path +
                ": it appeared with content after this chain started; not written to");
  EXPECT_EQ(parse_jsonl(file_text(path)).value().entries.size(), 1u);
}

// Kept open, the file cannot be swapped under the chain: a batch goes to
// the file that was locked or nowhere.
TEST_F(ManagedAuditChainTest, ABatchGoesOnlyToTheFileThatWasLocked) {
  auto chain = open({.min_retained = 0});
  append(*chain, 1);
  ASSERT_EQ(chain->drain().value_or(0), 1u);
  const std::string other = (dir_ / "other.txt").string();
  std::ofstream(other, std::ios::binary) << "keep me";
  std::filesystem::rename(path_, dir_ / "moved.jsonl");
  std::filesystem::create_symlink(other, path_);
  append(*chain, 1, "q");
  const auto failed = chain->drain();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "serialization error: audit sink write: " + path_ +
                                            " no longer names the file this chain writes (moved, deleted or replaced)");
  EXPECT_EQ(file_text(other), "keep me");
  EXPECT_EQ(chain->stats().resident_entries, 1u);

  // Put back, the file takes the batch.
  std::filesystem::remove(path_);
  std::filesystem::rename(dir_ / "moved.jsonl", path_);
  ASSERT_EQ(chain->drain().value_or(0), 1u);
  EXPECT_EQ(verified_with(""), 2);
}

TEST_F(ManagedAuditChainTest, AFileShortenedByAnotherWriterTakesNoBatch) {
  auto chain = open({.min_retained = 0});
  append(*chain, 2);
  ASSERT_EQ(chain->drain().value_or(0), 2u);
  const auto length = std::filesystem::file_size(path_);
  std::filesystem::resize_file(path_, length / 2);
  append(*chain, 1, "q");
  const auto failed = chain->drain();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find(" is shorter than this chain left it ("), std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(chain->stats().resident_entries, 1u);  // kept, and reported
  EXPECT_EQ(std::filesystem::file_size(path_), length / 2);
}

TEST_F(ManagedAuditChainTest, AForkedChildDoesNotWriteItsParentsFile) {
  auto chain = open({.min_retained = 0});
  append(*chain, 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto drained = chain->drain();
    _exit(!drained && drained.error().message.ends_with("was opened by the parent of this process; open a chain "
                                                        "of its own")
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(file_text(path_), "");
  EXPECT_EQ(chain->drain().value_or(0), 1u);
}

// A length counts in 64 bits, so 2^64 - 2 is the last index a chain holds:
// a file ending there (or past it) cannot be continued, and a chain that
// reaches it refuses further appends.
TEST_F(ManagedAuditChainTest, ResumeRefusesALastIndexThatLeavesNoSuccessor) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto resumed = [this](const std::string& file) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << file;
    auto chain = ManagedAuditChain::open(signer_pair(), path_, {.resume = true});
    EXPECT_EQ(file_text(path_), file);
    return chain;
  };
  const std::string prefix = "serialization error: cannot resume the audit chain in " + path_ + ": its last entry's index ";

  auto near_the_end = resumed(one_entry_line({kMax - 2, std::string(kChainAnchor)}));
  ASSERT_TRUE(near_the_end.has_value()) << near_the_end.error().to_string();
  EXPECT_EQ((*near_the_end)->append(entry_for("last")).value().index, kMax - 1);
  EXPECT_EQ((*near_the_end)->append(entry_for("one too many")).error().to_string(),
            "serialization error: audit chain is full: no index after 18446744073709551614");
  EXPECT_EQ((*near_the_end)->chain().length(), kMax);
  near_the_end->reset();

  auto full = resumed(one_entry_line({kMax - 1, std::string(kChainAnchor)}));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), prefix + "18446744073709551614 leaves no index for another entry");

  // No chain writes 2^64 - 1; one edited into a file is refused before its
  // signatures are looked at.
  SignedAuditEntry forged = SignedAuditEntry::from_json(one_entry_line()).value();
  forged.index = kMax;
  forged.entry_hash = forged.compute_hash();
  auto wrapped = resumed(forged.to_json() + "\n");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().to_string(), prefix + "18446744073709551615 leaves no index for another entry");
}

// The policy text is case-sensitive, so "Buffer" is refused. Infinity and NaN share a message
// because both fail the one upper-bound comparison, while -1 is caught before it.
TEST(ManagedAuditConfig, ChecksItsTexts) {
  EXPECT_EQ(sink_failure_policy("reject").value(), SinkFailurePolicy::kReject);
  EXPECT_EQ(sink_failure_policy("Buffer").error(), "on_sink_failure must be 'buffer' or 'reject', got 'Buffer'");
  EXPECT_EQ(duration_of_seconds(0.25).value(), std::chrono::milliseconds(250));
  EXPECT_EQ(duration_of_seconds(-1).error(), "cannot convert float seconds to Duration: value is negative");
  EXPECT_EQ(duration_of_seconds(std::numeric_limits<double>::infinity()).error(),
            "cannot convert float seconds to Duration: value is either too big or NaN");
  EXPECT_EQ(duration_of_seconds(std::nan("")).error(),
            "cannot convert float seconds to Duration: value is either too big or NaN");
}

}  // namespace
}  // namespace ambrel::pq
