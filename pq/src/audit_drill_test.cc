// Fault drills for the managed chain's file sink: the file system misbehaves
// under a running chain (its directory removed or moved, its volume
// unmounted, its file replaced, the file system read-only or full). Each
// drill ends with every acknowledged entry either in the file or still
// resident and reported (an error from flush/drain, the stats), the file
// verifying as format 2, and the chain going on by itself once the fault
// clears.
//
// The drills that mount run in a mount namespace of this test process with
// every mount private, so nothing is seen outside it and the kernel removes
// the mounts when the process ends; each drill also unmounts its own. They
// are skipped, with the reason, where mounting is not permitted.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/pq/audit_sink.h"
#include "testing/audit_fixtures.h"
#include "testing/log_capture.h"
#include "testing/test_data.h"

namespace ambrel::pq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ambrel::testing::file_text;
using testing::entry_for;
using testing::signer_pair;

std::string errno_text(std::string_view call) { return std::string(call) + ": " + std::strerror(errno); }

// Puts the calling thread (gtest's, which builds every chain and so every
// worker thread) in a mount namespace of its own, once, with every mount
// private. Returns why that failed, if it did.
std::optional<std::string> own_mount_namespace() {
  static const std::optional<std::string> refused = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making mounts private");
    return std::nullopt;
  }();
  return refused;
}

// The principal of each entry of JSONL text, in order.
std::vector<std::string> principals(const std::string& jsonl) {
  std::vector<std::string> out;
  const AuditJsonl parsed = parse_jsonl(jsonl).value();
  for (const SignedAuditEntry& entry : parsed.entries) {
    const std::string data(entry.signed_payload.data.begin(), entry.signed_payload.data.end());
    out.push_back(audit_entry_from_json(data).value().principal_id);
  }
  return out;
}

class SinkDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("ambrel_drill_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "audit.jsonl").string();
  }
  void TearDown() override {
    for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) (void)::umount2(at->c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  // Skips the drill unless mounts can be made here.
  void need_mounts() {
    if (auto refused = own_mount_namespace()) GTEST_SKIP() << "mounting is not permitted here (" << *refused << ")";
  }
  // A fresh directory under the drill's, with a tmpfs of `size` on it.
  fs::path mount_tmpfs(const std::string& name, const std::string& size) {
    const fs::path target = dir_ / name;
    fs::create_directories(target);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) ADD_FAILURE() << errno_text("mount tmpfs");
    mounts_.push_back(target);
    return target;
  }
  static int remount(const fs::path& target, unsigned long flags) {
    return ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0 ? 0 : errno;
  }

  std::shared_ptr<ManagedAuditChain> open(ManagedAuditConfig config, const std::string& path) {
    auto chain = ManagedAuditChain::open(signer_pair(), path, config);
    EXPECT_TRUE(chain.has_value()) << chain.error().to_string();
    return chain.value_or(nullptr);
  }
  // A chain whose worker flushes every few milliseconds, keeping nothing back.
  std::shared_ptr<ManagedAuditChain> running(const std::string& path, bool resume = false) {
    return open({.entry_format = EntryFormat::kSignedLinks, .flush_interval = 2ms, .min_retained = 0,
                 .resume = resume},
                path);
  }

  // Appends `count` entries named prefix0, prefix1, ...; each acknowledged
  // one joins acknowledged_.
  void append(ManagedAuditChain& chain, int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      auto appended = chain.append(entry_for(prefix + std::to_string(i)));
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
      acknowledged_.push_back(prefix + std::to_string(i));
    }
  }

  // Everything resident goes out (the worker may have taken part of it).
  static void drained(ManagedAuditChain& chain) {
    const auto result = chain.drain();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(chain.stats().resident_entries, 0u);
  }

  // While the fault holds: a drain fails, nothing was dropped (what is not
  // in the file is resident) and the stats say the sink is failing.
  static void expect_refused(ManagedAuditChain& chain, const std::string& error) {
    const auto drained = chain.drain();
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(drained.error().to_string(), "serialization error: " + error);
    const ManagedAuditStats stats = chain.stats();
    EXPECT_FALSE(stats.sink_healthy);
    EXPECT_GE(stats.sink_failures, 1u);
    EXPECT_EQ(stats.entries_evicted + stats.resident_entries, stats.entries_appended);
  }

  // The file at `path` verifies as a chain of format-2 entries from its
  // first one, and holds exactly `names`, in order.
  static void expect_file_holds(const std::string& path, const std::vector<std::string>& names) {
    const std::string file = file_text(path);
    const std::string_view segments[] = {file};
    auto report = SignedAuditChain::verify_segments_report(segments, testing::signer_keys(),
                                                           {.require_signed_links = true});
    ASSERT_TRUE(report.has_value()) << report.error().error.to_string();
    EXPECT_EQ(report->original_format_entries, 0u);
    EXPECT_EQ(principals(file), names);
  }

  // After recovery: the chain drains, and its file is every acknowledged entry.
  void expect_recovered(ManagedAuditChain& chain, const std::string& path) {
    const auto drained = chain.drain();
    ASSERT_TRUE(drained.has_value()) << drained.error().to_string();
    const ManagedAuditStats stats = chain.stats();
    EXPECT_TRUE(stats.sink_healthy);
    EXPECT_EQ(stats.resident_entries, 0u);
    expect_file_holds(path, acknowledged_);
  }

  fs::path dir_;
  std::string path_;
  std::vector<fs::path> mounts_;
  std::vector<std::string> acknowledged_;
};

// ------------------------------------------------------- the directory

TEST_F(SinkDrill, TheDirectoryRemoved) {
  const std::string path = (dir_ / "logs" / "audit.jsonl").string();
  fs::create_directories(dir_ / "logs");
  auto chain = running(path);
  append(*chain, 3, "before");
  drained(*chain);

  fs::remove_all(dir_ / "logs");
  append(*chain, 2, "after");
  const std::string gone =
      "audit sink write: " + path + " no longer names the file this chain writes (moved, deleted or replaced)";
  expect_refused(*chain, gone);
  EXPECT_EQ(chain->stats().resident_entries, 2u);

  // Recreated empty, the directory does not take the entries: a file that
  // began with them could not verify from its first entry. They stay
  // resident and reported, and the chain starts no file behind its back.
  fs::create_directories(dir_ / "logs");
  expect_refused(*chain, gone);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(principals(chain->export_tail_jsonl()), (std::vector<std::string>{"after0", "after1"}));

  // A chain resumed there starts a new log by itself.
  chain.reset();
  acknowledged_.clear();
  auto fresh = running(path, /*resume=*/true);
  append(*fresh, 2, "new");
  expect_recovered(*fresh, path);
}

// A directory moved away takes the file out of the sink's path: no batch
// goes to it there, and once moved back the chain goes on.
TEST_F(SinkDrill, TheDirectoryMovedAwayAndBack) {
  fs::create_directories(dir_ / "logs");
  const std::string path = (dir_ / "logs" / "audit.jsonl").string();
  auto chain = running(path);
  append(*chain, 3, "before");
  drained(*chain);

  fs::rename(dir_ / "logs", dir_ / "logs.moved");
  append(*chain, 2, "during");
  expect_refused(*chain, "audit sink write: " + path +
                             " no longer names the file this chain writes (moved, deleted or replaced)");
  expect_file_holds((dir_ / "logs.moved" / "audit.jsonl").string(), {"before0", "before1", "before2"});

  fs::rename(dir_ / "logs.moved", dir_ / "logs");
  append(*chain, 1, "back");
  expect_recovered(*chain, path);
}

// Released while its sink still fails, a chain cannot keep its resident
// entries: it says so, at ERROR, with how many and from which index, and
// a chain resumed later continues the file as it stands.
TEST_F(SinkDrill, AChainReleasedWhileItsSinkFailsReportsWhatItLost) {
  fs::create_directories(dir_ / "logs");
  const std::string path = (dir_ / "logs" / "audit.jsonl").string();
  ambrel::testing::LogCapture capture;
  {
    auto chain = running(path);
    append(*chain, 2, "kept");
    drained(*chain);
    fs::rename(dir_ / "logs", dir_ / "logs.moved");
    append(*chain, 3, "lost");
  }
  auto lost = capture.with_message("audit entries lost: the chain was released before its sink took them");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, log::Level::kError);
  EXPECT_EQ(lost[0].target, "ambrel_pq::audit_sink");
  EXPECT_EQ(lost[0].field("entries"), "3");
  EXPECT_EQ(lost[0].field("first_index"), "2");
  EXPECT_EQ(lost[0].field("error"), "serialization error: audit sink write: " + path +
                                        " no longer names the file this chain writes (moved, deleted or replaced)");

  // Without a worker nothing is written at release: that is said too.
  fs::rename(dir_ / "logs.moved", dir_ / "logs");
  {
    auto chain = open({.resume = true}, path);
    append(*chain, 1, "undrained");
  }
  lost = capture.with_message("audit entries lost: the chain was released before its sink took them");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[1].field("entries"), "1");
  EXPECT_EQ(lost[1].field("error"), "the chain has no worker and was not drained");

  acknowledged_ = {"kept0", "kept1"};
  auto resumed = running(path, /*resume=*/true);
  append(*resumed, 1, "resumed");
  expect_recovered(*resumed, path);
}

// The volume under the directory unmounted (lazily, as `umount -l` does,
// since the chain holds the file): the path names nothing on it any more,
// and a batch written there would vanish with the last descriptor.
TEST_F(SinkDrill, TheVolumeUnmountedAndMountedAgain) {
  need_mounts();
  if (IsSkipped()) return;
  const fs::path backing = dir_ / "backing";
  const fs::path volume = dir_ / "volume";
  fs::create_directories(backing);
  fs::create_directories(volume);
  ASSERT_EQ(::mount(backing.c_str(), volume.c_str(), nullptr, MS_BIND, nullptr), 0) << errno_text("bind mount");
  mounts_.push_back(volume);
  const std::string path = (volume / "audit.jsonl").string();
  auto chain = running(path);
  append(*chain, 3, "before");
  drained(*chain);

  ASSERT_EQ(::umount2(volume.c_str(), MNT_DETACH), 0) << errno_text("umount");
  mounts_.pop_back();
  append(*chain, 2, "during");
  expect_refused(*chain, "audit sink write: " + path +
                             " no longer names the file this chain writes (moved, deleted or replaced)");
  EXPECT_FALSE(fs::exists(path));

  ASSERT_EQ(::mount(backing.c_str(), volume.c_str(), nullptr, MS_BIND, nullptr), 0) << errno_text("bind mount");
  mounts_.push_back(volume);
  append(*chain, 1, "back");
  expect_recovered(*chain, path);
}

// ------------------------------------------------------------ the file

// The file moved aside and something else put at its path: no batch goes
// to the newcomer (nor through it), and with the file put back the chain
// goes on.
TEST_F(SinkDrill, TheFileReplaced) {
  struct Replacement {
    std::string name;
    std::function<void(const fs::path& path, const fs::path& aside, const fs::path& other)> put;
  };
  const std::vector<Replacement> replacements = {
      {"another file", [](const fs::path& path, const fs::path&, const fs::path& other) { fs::rename(other, path); }},
      {"a symlink to another file",
       [](const fs::path& path, const fs::path&, const fs::path& other) { fs::create_symlink(other, path); }},
      {"a symlink to the chain's own file",
       [](const fs::path& path, const fs::path& aside, const fs::path&) { fs::create_symlink(aside, path); }},
  };
  for (const Replacement& replacement : replacements) {
    SCOPED_TRACE(replacement.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    acknowledged_.clear();
    const fs::path aside = dir_ / "audit.jsonl.aside";
    const fs::path other = dir_ / "other.txt";
    auto chain = running(path_);
    append(*chain, 2, "before");
    drained(*chain);

    std::ofstream(other, std::ios::binary) << "not the audit log\n";
    fs::rename(path_, aside);
    replacement.put(path_, aside, other);
    const std::string replaced = file_text(path_);
    append(*chain, 2, "during");
    expect_refused(*chain, "audit sink write: " + path_ +
                               " no longer names the file this chain writes (moved, deleted or replaced)");
    EXPECT_EQ(file_text(path_), replaced);
    expect_file_holds(aside.string(), {"before0", "before1"});

    fs::remove(path_);
    fs::rename(aside, path_);
    append(*chain, 1, "back");
    expect_recovered(*chain, path_);
  }
}

// ------------------------------------------------- the file system

TEST_F(SinkDrill, AReadOnlyFileSystem) {
  need_mounts();
  if (IsSkipped()) return;
  // The chain writes through `view`, a bind mount of the tmpfs `volume`.
  const fs::path volume = mount_tmpfs("volume", "256k");
  const fs::path view = dir_ / "view";
  fs::create_directories(view);
  ASSERT_EQ(::mount(volume.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0) << errno_text("bind mount");
  mounts_.push_back(view);
  const std::string path = (view / "audit.jsonl").string();
  {
    auto chain = running(path);
    append(*chain, 2, "first");
    drained(*chain);
    // The kernel refuses to make the file system, or the bind mount the
    // file was opened through, read-only while the file is open for
    // writing, and the sink holds its file open: the chain cannot be
    // caught half way by a remount.
    EXPECT_EQ(remount(volume, MS_RDONLY), EBUSY);
    EXPECT_EQ(remount(view, MS_BIND | MS_RDONLY), EBUSY);
    append(*chain, 1, "second");
  }
  // Released, the chain drained its last entry. Read-only now, through the
  // bind mount or the whole file system, a chain resumed there is refused
  // with the reason, the file untouched.
  struct ReadOnly {
    fs::path target;
    unsigned long writable;  // the remount flags that make it writable again
  };
  for (const ReadOnly& read_only : {ReadOnly{view, MS_BIND}, ReadOnly{volume, 0}}) {
    SCOPED_TRACE(read_only.target.filename().string());
    ASSERT_EQ(remount(read_only.target, read_only.writable | MS_RDONLY), 0);
    auto refused = ManagedAuditChain::open(signer_pair(), path, {.resume = true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "serialization error: audit sink open: " + path + ": Read-only file system");
    expect_file_holds(path, acknowledged_);
    ASSERT_EQ(remount(read_only.target, read_only.writable), 0);
  }
  {
    auto resumed = running(path, /*resume=*/true);
    append(*resumed, 1, "resumed");
    expect_recovered(*resumed, path);
  }

  // A chain whose directory is missing opens its file at its first batch:
  // that one meets the read-only file system while the chain runs.
  const std::string later = (view / "later" / "audit.jsonl").string();
  auto chain = running(later);
  std::vector<std::string> earlier = std::move(acknowledged_);
  acknowledged_.clear();
  append(*chain, 2, "waiting");
  fs::create_directories(view / "later");
  ASSERT_EQ(remount(volume, MS_RDONLY), 0);
  expect_refused(*chain, "audit sink open: " + later + ": Read-only file system");
  EXPECT_EQ(chain->stats().resident_entries, 2u);

  ASSERT_EQ(remount(volume, 0), 0);
  append(*chain, 1, "writable");
  expect_recovered(*chain, later);
  expect_file_holds(path, earlier);
}

// The file system fills up part way through a batch: the lines that went
// in are cut off again, the batch stays resident, and once there is room
// the next flush writes it whole.
TEST_F(SinkDrill, TheDiskFullPartWayThroughABatch) {
  need_mounts();
  if (IsSkipped()) return;
  const fs::path volume = mount_tmpfs("volume", "128k");
  const std::string path = (volume / "audit.jsonl").string();
  // The worker flushes only past four resident entries: five appended
  // together go out as one batch.
  auto chain = open({.entry_format = EntryFormat::kSignedLinks, .max_entries = 4, .min_retained = 0}, path);
  append(*chain, 2, "fits");
  drained(*chain);
  const std::string before = file_text(path);
  const std::size_t line = before.size() / 2;

  // Leave room for two and a half more lines, then queue five.
  struct statvfs room {};
  ASSERT_EQ(::statvfs(volume.c_str(), &room), 0);
  const std::size_t free_bytes = room.f_bavail * room.f_frsize;
  ASSERT_GT(free_bytes, 3 * line) << "the volume is too small for the drill";
  std::ofstream(volume / "filler", std::ios::binary) << std::string(free_bytes - 2 * line - line / 2, 'x');
  append(*chain, 5, "queued");
  for (int i = 0; i < 200 && chain->stats().sink_failures == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(chain->stats().sink_failures, 1u) << "the worker's batch did not fail";
  expect_refused(*chain, "audit sink write: No space left on device");
  EXPECT_EQ(file_text(path), before);
  EXPECT_EQ(chain->stats().resident_entries, 5u);

  // Appends go on while the disk is full (the buffer policy).
  append(*chain, 1, "while-full");
  expect_refused(*chain, "audit sink write: No space left on device");
  expect_file_holds(path, {"fits0", "fits1"});

  fs::remove(volume / "filler");
  expect_recovered(*chain, path);
}

}  // namespace
}  // namespace ambrel::pq
