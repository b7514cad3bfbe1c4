#include "file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ambrel::pq {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "ambrel_file_io_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/file";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_, path_;
};

TEST_F(FileIoTest, ReadWholeFileHoldsToTheBound) {
  struct Case {
    std::size_t size;
    std::size_t max_size;
    bool fits;
  };
  // 200000 bytes take several reads, so the bound is checked across them.
  const Case cases[] = {{0, 0, true}, {1, 0, false}, {200000, 200000, true}, {200001, 200000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, at most " << c.max_size);
    std::string content(c.size, 'a');
    if (!content.empty()) content.back() = 'z';
    std::ofstream(path_, std::ios::trunc) << content;
    const auto read = read_whole_file(path_, c.max_size);
    if (c.fits) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), "file is larger than " + std::to_string(c.max_size) + " bytes");
    }
  }
}

TEST_F(FileIoTest, ErrorsAreTheSystemDescription) {
  const auto missing = read_whole_file(dir_ + "/absent", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(os_error(EACCES), "Permission denied");

  const auto directory = read_whole_file(dir_, 1 << 20);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "Is a directory");
}

TEST_F(FileIoTest, SyncParentDirectoryFindsTheDirectory) {
  struct Case {
    std::string path;
    int error;  // 0: success
  };
  const Case cases[] = {
      {path_, 0},                                 // dir_
      {"relative_name", 0},                       // the working directory
      {"/top_level_name", 0},                     // the root
      {dir_ + "/missing/file", ENOENT},           // a parent that does not exist
      {"/dev/null/file", ENOTDIR},                // a parent that is not a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto synced = sync_parent_directory(c.path);
    EXPECT_EQ(synced.has_value() ? 0 : synced.error(), c.error);
  }
}

}  // namespace
}  // namespace ambrel::pq
