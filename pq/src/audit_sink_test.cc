#include "ambrel/pq/audit_sink.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

class ManagedAuditChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("ambrel_audit_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "audit.jsonl").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<ManagedAuditChain> open(ManagedAuditConfig config, std::string path = "") {
    auto chain = ManagedAuditChain::open(signer_pair(), path.empty() ? path_ : path, config);
    EXPECT_TRUE(chain.has_value()) << chain.error().to_string();
    return chain.value_or(nullptr);
  }

  static void append(ManagedAuditChain& chain, int count, const std::string& prefix = "p") {
    for (int i = 0; i < count; ++i) {
      auto appended = chain.append(entry_for(prefix + std::to_string(i)));
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    }
  }

  // How many entries the file followed by the tail verifies as, or -1.
  std::int64_t verified_with(const std::string& tail) const {
    const std::string file = file_text(path_);
    const std::string_view segments[] = {file, tail};
    auto verified = SignedAuditChain::verify_jsonl_segments(segments, signer_pair().public_keys());
    if (!verified) ADD_FAILURE() << verified.error().error.to_string();
    return verified ? static_cast<std::int64_t>(*verified) : -1;
  }

  // Polls until `done` holds or two seconds pass.
  static bool eventually(const std::function<bool()>& done) {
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
  EXPECT_FALSE(std::filesystem::exists(path_));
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
  EXPECT_EQ(failed.error().to_string(), "serialization error: audit sink open: No such file or directory");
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
  auto sink = std::make_shared<testing::FailingAuditSink>(std::make_shared<JsonlFileSink>(path_));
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

TEST_F(ManagedAuditChainTest, APartlyWrittenBatchIsCutOffAgain) {
  auto chain = open({.min_retained = 0});
  append(*chain, 2);
  ASSERT_EQ(chain->drain().value_or(0), 2u);
  const std::string before = file_text(path_);
  append(*chain, 3, "q");

  // A file-size limit stops the batch part way (EFBIG), like a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = before.size() + 5000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto failed = chain->drain();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "serialization error: audit sink write: File too large");
  EXPECT_EQ(file_text(path_), before);

  EXPECT_EQ(chain->drain().value_or(0), 3u);
  EXPECT_EQ(verified_with(""), 5);
}

TEST_F(ManagedAuditChainTest, OtherSinkFaultsAreReportedWithTheirCause) {
  const struct {
    std::string name;
    std::string path;
    std::string error;
  } kCases[] = {
      {"a directory at the path", dir_.string(), "serialization error: audit sink open: Is a directory"},
      {"a full device", "/dev/full", "serialization error: audit sink write: No space left on device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.path == "/dev/full" && !std::filesystem::exists(c.path)) continue;
    auto chain = open({.min_retained = 0}, c.path);
    append(*chain, 1);
    const auto failed = chain->drain();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), c.error);
    EXPECT_EQ(chain->stats().resident_entries, 1u);
  }
}

TEST_F(ManagedAuditChainTest, ATornLastLineIsCutBeforeTheNextBatch) {
  auto chain = open({.min_retained = 0});
  append(*chain, 2);
  ASSERT_EQ(chain->drain().value_or(0), 2u);
  const std::string whole = file_text(path_);
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << whole.substr(0, 700);  // half of a line, as a crash leaves it
  }
  ambrel::testing::LogCapture capture;
  append(*chain, 1, "q");
  ASSERT_EQ(chain->drain().value_or(0), 1u);
  const auto events = capture.with_message("audit sink: torn last line dropped");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ambrel_pq::audit_sink");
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
  {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << "{\"index\":5}\n";
  }
  EXPECT_TRUE(refused({.resume = true}, signer_pair(), path_).starts_with(prefix + "its last entry does not parse: "));
  EXPECT_EQ(refused({.resume = true}, signer_pair(), dir_.string()),
            "serialization error: cannot resume the audit chain in " + dir_.string() + ": Is a directory");
}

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
  auto chain = open({.max_entries = 1, .flush_interval = std::chrono::hours(1), .min_retained = 0});
  for (int round = 0; round < 5; ++round) {
    append(*chain, 4, "r" + std::to_string(round));
    EXPECT_TRUE(eventually([&] { return chain->stats().resident_entries <= 1; })) << round;
  }
  const ManagedAuditStats stats = chain->stats();
  EXPECT_EQ(stats.entries_evicted + stats.resident_entries, 20u);
}

TEST_F(ManagedAuditChainTest, AZeroIntervalRunsCyclesBackToBack) {
  auto chain = open({.flush_interval = std::chrono::nanoseconds(0), .min_retained = 0});
  append(*chain, 5);
  EXPECT_TRUE(eventually([&] { return chain->stats().entries_evicted == 5; }));
}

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
