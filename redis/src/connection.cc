#include "ambrel/redis/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace ambrel::redis {
namespace {

// ------------------------------------------------------------- small parts

bool parse_number(std::string_view text, auto& out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; nullopt for a broken escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<bool> parse_bool(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true" || lower == "1" || lower == "yes") return true;
  if (lower == "false" || lower == "0" || lower == "no") return false;
  return std::nullopt;
}

// Seconds, fractions allowed, from 1 ms to one hour.
std::optional<std::chrono::milliseconds> parse_timeout(std::string_view text) {
  double seconds = 0;
  if (!parse_number(text, seconds) || !(seconds >= 0.001 && seconds <= 3600)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

// The query parameters of a URL, applied to `out`.
Result<void, std::string> apply_query(std::string_view query, bool unix_socket, RedisUrl& out) {
  bool check_hostname_given = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const std::string name(pair.substr(0, equals));
    const auto value = percent_decoded(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    if (!value) return Err("invalid percent escape in the URL parameter " + name);
    const auto invalid = [&] { return Err("invalid value for the URL parameter " + name); };
    if (name == "timeout") {
      const auto timeout = parse_timeout(*value);
      if (!timeout) return Err(std::string("invalid value for the URL parameter timeout (seconds, 0.001 to 3600)"));
      out.timeout = *timeout;
    } else if (name == "db" && unix_socket) {
      if (!parse_number(*value, out.db)) return invalid();
    } else if (name.starts_with("ssl_") && !out.tls) {
      return Err("the URL parameter " + name + " needs a rediss:// URL");
    } else if (name == "ssl_cert_reqs") {
      using enum TlsSettings::CertReqs;
      if (*value == "required") out.tls->cert_reqs = kRequired;
      else if (*value == "optional") out.tls->cert_reqs = kOptional;
      else if (*value == "none") out.tls->cert_reqs = kNone;
      else return Err(std::string("ssl_cert_reqs must be required, optional or none"));
    } else if (name == "ssl_ca_certs") {
      out.tls->ca_certs = *value;
    } else if (name == "ssl_certfile") {
      out.tls->certfile = *value;
    } else if (name == "ssl_keyfile") {
      out.tls->keyfile = *value;
    } else if (name == "ssl_check_hostname") {
      const auto flag = parse_bool(*value);
      if (!flag) return invalid();
      out.tls->check_hostname = *flag;
      check_hostname_given = true;
    } else {
      return Err("unknown URL parameter " + name);
    }
  }
  if (out.tls && out.tls->cert_reqs == TlsSettings::CertReqs::kNone) {
    if (check_hostname_given && out.tls->check_hostname) {
      return Err(std::string("ssl_check_hostname needs ssl_cert_reqs=required: no certificate is checked"));
    }
    out.tls->check_hostname = false;
  }
  if (out.tls && !out.tls->keyfile.empty() && out.tls->certfile.empty()) {
    return Err(std::string("ssl_keyfile needs ssl_certfile"));
  }
  return {};
}

// ------------------------------------------------------------ OpenSSL parts

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The first queued OpenSSL error, or `fallback`.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(fallback) + ": " + text;
}

// Where Debian, Fedora and Alpine keep the system's CA bundle; the
// OpenSSL we link statically was built with a directory of its own.
constexpr const char* kSystemCaFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

Result<void, std::string> load_cas(SSL_CTX* context, const std::string& ca_certs) {
  if (!ca_certs.empty()) {
    struct stat info {};
    const bool directory = ::stat(ca_certs.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    const int loaded = directory ? SSL_CTX_load_verify_locations(context, nullptr, ca_certs.c_str())
                                 : SSL_CTX_load_verify_locations(context, ca_certs.c_str(), nullptr);
    if (loaded != 1) return Err(openssl_error("cannot load ssl_ca_certs " + ca_certs));
    return {};
  }
  // SSL_CERT_FILE and SSL_CERT_DIR first, as OpenSSL's own tools do.
  (void)SSL_CTX_set_default_verify_paths(context);
  for (const char* file : kSystemCaFiles) {
    if (::access(file, R_OK) == 0 && SSL_CTX_load_verify_locations(context, file, nullptr) == 1) break;
  }
  ERR_clear_error();
  return {};
}

Result<std::shared_ptr<SSL_CTX>, std::string> tls_context_for(const TlsSettings& settings) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SslContextDeleter{});
  if (context == nullptr) return Err(openssl_error("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  const bool verify = settings.cert_reqs != TlsSettings::CertReqs::kNone;
  SSL_CTX_set_verify(context.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (verify) AMBREL_RETURN_IF_ERROR(load_cas(context.get(), settings.ca_certs));
  if (!settings.certfile.empty()) {
    const std::string& keyfile = settings.keyfile.empty() ? settings.certfile : settings.keyfile;
    if (SSL_CTX_use_certificate_chain_file(context.get(), settings.certfile.c_str()) != 1) {
      return Err(openssl_error("cannot load ssl_certfile " + settings.certfile));
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), keyfile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
      return Err(openssl_error("cannot load ssl_keyfile " + keyfile));
    }
  }
  // Our sockets are non-blocking: a write may be retried with the same data.
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  return context;
}

// OpenSSL's own socket BIO writes with write(2): on a connection the
// server has closed, that raises SIGPIPE, which ends a process that has not
// ignored it. Ours sends with MSG_NOSIGNAL instead.
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  for (;;) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      *written = static_cast<std::size_t>(sent);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  for (;;) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got > 0) {
      *read = static_cast<std::size_t>(got);
      return 1;
    }
    if (got == 0) {
      errno = 0;  // the end of the stream, not a system error
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Never freed: every TLS link of the process uses it.
const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ambrel socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

// A BIO over `fd` (which stays ours to close), or null.
BIO* socket_bio(int fd) {
  const BIO_METHOD* method = socket_bio_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  return bio;
}

bool is_ip_literal(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// ------------------------------------------------------------ reply parts

// The parser builds each reply through these callbacks, straight into our
// Reply, an array's elements added as they arrive. (Its own reply objects
// allocate an array as announced: the 14 bytes "*2147483647\r\n" would ask
// for 16 GiB.) The root is ours once whole; the parser frees a root it
// abandons with free_reply. Aggregates of RESP3, which we never ask for, read
// as arrays, and its other scalars as nil.
Reply* place(const redisReadTask* task, Reply value) {
  if (task->parent == nullptr) return new Reply(std::move(value));
  Reply& parent = *static_cast<Reply*>(task->parent->obj);
  parent.elements.push_back(std::move(value));
  return &parent.elements.back();
}

void* create_string(const redisReadTask* task, char* text, std::size_t length) {
  Reply out;
  switch (task->type) {
    case REDIS_REPLY_STRING: out.kind = Reply::Kind::kString; break;
    case REDIS_REPLY_STATUS: out.kind = Reply::Kind::kStatus; break;
    case REDIS_REPLY_ERROR: static_cast<ReplyReader*>(task->privdata)->note_error_reply({text, length}); break;
    default: break;
  }
  if (out.kind != Reply::Kind::kNil) out.text.assign(text, length);
  return place(task, std::move(out));
}

// The count is the parser's: int in hiredis 0.14, size_t from 1.0 on.
void* create_array(const redisReadTask* task, auto /*announced*/) {
  return place(task, Reply{Reply::Kind::kArray, {}, 0, {}});
}

void* create_integer(const redisReadTask* task, long long value) {
  return place(task, Reply{Reply::Kind::kInteger, {}, value, {}});
}

void* create_nil(const redisReadTask* task) { return place(task, Reply{}); }

void free_reply(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions* reply_functions() {
  static redisReplyObjectFunctions functions = [] {
    redisReplyObjectFunctions out{};
    out.createString = create_string;
    out.createArray = create_array;
    out.createInteger = create_integer;
    out.createNil = create_nil;
    out.freeObject = free_reply;
#if HIREDIS_MAJOR >= 1
    out.createDouble = [](const redisReadTask* task, double, char*, std::size_t) -> void* { return create_nil(task); };
    out.createBool = [](const redisReadTask* task, int) -> void* { return create_nil(task); };
#endif
    return out;
  }();
  return &functions;
}

// The commands in the server's protocol: arrays of bulk strings.
void append_command(std::string& out, const Argv& argv) {
  out += '*';
  out += std::to_string(argv.size());
  out += "\r\n";
  for (const std::string& arg : argv) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

// A server's error text in answer to AUTH may quote the command's
// arguments (an unknown command does): everything from the first quote on
// is withheld.
std::string auth_error(const std::string& text) {
  const auto quote = text.find_first_of("'\"");
  if (quote == std::string::npos) return text;
  return text.substr(0, quote) + "(rest withheld: it may quote the password)";
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

// -------------------------------------------------------------------- URLs

Result<RedisUrl, std::string> RedisUrl::parse(std::string_view url) {
  RedisUrl out;
  std::string_view query;
  const auto split_query = [&](std::string_view& rest) {
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
      query = rest.substr(mark + 1);
      rest = rest.substr(0, mark);
    }
  };
  if (url.starts_with("unix://")) {
    std::string_view rest = url.substr(7);
    split_query(rest);
    if (rest.empty()) return Err(std::string("invalid unix socket URL: no path"));
    out.socket_path = std::string(rest);
    AMBREL_RETURN_IF_ERROR(apply_query(query, true, out));
    return out;
  }
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    rest = url.substr(9);
    out.tls = TlsSettings{};
  } else {
    return Err(std::string("URL scheme must be redis://, rediss:// or unix://"));
  }
  // The password may hold '@', '/' and '?': the credentials end at the
  // last '@' of the whole URL.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = credentials.find(':');
    const auto user = percent_decoded(credentials.substr(0, colon));
    if (!user) return Err(std::string("invalid percent escape in the URL's user name"));
    out.user = *user;
    if (colon != std::string_view::npos) {
      out.password = percent_decoded(credentials.substr(colon + 1));
      if (!out.password) return Err(std::string("invalid percent escape in the URL's password"));
    }
  }
  split_query(rest);
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty() && !parse_number(db, out.db)) return Err(std::string("invalid database number in the URL"));
  }
  const auto colon = rest.rfind(':');
  const auto bracket = rest.find(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || bracket < colon)) {
    if (!parse_number(rest.substr(colon + 1), out.port) || out.port <= 0 || out.port > 65535) {
      return Err(std::string("invalid port in the URL"));
    }
    rest = rest.substr(0, colon);
  }
  if (rest.starts_with('[') && rest.ends_with(']')) rest = rest.substr(1, rest.size() - 2);  // [::1]
  if (rest.empty()) return Err(std::string("no host in the URL"));
  out.host = std::string(rest);
  AMBREL_RETURN_IF_ERROR(apply_query(query, false, out));
  return out;
}

std::string RedisUrl::display() const {
  std::string query = timeout != kDefaultTimeout ? "timeout=" + seconds_text(timeout) : "";
  if (!query.empty()) query.pop_back();  // the "s"
  if (!socket_path.empty()) {
    if (db != 0) query = "db=" + std::to_string(db) + (query.empty() ? "" : "&" + query);
    return "unix://" + socket_path + (query.empty() ? "" : "?" + query);
  }
  std::string credentials = user;
  if (password) credentials += ":***";
  if (!credentials.empty()) credentials += "@";
  const bool v6 = host.find(':') != std::string::npos;
  return (tls ? "rediss://" : "redis://") + credentials + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port) + "/" + std::to_string(db) + (query.empty() ? "" : "?" + query);
}

// ---------------------------------------------------------------- endpoints

Result<Endpoint, std::string> Endpoint::make(RedisUrl url) {
  Endpoint out;
  if (url.tls) {
    auto context = tls_context_for(*url.tls);
    if (!context) return Err(std::move(context).error());
    out.tls_ = std::move(*context);
  }
  out.url_ = std::move(url);
  return out;
}

std::string Endpoint::masked(std::string text) const {
  if (!url_.password || url_.password->empty()) return text;
  const std::string& secret = *url_.password;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// ------------------------------------------------------------ reply reader

void ReplyReader::ParserDeleter::operator()(redisReader* parser) const { redisReaderFree(parser); }

ReplyReader::ReplyReader(std::size_t max_bytes)
    : parser_(redisReaderCreateWithFunctions(reply_functions())), max_bytes_(max_bytes), allowed_(max_bytes) {
  if (parser_ == nullptr) {
    failure_ = Error{Error::Kind::kProtocol, "cannot allocate a reply reader"};
    return;
  }
  parser_->privdata = this;
}
ReplyReader::~ReplyReader() = default;

void ReplyReader::note_error_reply(std::string_view text) {
  if (!error_reply_) error_reply_ = std::string(text);
}

void ReplyReader::start() {
  // What the parser holds unread belongs to the coming replies.
  const std::size_t unread = parser_ ? parser_->len - parser_->pos : 0;
  allowed_ = max_bytes_ - std::min(unread, max_bytes_);
  release();
}

void ReplyReader::feed(std::string_view bytes) {
  held_.append(bytes);
  release();
}

void ReplyReader::release() {
  if (failure_) return;
  const std::size_t given = std::min(held_.size(), allowed_);
  if (given == 0) return;
  if (redisReaderFeed(parser_.get(), held_.data(), given) != REDIS_OK) {
    failure_ = Error{Error::Kind::kProtocol, "cannot buffer the reply"};
    return;
  }
  held_.erase(0, given);
  allowed_ -= given;
}

Result<std::optional<Reply>, ReplyReader::Error> ReplyReader::next() {
  if (failure_) return Err(*failure_);
  void* raw = nullptr;
  if (redisReaderGetReply(parser_.get(), &raw) != REDIS_OK) {
    failure_ = Error{Error::Kind::kProtocol, parser_->errstr};
    return Err(*failure_);
  }
  if (raw == nullptr) {
    // A reply is pending (or more bytes wait) that the budget cannot take.
    if (allowed_ == 0 && (parser_->len > parser_->pos || !held_.empty())) {
      failure_ = Error{Error::Kind::kTooLarge, "reply larger than " + std::to_string(max_bytes_) + " bytes refused"};
      return Err(*failure_);
    }
    return std::optional<Reply>();
  }
  const std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
  if (error_reply_) {
    std::string text = std::move(*error_reply_);
    error_reply_.reset();
    return Err(Error{Error::Kind::kServer, std::move(text)});
  }
  return std::optional<Reply>(std::move(*reply));
}

// -------------------------------------------------------------------- links

struct Link::State {
  int fd = -1;
  std::unique_ptr<SSL, SslDeleter> ssl;
  ReplyReader reader;
  bool broken = false;
  const std::atomic<bool>* cancel = nullptr;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Marks the link unusable and hands `error` back.
  std::string fail(std::string error) {
    broken = true;
    return error;
  }

  // Waits until the socket is ready for `events`. Errors: kTimedOut,
  // "cancelled", the system's text.
  Result<void, std::string> wait(short events, Deadline deadline) {
    for (;;) {
      if (cancel != nullptr && cancel->load()) return Err(fail("cancelled"));
      int wait_ms = -1;
      if (deadline != kNoDeadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Err(fail(std::string(kTimedOut)));
        wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      if (cancel != nullptr) wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
      pollfd entry{fd, events, 0};
      const int ready = ::poll(&entry, 1, wait_ms);
      if (ready > 0) return {};
      if (ready < 0 && errno != EINTR) return Err(fail(std::strerror(errno)));
    }
  }

  // After an SSL call returned `result` <= 0: wait as OpenSSL asks, or fail.
  Result<void, std::string> wait_for_tls(int result, Deadline deadline, std::string_view what) {
    switch (SSL_get_error(ssl.get(), result)) {
      case SSL_ERROR_WANT_READ: return wait(POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE: return wait(POLLOUT, deadline);
      case SSL_ERROR_ZERO_RETURN: return Err(fail("connection closed by the server"));
      case SSL_ERROR_SYSCALL:
        // The socket failed under TLS: a server refusing the client's
        // certificate may reset the connection before its alert is read.
        if (ERR_peek_error() == 0) {
          return Err(fail(std::string(what) + ": " +
                          (errno != 0 ? std::strerror(errno) : "connection closed by the server")));
        }
        [[fallthrough]];
      default: return Err(fail(openssl_error(what)));
    }
  }

  Result<void, std::string> send_all(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
      std::size_t sent = 0;
      if (ssl) {
        ERR_clear_error();
        const int result = SSL_write_ex(ssl.get(), data.data(), data.size(), &sent);
        if (result <= 0) {
          AMBREL_RETURN_IF_ERROR(wait_for_tls(result, deadline, "TLS write failed"));
          continue;
        }
      } else {
        const ssize_t result = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (result < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(fail(std::strerror(errno)));
          AMBREL_RETURN_IF_ERROR(wait(POLLOUT, deadline));
          continue;
        }
        sent = static_cast<std::size_t>(result);
      }
      data.remove_prefix(sent);
    }
    return {};
  }

  // Some bytes from the server into the reader.
  Result<void, std::string> receive(Deadline deadline) {
    char buffer[16384];
    for (;;) {
      std::size_t got = 0;
      if (ssl) {
        ERR_clear_error();
        const int result = SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got);
        if (result <= 0) {
          AMBREL_RETURN_IF_ERROR(wait_for_tls(result, deadline, "TLS read failed"));
          continue;
        }
      } else {
        const ssize_t result = ::recv(fd, buffer, sizeof buffer, 0);
        if (result == 0) return Err(fail("connection closed by the server"));
        if (result < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(fail(std::strerror(errno)));
          AMBREL_RETURN_IF_ERROR(wait(POLLIN, deadline));
          continue;
        }
        got = static_cast<std::size_t>(result);
      }
      reader.feed(std::string_view(buffer, got));
      return {};
    }
  }

  // The `count` replies of one request, at most kMaxReplyBytes together.
  // Every reply is read, even after an error reply, so that the link stays
  // in step with the server; then the first error reply is the error.
  Result<std::vector<Reply>, std::string> read_replies(std::size_t count, Deadline deadline) {
    reader.start();
    std::vector<Reply> replies;
    replies.reserve(count);
    std::optional<std::string> refused;
    for (std::size_t read = 0; read < count;) {
      auto reply = reader.next();
      if (reply && !*reply) {
        AMBREL_RETURN_IF_ERROR(receive(deadline));
        continue;
      }
      ++read;
      if (reply) {
        replies.push_back(std::move(**reply));
      } else if (reply.error().kind != ReplyReader::Error::Kind::kServer) {
        return Err(fail(std::move(reply).error().message));
      } else if (!refused) {
        refused = std::move(reply).error().message;
      }
    }
    if (refused) {
      // After a failover the old primary refuses writes: connect again, to
      // wherever the URL's name leads now.
      if (refused->starts_with("READONLY")) broken = true;
      return Err(std::move(*refused));
    }
    return replies;
  }

  Result<std::vector<Reply>, std::string> round_trip(std::string& request, std::size_t count, Deadline deadline) {
    if (broken) return Err(std::string("connection lost"));
    auto sent = send_all(request, deadline);
    OPENSSL_cleanse(request.data(), request.size());  // it may hold a password (AUTH)
    AMBREL_RETURN_IF_ERROR(sent);
    return read_replies(count, deadline);
  }

  Result<void, std::string> connect_socket(const RedisUrl& url, Deadline deadline);
  Result<void, std::string> connect_address(const sockaddr* address, socklen_t length, int family,
                                            Deadline deadline);
  Result<void, std::string> handshake(const Endpoint& endpoint, Deadline deadline);
};

Result<void, std::string> Link::State::connect_address(const sockaddr* address, socklen_t length, int family,
                                                       Deadline deadline) {
  if (fd >= 0) ::close(fd);
  broken = false;
  fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fail(std::strerror(errno)));
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return Err(fail(std::strerror(errno)));
    AMBREL_RETURN_IF_ERROR(wait(POLLOUT, deadline));
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return Err(fail(std::strerror(error)));
  }
  if (family != AF_UNIX) {
    // Replies are small and awaited: no Nagle delay. Keepalive notices a
    // server that vanished without closing (a failed-over primary) within
    // about 30 seconds, even on a quiet subscription.
    const int on = 1, idle = 15, interval = 5, probes = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return {};
}

Result<void, std::string> Link::State::connect_socket(const RedisUrl& url, Deadline deadline) {
  if (!url.socket_path.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (url.socket_path.size() >= sizeof address.sun_path) return Err(fail("unix socket path too long"));
    std::memcpy(address.sun_path, url.socket_path.c_str(), url.socket_path.size() + 1);
    return connect_address(reinterpret_cast<const sockaddr*>(&address), sizeof address, AF_UNIX, deadline);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  if (const int status = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); status != 0) {
    return Err(fail(std::string("cannot resolve ") + url.host + ": " + ::gai_strerror(status)));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  Result<void, std::string> outcome = Err(std::string("no address for ") + url.host);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    outcome = connect_address(entry->ai_addr, entry->ai_addrlen, entry->ai_family, deadline);
    if (outcome || outcome.error() == kTimedOut || outcome.error() == "cancelled") break;
  }
  return outcome;
}

Result<void, std::string> Link::State::handshake(const Endpoint& endpoint, Deadline deadline) {
  const RedisUrl& url = endpoint.url();
  ssl.reset(SSL_new(endpoint.tls_context()));
  BIO* const bio = ssl ? socket_bio(fd) : nullptr;
  if (bio == nullptr) return Err(fail(openssl_error("cannot start TLS")));
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO now
  if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(ssl.get(), url.host.c_str());
  if (url.tls->check_hostname) {
    const int named = is_ip_literal(url.host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), url.host.c_str())
                                              : SSL_set1_host(ssl.get(), url.host.c_str());
    if (named != 1) return Err(fail(openssl_error("cannot set the host name to check")));
  }
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl.get());
    if (result == 1) return {};
    const long verified = SSL_get_verify_result(ssl.get());
    if (verified != X509_V_OK && SSL_get_error(ssl.get(), result) == SSL_ERROR_SSL) {
      ERR_clear_error();
      return Err(fail(std::string("TLS certificate verification failed: ") + X509_verify_cert_error_string(verified)));
    }
    AMBREL_RETURN_IF_ERROR(wait_for_tls(result, deadline, "TLS handshake failed"));
  }
}

Link::Link() = default;
Link::Link(std::unique_ptr<State> state) : state_(std::move(state)) {}
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() = default;

bool Link::usable() const { return state_ != nullptr && state_->fd >= 0 && !state_->broken; }

Result<Link, std::string> Link::open(const Endpoint& endpoint, Deadline deadline, const std::atomic<bool>* cancel) {
  const RedisUrl& url = endpoint.url();
  auto state = std::make_unique<State>();
  state->cancel = cancel;
  const auto opened = [&]() -> Result<void, std::string> {
    AMBREL_RETURN_IF_ERROR(state->connect_socket(url, deadline));
    if (url.tls) AMBREL_RETURN_IF_ERROR(state->handshake(endpoint, deadline));
    std::string request;
    std::size_t replies = 0;
    if (url.password) {
      Argv auth{"AUTH"};
      if (!url.user.empty()) auth.push_back(url.user);
      auth.push_back(*url.password);
      append_command(request, auth);
      OPENSSL_cleanse(auth.back().data(), auth.back().size());
      ++replies;
    }
    if (url.db != 0) {
      append_command(request, {"SELECT", std::to_string(url.db)});
      ++replies;
    }
    if (url.tls) {
      // A server that wants a client certificate says so after a TLS 1.3
      // handshake, at the first read: ask now, so construction fails.
      append_command(request, {"PING"});
      ++replies;
    }
    if (replies == 0) return {};
    auto answered = state->round_trip(request, replies, deadline);
    if (!answered) {
      state->broken = true;
      return Err(url.password ? auth_error(answered.error()) : std::move(answered).error());
    }
    return {};
  }();
  if (!opened) {
    if (opened.error() == kTimedOut) return Err("redis connect timed out after " + seconds_text(url.timeout));
    return Err(endpoint.masked(opened.error()));
  }
  return Link(std::move(state));
}

Result<Reply, std::string> Link::command(const Argv& argv, Deadline deadline) {
  AMBREL_ASSIGN_OR_RETURN(std::vector<Reply> replies, pipeline({argv}, deadline));
  return std::move(replies.front());
}

Result<std::vector<Reply>, std::string> Link::pipeline(const std::vector<Argv>& commands, Deadline deadline) {
  if (!usable()) return Err(std::string("connection lost"));
  std::string request;
  for (const Argv& argv : commands) append_command(request, argv);
  return state_->round_trip(request, commands.size(), deadline);
}

Result<Reply, std::string> Link::next_reply() {
  if (!usable()) return Err(std::string("connection lost"));
  AMBREL_ASSIGN_OR_RETURN(std::vector<Reply> replies, state_->read_replies(1, kNoDeadline));
  return std::move(replies.front());
}

void Link::shut_down() {
  if (state_ != nullptr && state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
}

// -------------------------------------------------------------- connection

Result<std::shared_ptr<Connection>, std::string> Connection::open(const RedisUrl& url) {
  AMBREL_ASSIGN_OR_RETURN(Endpoint endpoint, Endpoint::make(url));
  AMBREL_ASSIGN_OR_RETURN(Link link, Link::open(endpoint, Clock::now() + url.timeout));
  return std::shared_ptr<Connection>(new Connection(std::move(endpoint), std::move(link)));
}

Result<Reply, std::string> Connection::command(const Argv& argv) {
  AMBREL_ASSIGN_OR_RETURN(std::vector<Reply> replies, pipeline({argv}));
  return std::move(replies.front());
}

bool Connection::take_link(Deadline deadline) {
  std::unique_lock lock(mu_);
  if (!link_released_.wait_until(lock, deadline, [this] { return !link_taken_; })) return false;
  link_taken_ = true;
  return true;
}

void Connection::release_link() {
  {
    std::lock_guard lock(mu_);
    link_taken_ = false;
  }
  link_released_.notify_one();
}

Result<std::vector<Reply>, std::string> Connection::pipeline(const std::vector<Argv>& commands) {
  const std::chrono::milliseconds timeout = url().timeout;
  const Deadline deadline = Clock::now() + timeout;
  const auto timed_out = [&] { return "redis command timed out after " + seconds_text(timeout); };
  if (!take_link(deadline)) return Err(timed_out());
  struct Release {
    Connection& connection;
    ~Release() { connection.release_link(); }
  } release{*this};
  if (!link_.usable()) {
    // Dropped by an earlier failure: connect again within this deadline.
    AMBREL_ASSIGN_OR_RETURN(link_, Link::open(endpoint_, deadline));
  }
  auto replies = link_.pipeline(commands, deadline);
  if (!replies) {
    if (!link_.usable()) link_ = Link();  // closed now: the server sees the reset at once
    if (replies.error() == Link::kTimedOut) return Err(timed_out());
    return Err(endpoint_.masked(std::move(replies).error()));
  }
  return replies;
}

}  // namespace ambrel::redis
