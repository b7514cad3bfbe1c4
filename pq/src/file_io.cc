#include "file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace ambrel::pq {

std::string os_error(int errno_value) { return std::generic_category().message(errno_value); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  // Linux releases the descriptor even when close() fails (EINTR included),
  // so it is never closed twice.
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

RemoveOnFailure::~RemoveOnFailure() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno);
    }
    if (n == 0) return Err(EIO);  // no progress and no error: give up rather than spin
    written += static_cast<std::size_t>(n);
  }
  return {};
}

PathParts split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

Result<void, int> lock_exclusive(int fd, std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return Err(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void, int> sync_parent_directory(const std::string& path) {
  FileDescriptor fd(::open(split_path(path).directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Err(errno);
  if (::fsync(fd.get()) != 0) return Err(errno);
  return {};
}

Result<std::string, std::string> read_whole_file(const std::string& path, std::size_t max_size) {
  const auto too_large = [max_size] { return "file is larger than " + std::to_string(max_size) + " bytes"; };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Err(os_error(errno));
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_size) return Err(too_large());

  // Sized from fstat, but read until end of file: the file may grow or
  // shrink meanwhile, and growth is held to the same bound.
  std::string text;
  text.reserve(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error(errno));
    }
    if (static_cast<std::size_t>(n) > max_size - text.size()) return Err(too_large());
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace ambrel::pq
