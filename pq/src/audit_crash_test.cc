// The crash drill: a child process appends through a managed chain of
// format-2 entries whose worker keeps flushing to the sink file, and is
// killed with SIGKILL: at a random moment, or (every other round) by itself
// as soon as the file shows a batch half written.
// After each kill a resumed chain repairs the file, appends one entry and
// drains; the whole file must then verify with every link signed, hold of
// each child's entries a prefix of what it appended, in order, and hold
// every entry whose flush the child saw reported.
//
// AMBREL_CRASH_DRILL_ROUNDS sets the number of kills (default 30);
// scripts/crash_drill.sh runs many more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "ambrel/pq/audit_sink.h"
#include "testing/audit_fixtures.h"
#include "testing/test_data.h"

namespace ambrel::pq {
namespace {

using testing::entry_for;
using testing::signer_pair;

using ambrel::testing::file_text;

// Kills this process the moment the file at `path` ends in a partial line:
// in the middle of a batch's write, which a timed kill seldom meets.
void kill_mid_write(const std::string& path) {
  std::thread([path] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
      struct stat info {};
      char last = '\n';
      if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 &&
          last != '\n') {
        ::kill(::getpid(), SIGKILL);
      }
    }
  }).detach();
}

// The child: resume the chain and append "r<round>-0", "r<round>-1", ...
// until killed. Each time the stats report more of the chain flushed, it
// writes the new length to `acknowledged` (never waiting on the pipe).
[[noreturn]] void append_until_killed(const std::string& path, int round, int acknowledged) {
  auto chain = ManagedAuditChain::open(signer_pair(), path,
                                       {.entry_format = EntryFormat::kSignedLinks,
                                        .max_entries = 8,
                                        .flush_interval = std::chrono::milliseconds(5),
                                        .min_retained = 0,
                                        .resume = true});
  if (!chain) _exit(3);
  if (round % 2 == 1) kill_mid_write(path);
  std::uint64_t reported = 0;
  for (int k = 0;; ++k) {
    if (!(*chain)->append(entry_for("r" + std::to_string(round) + "-" + std::to_string(k)))) _exit(4);
    const std::uint64_t flushed = (*chain)->stats().last_flush_index;
    if (flushed > reported && ::write(acknowledged, &flushed, sizeof flushed) == sizeof flushed) reported = flushed;
  }
}

// The largest length a child reported flushed, read once it is dead.
std::uint64_t largest_reported(int pipe_out) {
  std::uint64_t largest = 0, value = 0;
  while (::read(pipe_out, &value, sizeof value) == sizeof value) largest = std::max(largest, value);
  return largest;
}

// The principal of each entry of a verified file, in order.
std::vector<std::string> principals(const std::string& jsonl) {
  std::vector<std::string> out;
  const std::vector<SignedAuditEntry> entries = parse_jsonl(jsonl).value().entries;
  for (const SignedAuditEntry& entry : entries) {
    const std::string data(entry.signed_payload.data.begin(), entry.signed_payload.data.end());
    const std::size_t at = data.find("\"principal_id\":\"") + 16;
    out.push_back(data.substr(at, data.find('"', at) - at));
  }
  return out;
}

TEST(AuditCrashDrill, AKilledWriterLeavesAFileThatResumesAndVerifies) {
  const char* configured = std::getenv("AMBREL_CRASH_DRILL_ROUNDS");
  const int rounds = configured != nullptr ? std::atoi(configured) : 30;
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("ambrel_crash_drill_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "audit.jsonl").string();
  (void)signer_pair();  // generated before the first fork, shared by every child

  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_ms(20, 150);
  std::uint64_t killed_with_a_torn_line = 0;
  std::uint64_t acknowledged_total = 0;  // entries the children saw flushed
  std::uint64_t kept_before = 0;         // the file's length before the round
  for (int round = 0; round < rounds; ++round) {
    int acknowledged[2];
    ASSERT_EQ(::pipe2(acknowledged, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) append_until_killed(path, round, acknowledged[1]);
    ::close(acknowledged[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child ended by itself, status " << status;
    const std::uint64_t flushed = largest_reported(acknowledged[0]);
    ::close(acknowledged[0]);
    const std::string left = file_text(path);
    if (!left.empty() && left.back() != '\n') ++killed_with_a_torn_line;

    auto resumed = ManagedAuditChain::open(signer_pair(), path, {.min_retained = 0, .resume = true});
    ASSERT_TRUE(resumed.has_value()) << "round " << round << ": " << resumed.error().to_string();
    ASSERT_TRUE((*resumed)->append(entry_for("after-" + std::to_string(round))).has_value());
    ASSERT_TRUE((*resumed)->drain().has_value());
    const std::string file = file_text(path);
    const auto verified = SignedAuditChain::verify_jsonl(file, testing::signer_keys(), {.require_signed_links = true});
    ASSERT_TRUE(verified.has_value()) << "round " << round << ": " << verified.error().error.to_string();
    // Every flushed entry survived the kill, and the resumed one follows them.
    ASSERT_GE(*verified, flushed + 1) << "round " << round << ": entries reported flushed were lost";
    acknowledged_total += flushed > kept_before ? flushed - kept_before : 0;
    kept_before = *verified;
  }

  // Each round's entries are r<round>-0 .. r<round>-m, then after-<round>.
  const std::vector<std::string> names = principals(file_text(path));
  std::size_t at = 0;
  std::uint64_t appended = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string prefix = "r" + std::to_string(round) + "-";
    for (int k = 0; at < names.size() && names[at].starts_with(prefix); ++k, ++at) {
      ASSERT_EQ(names[at], prefix + std::to_string(k)) << "entry " << at;
      ++appended;
    }
    ASSERT_LT(at, names.size());
    ASSERT_EQ(names[at++], "after-" + std::to_string(round)) << "entry " << at - 1;
  }
  EXPECT_EQ(at, names.size());
  std::printf("crash drill: %d kills, %llu entries kept from the killed writers (%.1f a round, %llu of them "
              "reported flushed before the kill), %llu kills left a torn last line, %zu entries verified\n",
              rounds, static_cast<unsigned long long>(appended), static_cast<double>(appended) / rounds,
              static_cast<unsigned long long>(acknowledged_total),
              static_cast<unsigned long long>(killed_with_a_torn_line), names.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ambrel::pq
