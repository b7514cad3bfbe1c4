// The crash drill: a child process appends through a managed chain whose
// worker keeps flushing to the sink file, and is killed with SIGKILL at a
// random moment. After each kill a resumed chain repairs the file, appends
// one entry and drains; the whole file must then verify, and hold of each
// child's entries a prefix of what it appended, in order.
//
// AMBREL_CRASH_DRILL_ROUNDS sets the number of kills (default 30);
// scripts/crash_drill.sh runs many more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The child: resume the chain and append "r<round>-0", "r<round>-1", ...
// until killed.
[[noreturn]] void append_until_killed(const std::string& path, int round) {
  auto chain = ManagedAuditChain::open(
      signer_pair(), path,
      {.max_entries = 8, .flush_interval = std::chrono::milliseconds(5), .min_retained = 0, .resume = true});
  if (!chain) _exit(3);
  for (int k = 0;; ++k) {
    if (!(*chain)->append(entry_for("r" + std::to_string(round) + "-" + std::to_string(k)))) _exit(4);
  }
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
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) append_until_killed(path, round);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child ended by itself, status " << status;
    const std::string left = file_text(path);
    if (!left.empty() && left.back() != '\n') ++killed_with_a_torn_line;

    auto resumed = ManagedAuditChain::open(signer_pair(), path, {.min_retained = 0, .resume = true});
    ASSERT_TRUE(resumed.has_value()) << "round " << round << ": " << resumed.error().to_string();
    ASSERT_TRUE((*resumed)->append(entry_for("after-" + std::to_string(round))).has_value());
    ASSERT_TRUE((*resumed)->drain().has_value());
    const std::string file = file_text(path);
    const auto verified = SignedAuditChain::verify_jsonl(file, testing::signer_keys());
    ASSERT_TRUE(verified.has_value()) << "round " << round << ": " << verified.error().error.to_string();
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
  std::printf("crash drill: %d kills, %llu entries kept from the killed writers (%.1f a round), "
              "%llu kills left a torn last line, %zu entries verified\n",
              rounds, static_cast<unsigned long long>(appended), static_cast<double>(appended) / rounds,
              static_cast<unsigned long long>(killed_with_a_torn_line), names.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ambrel::pq
