// A scripted stand-in for a Redis server on a free loopback port: each
// accepted connection runs `script` on its own thread with the socket, so
// a test can answer slowly, wrongly, hugely or not at all.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ambrel::redis::testing {

class FakeServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit FakeServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : sessions_) t.join();
    ::close(listener_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url(std::string_view query = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/0" + std::string(query);
  }
  int accepted() const { return accepted_; }

  // Reads what the client sent until `stop` or `wanted` bytes; the bytes.
  static std::string read_some(int fd, const std::atomic<bool>& stop, std::size_t wanted = 1) {
    std::string got;
    char buffer[4096];
    while (!stop && got.size() < wanted) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // False once the client has gone.
  static bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      ++accepted_;
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, fd] {
        script_(fd, stop_);
        ::close(fd);
      });
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

}  // namespace ambrel::redis::testing
