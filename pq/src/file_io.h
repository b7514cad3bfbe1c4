// Small POSIX file helpers shared by the key file, the public-key directory
// and the audit log: the operating system's text for an errno value, an
// owning file descriptor, the pieces of an atomic file replace, a bounded
// whole-file read, and what the audit sink needs to own its file (the
// parts of a path, the name of a file type, an exclusive lock). Internal to
// ambrel_pq.
//
// Thread safety: free functions are reentrant; a FileDescriptor is used by
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ambrel/core/result.h"

namespace ambrel::pq {

// The operating system's description of `errno_value` ("No such file or
// directory"), the {error} part of every file error text.
std::string os_error(int errno_value);

// Owns one descriptor and closes it on every path out of a file operation.
// A negative value means "none".
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and returns close()'s result (0, or -1 with errno set): a
  // writer must see a failing close, which the destructor would swallow.
  int close();

 private:
  int fd_;
};

// Removes the file at `path` when destroyed, unless disarm() was called
// first: the temporary file of an atomic replace goes away on every failure.
class RemoveOnFailure {
 public:
  explicit RemoveOnFailure(std::string path) : path_(std::move(path)) {}
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
  ~RemoveOnFailure();

  void disarm() { path_.clear(); }

 private:
  std::string path_;  // empty once disarmed
};

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
// The error is the errno value of the failure.
[[nodiscard]] Result<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);

// A path split at its last "/": the directory ("." for a bare name, "/" at
// the root) and the last component (empty when the path ends in "/").
struct PathParts {
  std::string directory;
  std::string name;
};
PathParts split_path(const std::string& path);

// What a file of type `mode` (st_mode) is, for messages: "a regular file",
// "a directory", "a FIFO", "a symbolic link", "a character device", "a block
// device", "a socket", else "a special file".
std::string_view file_type_name(mode_t mode);

// Takes an exclusive flock() lock on `fd`, retrying every 10 ms while
// another open file description holds one, for up to `wait`. The error is
// the errno value (EWOULDBLOCK when the wait ran out).
[[nodiscard]] Result<void, int> lock_exclusive(int fd, std::chrono::nanoseconds wait);

// Flushes the directory that holds `path` to stable storage, so that a
// file just created or renamed there survives a crash. The error is the
// errno value of the failure.
[[nodiscard]] Result<void, int> sync_parent_directory(const std::string& path);

// The whole content of the file at `path`, or the OS description of the
// failure. A file larger than `max_size` bytes is refused before any of it
// is read, with the text "file is larger than {max_size} bytes".
// Not for secrets: the text is an ordinary std::string.
[[nodiscard]] Result<std::string, std::string> read_whole_file(const std::string& path, std::size_t max_size);

}  // namespace ambrel::pq
