// A redis-server of the test's own on a free loopback port, started and
// stopped by the test (stop() and start() again simulate an outage); with
// TLS files, it speaks TLS only, as "localhost".
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/redis/connection.h"

namespace ambrel::redis::testing {

// A port nobody listens on right now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A CA and a server certificate for localhost, made with the openssl
// command in `directory`; false when that command failed.
inline bool make_tls_files(const std::string& directory) {
  const std::string in = "cd '" + directory + "' && ";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  return std::system((in + "(printf 'subjectAltName=DNS:localhost\\n' > server.ext && "
                      "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=ambrel-test-ca && "
                      "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost && "
                      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                      "-days 2 -extfile server.ext) >/dev/null 2>&1")
                         .c_str()) == 0;
}

class RedisServer {
 public:
  explicit RedisServer(std::string password = "", std::string tls_directory = "")
      : port_(free_port()), password_(std::move(password)), tls_directory_(std::move(tls_directory)) {
    start();
  }
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // False when no redis-server could be started (the tests then skip).
  bool start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> args{"redis-server", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                    "--daemonize", "no"};
      if (tls_directory_.empty()) {
        args.insert(args.end(), {"--port", std::to_string(port_)});
      } else {
        args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-auth-clients", "no",
                                 "--tls-cert-file", tls_directory_ + "/server.pem", "--tls-key-file",
                                 tls_directory_ + "/server.key", "--tls-ca-cert-file", tls_directory_ + "/ca.pem"});
      }
      if (!password_.empty()) {
        args.push_back("--requirepass");
        args.push_back(password_);
      }
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::freopen("/dev/null", "w", stdout);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      RedisUrl url = RedisUrl::parse(url_text()).value();
      if (Link::open(Endpoint::make(url).value(), Clock::now() + std::chrono::milliseconds(200))) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // redis://[:password@]127.0.0.1:port, or rediss://localhost:port/0?ssl_ca_certs=...
  std::string url_text() const {
    const std::string credentials = password_.empty() ? "" : ":" + password_ + "@";
    if (!tls_directory_.empty()) {
      return "rediss://" + credentials + "localhost:" + std::to_string(port_) + "/0?ssl_ca_certs=" + tls_directory_ +
             "/ca.pem";
    }
    return "redis://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }

 private:
  int port_;
  std::string password_;
  std::string tls_directory_;
  pid_t pid_ = -1;
};

}  // namespace ambrel::redis::testing
