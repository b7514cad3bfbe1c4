#include "ambrel/redis/connection.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

namespace ambrel::redis {
namespace {

std::string timed_out() {
  return "redis connect timed out after " + std::to_string(kConnectTimeout.count()) + "s";
}

timeval timeval_of(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout.count() % 1000) * 1000);
  return tv;
}

// Frees a reply on every path.
struct ReplyDeleter {
  void operator()(redisReply* reply) const {
    if (reply != nullptr) freeReplyObject(reply);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

Reply convert(const redisReply& reply) {
  Reply out;
  switch (reply.type) {
    case REDIS_REPLY_STRING: out.kind = Reply::Kind::kString; out.text.assign(reply.str, reply.len); break;
    case REDIS_REPLY_STATUS: out.kind = Reply::Kind::kStatus; out.text.assign(reply.str, reply.len); break;
    case REDIS_REPLY_INTEGER: out.kind = Reply::Kind::kInteger; out.integer = reply.integer; break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      for (std::size_t i = 0; i < reply.elements; ++i) out.elements.push_back(convert(*reply.element[i]));
      break;
    default: out.kind = Reply::Kind::kNil; break;
  }
  return out;
}

// An error reply anywhere in `reply` (EXEC returns the errors of its commands).
std::optional<std::string> error_in(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_ERROR) return std::string(reply.str, reply.len);
  if (reply.type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < reply.elements; ++i) {
      if (auto error = error_in(*reply.element[i])) return error;
    }
  }
  return std::nullopt;
}

std::string context_error(const redisContext* context) {
  if (context == nullptr) return "cannot allocate redis context";
  if (context->err == REDIS_ERR_IO && (errno == EAGAIN || errno == ETIMEDOUT)) return "timed out";
  return context->errstr[0] != '\0' ? std::string(context->errstr) : "connection lost";
}

// The next reply on the link, whatever its type.
Result<ReplyPtr, std::string> read_reply(redisContext* context) {
  void* raw = nullptr;
  if (redisGetReply(context, &raw) != REDIS_OK) return Err(context_error(context));
  return ReplyPtr(static_cast<redisReply*>(raw));
}

bool parse_number(std::string_view text, auto& out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

// -------------------------------------------------------------------- URLs

Result<RedisUrl, std::string> RedisUrl::parse(std::string_view url) {
  RedisUrl out;
  if (url.starts_with("rediss://")) {
    return Err(std::string("rediss:// (TLS) is not supported by this build's Redis client"));
  }
  if (url.starts_with("unix://")) {
    std::string_view rest = url.substr(7);
    if (const auto query = rest.find('?'); query != std::string_view::npos) {
      std::string_view params = rest.substr(query + 1);
      rest = rest.substr(0, query);
      if (!params.starts_with("db=") || !parse_number(params.substr(3), out.db)) {
        return Err(std::string("invalid unix socket URL: only ?db=N may follow the path"));
      }
    }
    if (rest.empty()) return Err(std::string("invalid unix socket URL: no path"));
    out.socket_path = std::string(rest);
    return out;
  }
  if (!url.starts_with("redis://")) return Err(std::string("URL scheme must be redis:// or unix://"));
  std::string_view rest = url.substr(8);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (const auto colon = credentials.find(':'); colon != std::string_view::npos) {
      out.user = std::string(credentials.substr(0, colon));
      out.password = std::string(credentials.substr(colon + 1));
    } else {
      out.user = std::string(credentials);
    }
  }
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
  return out;
}

std::string RedisUrl::display() const {
  if (!socket_path.empty()) return "unix://" + socket_path + (db != 0 ? "?db=" + std::to_string(db) : "");
  std::string credentials = user;
  if (password) credentials += ":***";
  if (!credentials.empty()) credentials += "@";
  const bool v6 = host.find(':') != std::string::npos;
  return "redis://" + credentials + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" +
         std::to_string(db);
}

// -------------------------------------------------------------------- links

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    if (context_ != nullptr) redisFree(context_);
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

Link::~Link() {
  if (context_ != nullptr) redisFree(context_);
}

bool Link::usable() const { return context_ != nullptr && context_->err == 0; }

Result<Link, std::string> Link::open(const RedisUrl& url, std::chrono::milliseconds timeout) {
  const timeval tv = timeval_of(timeout);
  Link link(url.socket_path.empty() ? redisConnectWithTimeout(url.host.c_str(), url.port, tv)
                                    : redisConnectUnixWithTimeout(url.socket_path.c_str(), tv));
  if (!link.usable()) {
    const std::string error = context_error(link.context_);
    return Err(error.find("timed out") != std::string::npos ? timed_out() : error);
  }
  if (redisSetTimeout(link.context_, tv) != REDIS_OK) return Err(context_error(link.context_));
  // AUTH and SELECT count within the same bound.
  const auto within_bound = [](Result<Reply, std::string> reply) -> Result<void, std::string> {
    if (!reply) return Err(reply.error() == "timed out" ? timed_out() : std::move(reply).error());
    return {};
  };
  if (url.password) {
    Argv auth{"AUTH"};
    if (!url.user.empty()) auth.push_back(url.user);
    auth.push_back(*url.password);
    AMBREL_RETURN_IF_ERROR(within_bound(link.command(auth)));
  }
  if (url.db != 0) AMBREL_RETURN_IF_ERROR(within_bound(link.command({"SELECT", std::to_string(url.db)})));
  return link;
}

Result<Reply, std::string> Link::command(const Argv& argv) {
  AMBREL_ASSIGN_OR_RETURN(std::vector<Reply> replies, pipeline({argv}));
  return std::move(replies.front());
}

Result<std::vector<Reply>, std::string> Link::pipeline(const std::vector<Argv>& commands) {
  if (!usable()) return Err(context_error(context_));
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  for (const Argv& argv : commands) {
    pointers.clear();
    lengths.clear();
    for (const std::string& arg : argv) {
      pointers.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), pointers.data(), lengths.data()) !=
        REDIS_OK) {
      return Err(context_error(context_));
    }
  }
  // Every reply is read, even after an error reply, so that the link stays
  // in step with the server.
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  std::optional<std::string> first_error;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    AMBREL_ASSIGN_OR_RETURN(const ReplyPtr reply, read_reply(context_));
    if (!first_error) first_error = error_in(*reply);
    replies.push_back(convert(*reply));
  }
  if (first_error) return Err(std::move(*first_error));
  return replies;
}

Result<Reply, std::string> Link::next_reply() {
  if (!usable()) return Err(context_error(context_));
  AMBREL_ASSIGN_OR_RETURN(const ReplyPtr reply, read_reply(context_));
  if (auto error = error_in(*reply)) return Err(std::move(*error));
  return convert(*reply);
}

Result<void, std::string> Link::set_blocking_reads() {
  if (!usable() || redisSetTimeout(context_, timeval{}) != REDIS_OK) return Err(context_error(context_));
  return {};
}

void Link::shut_down() {
  if (context_ != nullptr && context_->fd >= 0) ::shutdown(context_->fd, SHUT_RDWR);
}

// -------------------------------------------------------------- connection

Result<std::shared_ptr<Connection>, std::string> Connection::open(const RedisUrl& url) {
  AMBREL_ASSIGN_OR_RETURN(Link link, Link::open(url, kConnectTimeout));
  return std::shared_ptr<Connection>(new Connection(url, std::move(link)));
}

Result<void, std::string> Connection::ensure_link() {
  if (link_.usable()) return {};
  AMBREL_ASSIGN_OR_RETURN(link_, Link::open(url_, kConnectTimeout));
  return {};
}

Result<Reply, std::string> Connection::command(const Argv& argv) {
  std::lock_guard lock(mu_);
  AMBREL_RETURN_IF_ERROR(ensure_link());
  return link_.command(argv);
}

Result<std::vector<Reply>, std::string> Connection::pipeline(const std::vector<Argv>& commands) {
  std::lock_guard lock(mu_);
  AMBREL_RETURN_IF_ERROR(ensure_link());
  return link_.pipeline(commands);
}

}  // namespace ambrel::redis
