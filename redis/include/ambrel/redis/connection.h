// The Redis connection of every store and broadcaster: a URL we parse
// ourselves, and one shared command connection that reconnects by itself.
//
// URL: redis://[user[:password]@]host[:port][/db] (port 6379, db 0 by
// default) or unix:///path/to/socket[?db=N]. rediss:// (TLS) is refused:
// the hiredis of Debian 12 has no TLS. A password never appears in an error
// text or a log event (Display() masks it).
//
// The connection is opened at construction within 5 seconds ("redis
// connect timed out after 5s"), AUTH and SELECT sent after connecting.
// Commands are argv-form only (binary-safe). A command that fails with an
// I/O error drops the connection; the next command connects again.
//
// Thread safety: one mutex; commands from many threads are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrel/core/result.h"

struct redisContext;

namespace ambrel::redis {

inline constexpr std::chrono::seconds kConnectTimeout{5};

struct RedisUrl {
  std::string host;        // empty for a unix socket
  int port = 6379;
  std::string socket_path;  // unix:// only
  std::string user;
  std::optional<std::string> password;
  std::uint64_t db = 0;

  // The error names the problem, never the password.
  [[nodiscard]] static Result<RedisUrl, std::string> parse(std::string_view url);
  // The URL with the password masked ("redis://user:***@host:port/db").
  std::string display() const;
};

// A reply, reduced to what the stores rely on.
struct Reply {
  enum class Kind { kNil, kString, kInteger, kStatus, kArray };
  Kind kind = Kind::kNil;
  std::string text;             // kString, kStatus
  long long integer = 0;        // kInteger
  std::vector<Reply> elements;  // kArray
};

using Argv = std::vector<std::string>;

// Owns one hiredis context.
class Link {
 public:
  Link() = default;
  explicit Link(redisContext* context) : context_(context) {}
  Link(Link&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }
  Link& operator=(Link&& other) noexcept;
  Link(const Link&) = delete;
  ~Link();

  // Connects, then AUTH and SELECT as the URL says; every step within the
  // timeout. The error is the client's text or the timeout message.
  [[nodiscard]] static Result<Link, std::string> open(const RedisUrl& url, std::chrono::milliseconds timeout);

  // One command and its reply; an error reply is an error too.
  [[nodiscard]] Result<Reply, std::string> command(const Argv& argv);
  // Sends all commands, then reads all replies (one round trip).
  [[nodiscard]] Result<std::vector<Reply>, std::string> pipeline(const std::vector<Argv>& commands);
  // The next reply pushed by the server (a subscription's messages).
  [[nodiscard]] Result<Reply, std::string> next_reply();
  // Lets reads wait without a time limit (a quiet subscription).
  [[nodiscard]] Result<void, std::string> set_blocking_reads();
  // Makes a read blocked in another thread return (stopping a subscriber).
  void shut_down();
  bool usable() const;

 private:
  redisContext* context_ = nullptr;
};

// The shared command connection.
class Connection {
 public:
  // Opens it now (the error: the client's text or the timeout message).
  [[nodiscard]] static Result<std::shared_ptr<Connection>, std::string> open(const RedisUrl& url);

  [[nodiscard]] Result<Reply, std::string> command(const Argv& argv);
  [[nodiscard]] Result<std::vector<Reply>, std::string> pipeline(const std::vector<Argv>& commands);
  const RedisUrl& url() const { return url_; }

 private:
  Connection(RedisUrl url, Link link) : url_(std::move(url)), link_(std::move(link)) {}
  // Reconnects when the last command broke the link.
  Result<void, std::string> ensure_link();

  const RedisUrl url_;
  std::mutex mu_;
  Link link_;  // protected by mu_
};

}  // namespace ambrel::redis
