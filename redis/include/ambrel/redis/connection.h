// The Redis connection of every store and broadcaster: a URL we parse
// ourselves, and one shared command connection that reconnects by itself.
//
// URL: redis://[user[:password]@]host[:port][/db][?timeout=S] (port 6379,
// db 0 by default), rediss://... for TLS with the query parameters
// ssl_cert_reqs (required, the default; optional, which for a client means
// the same; none), ssl_ca_certs (a PEM file or a hashed directory; the
// system's CAs when absent), ssl_certfile and ssl_keyfile (a client
// certificate), ssl_check_hostname (true unless ssl_cert_reqs=none), or
// unix:///path/to/socket[?db=N]. User, password and query values may be
// percent-encoded; the credentials end at the last '@'. A password never
// appears in an error text or a log event: display() masks it, and every
// error text passes through Endpoint::masked().
//
// Every command has one deadline, 5 seconds unless ?timeout= says
// otherwise, covering the wait for the connection, a reconnect (connect,
// TLS handshake, AUTH, SELECT), the send and the whole reply. Past it the
// command fails and the connection is dropped; the next command connects
// again. A reply larger than kMaxReplyBytes is refused the same way. We do
// the socket and TLS I/O ourselves (poll, OpenSSL) and use hiredis only to
// read replies, so the same code runs over Debian 12's hiredis 0.14 (which
// has no TLS) and Debian 13's 1.2.
//
// Thread safety: Connection serialises its commands; a Link belongs to one
// thread, except shut_down(), which any thread may call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/result.h"

struct ssl_ctx_st;
struct redisReader;

namespace ambrel::redis {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
// No stored session, scope or count comes near this; a reply beyond it is
// a broken or hostile server.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

struct TlsSettings {
  enum class CertReqs { kRequired, kOptional, kNone };
  CertReqs cert_reqs = CertReqs::kRequired;
  std::string ca_certs;  // empty: the system's CAs
  std::string certfile;
  std::string keyfile;  // empty with a certfile: the key is in the certfile
  bool check_hostname = true;
};

struct RedisUrl {
  std::string host;  // empty for a unix socket
  int port = 6379;
  std::string socket_path;  // unix:// only
  std::string user;
  std::optional<std::string> password;
  std::uint64_t db = 0;
  std::optional<TlsSettings> tls;  // rediss:// only
  std::chrono::milliseconds timeout = kDefaultTimeout;

  // The error names the problem, never the password.
  [[nodiscard]] static Result<RedisUrl, std::string> parse(std::string_view url);
  // The URL with the password masked ("redis://user:***@host:port/db").
  std::string display() const;
};

// "5s", "0.25s": how a timeout reads in error texts.
std::string seconds_text(std::chrono::milliseconds timeout);

// A reply, reduced to what the stores rely on.
struct Reply {
  enum class Kind { kNil, kString, kInteger, kStatus, kArray };
  Kind kind = Kind::kNil;
  std::string text;             // kString, kStatus
  long long integer = 0;        // kInteger
  std::vector<Reply> elements;  // kArray
  bool operator==(const Reply&) const = default;
};

using Argv = std::vector<std::string>;

// Reads a server's replies out of the bytes received from it: feed() what
// arrived, next() each reply once it is whole. The replies read since
// start() take at most `max_bytes` of the stream together: bytes past that
// are held back, and a reply that needs them fails the reader. A broken
// stream fails it too; once failed, every next() gives that failure.
// Nothing is allocated for what a reply only announces (an array's length):
// memory follows the bytes received.
class ReplyReader {
 public:
  struct Error {
    enum class Kind {
      kServer,    // an error reply, or one inside an array (EXEC answers with its commands' errors)
      kProtocol,  // not the server's protocol: the stream is lost
      kTooLarge,  // past the budget: the stream is lost
    };
    Kind kind;
    std::string message;
    bool operator==(const Error&) const = default;
  };

  explicit ReplyReader(std::size_t max_bytes = kMaxReplyBytes);
  // The parser under it points back here.
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;
  ~ReplyReader();

  // A new budget, for the replies of the next command (or pushed message).
  void start();
  void feed(std::string_view bytes);
  // The next reply; nullopt until the bytes of a whole one have arrived.
  // An error reply is consumed and reported as kServer; the reader goes on.
  [[nodiscard]] Result<std::optional<Reply>, Error> next();

  // For the parser's callbacks: an error reply met in the reply being read.
  void note_error_reply(std::string_view text);

 private:
  struct ParserDeleter {
    void operator()(redisReader* parser) const;
  };
  // Hands held-back bytes to the parser, as far as the budget goes.
  void release();

  std::unique_ptr<redisReader, ParserDeleter> parser_;
  std::size_t max_bytes_;
  std::size_t allowed_;  // bytes the parser may still be given in this budget
  std::string held_;     // received, not yet given to the parser
  std::optional<std::string> error_reply_;  // the first inside the reply being read
  std::optional<Error> failure_;
};

// What opening a link needs: the URL and, for rediss://, the TLS context,
// whose CAs and client certificate are loaded once.
class Endpoint {
 public:
  // Fails when a CA, certificate or key file cannot be loaded.
  [[nodiscard]] static Result<Endpoint, std::string> make(RedisUrl url);

  const RedisUrl& url() const { return url_; }
  ssl_ctx_st* tls_context() const { return tls_.get(); }
  // `text` with the URL's password replaced by ***, wherever it appears.
  std::string masked(std::string text) const;

 private:
  RedisUrl url_;
  std::shared_ptr<ssl_ctx_st> tls_;
};

// One connection to the server: a socket, a TLS session for rediss://,
// and the reader of its replies. Any failure leaves it unusable.
class Link {
 public:
  Link();
  Link(Link&&) noexcept;
  Link& operator=(Link&&) noexcept;
  ~Link();

  // Connects, shakes hands (TLS), then AUTH and SELECT as the URL says,
  // all before `deadline`. The error is the client's text (password
  // masked) or "redis connect timed out after <timeout>". Once `cancel` is
  // set, this and every later wait on the link end within 100 ms with the
  // error "cancelled"; it must outlive the link.
  [[nodiscard]] static Result<Link, std::string> open(const Endpoint& endpoint, Deadline deadline,
                                                      const std::atomic<bool>* cancel = nullptr);

  // One command and its reply; an error reply is an error too. A timeout
  // is the error kTimedOut.
  [[nodiscard]] Result<Reply, std::string> command(const Argv& argv, Deadline deadline);
  // Sends all commands, then reads all replies (one round trip).
  [[nodiscard]] Result<std::vector<Reply>, std::string> pipeline(const std::vector<Argv>& commands, Deadline deadline);
  // The next reply pushed by the server (a subscription's messages),
  // waiting as long as it takes.
  [[nodiscard]] Result<Reply, std::string> next_reply();
  // Makes a read blocked in another thread return (stopping a subscriber).
  void shut_down();
  bool usable() const;

  static constexpr std::string_view kTimedOut = "timed out";

 private:
  struct State;
  explicit Link(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The shared command connection.
class Connection {
 public:
  // Opens it now (the error: the client's text or the timeout message).
  [[nodiscard]] static Result<std::shared_ptr<Connection>, std::string> open(const RedisUrl& url);

  [[nodiscard]] Result<Reply, std::string> command(const Argv& argv);
  [[nodiscard]] Result<std::vector<Reply>, std::string> pipeline(const std::vector<Argv>& commands);
  const Endpoint& endpoint() const { return endpoint_; }
  const RedisUrl& url() const { return endpoint_.url(); }

 private:
  Connection(Endpoint endpoint, Link link) : endpoint_(std::move(endpoint)), link_(std::move(link)) {}

  // Takes the link for one command, waiting at most until the deadline;
  // false when another command still has it then.
  bool take_link(Deadline deadline);
  void release_link();

  const Endpoint endpoint_;
  // The link belongs to one command at a time: a flag under a plain mutex,
  // waited for until the command's deadline. (A std::timed_mutex would wait
  // in pthread_mutex_clocklock, which ThreadSanitizer cannot see.)
  std::mutex mu_;
  std::condition_variable link_released_;
  bool link_taken_ = false;  // guarded by mu_
  Link link_;                // used only by the command that took it
};

}  // namespace ambrel::redis
