#include <gtest/gtest.h>

#include <thread>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ambrel/redis/connection.h"
#include "testing/fake_server.h"
#include "testing/redis_server.h"

namespace ambrel::redis {
namespace {

TEST(RedisUrl, ParsesTheFormsWeTakeAndMasksThePassword) {
  const struct {
    std::string url;
    std::string display;  // "" = refused
  } kCases[] = {
      {"redis://localhost", "redis://localhost:6379/0"},
      {"redis://127.0.0.1:7000/3", "redis://127.0.0.1:7000/3"},
      {"redis://:s3cret@h:1/2", "redis://:***@h:1/2"},
      {"redis://user:s3cret@h", "redis://user:***@h:6379/0"},
      {"redis://user:s3c@ret@h:1/2", "redis://user:***@h:1/2"},  // the credentials end at the last '@'
      {"redis://user:s3cret/x?y@h:1/2", "redis://user:***@h:1/2"},
      {"redis://[::1]:7001", "redis://[::1]:7001/0"},
      {"redis://h?timeout=0.25", "redis://h:6379/0?timeout=0.25"},
      {"rediss://:s3cret@h:6380/1?ssl_cert_reqs=none", "rediss://:***@h:6380/1"},
      {"rediss://h?ssl_ca_certs=%2Ftmp%2Fca.pem&ssl_check_hostname=false", "rediss://h:6379/0"},
      {"unix:///run/redis.sock?db=4", "unix:///run/redis.sock?db=4"},
      {"unix:///run/redis.sock?db=4&timeout=2", "unix:///run/redis.sock?db=4&timeout=2"},
      {"http://h", ""},
      {"redis://h:99999", ""},
      {"redis://h/x", ""},
      {"redis://", ""},
      {"redis://:s3cret@h?timeout=0", ""},
      {"redis://:s3cret@h?timeout=soon", ""},
      {"redis://:s3cret@h?ssl_cert_reqs=none", ""},  // TLS settings on a plain URL are a mistake
      {"rediss://:s3cret@h?ssl_cert_reqs=maybe", ""},
      {"rediss://:s3cret@h?ssl_cert_reqs=none&ssl_check_hostname=true", ""},
      {"rediss://:s3cret@h?ssl_keyfile=/k.pem", ""},
      {"redis://:s3cret@h?colour=blue", ""},
      {"redis://:s3cr%zzet@h", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto url = RedisUrl::parse(c.url);
    if (c.display.empty()) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().find("s3cr"), std::string::npos);
    } else {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(url->display(), c.display);
    }
  }
  EXPECT_EQ(RedisUrl::parse("redis://user:p@ss@h:1/2").value().password, "p@ss");
  EXPECT_EQ(RedisUrl::parse("redis://us%3Aer:p%40ss@h").value().user, "us:er");
  EXPECT_EQ(RedisUrl::parse("redis://us%3Aer:p%40ss@h").value().password, "p@ss");
  const auto none = RedisUrl::parse("rediss://h?ssl_cert_reqs=none").value();
  EXPECT_FALSE(none.tls->check_hostname);
  EXPECT_TRUE(RedisUrl::parse("rediss://h").value().tls->check_hostname);
  EXPECT_EQ(RedisUrl::parse("redis://h?timeout=2").value().timeout, std::chrono::seconds(2));
}

using ReplyError = ReplyReader::Error;

Reply integer(long long value) { return Reply{Reply::Kind::kInteger, "", value, {}}; }
Reply text(Reply::Kind kind, std::string value) { return Reply{kind, std::move(value), 0, {}}; }

TEST(ReplyReader, ReadsRepliesSplitAnywhereAndGoesOnAfterAnErrorReply) {
  const std::string stream = "*2\r\n$5\r\nhello\r\n:7\r\n*3\r\n:1\r\n-ERR wrong type\r\n:2\r\n+OK\r\n";
  const Reply array{Reply::Kind::kArray, "", 0, {text(Reply::Kind::kString, "hello"), integer(7)}};
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    ReplyReader reader;
    std::vector<Result<std::optional<Reply>, ReplyError>> outcomes;
    const auto drain = [&] {
      for (auto next = reader.next(); !next || *next; next = reader.next()) outcomes.push_back(std::move(next));
    };
    reader.feed(std::string_view(stream).substr(0, split));
    drain();
    reader.feed(std::string_view(stream).substr(split));
    drain();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].value(), array);
    // EXEC's answer with a failed command inside: the whole array is that error.
    EXPECT_EQ(outcomes[1].error(), (ReplyError{ReplyError::Kind::kServer, "ERR wrong type"}));
    EXPECT_EQ(outcomes[2].value(), text(Reply::Kind::kStatus, "OK"));
  }
}

TEST(ReplyReader, RefusesWhatTheBudgetCannotHoldAndStaysFailed) {
  const ReplyError too_large{ReplyError::Kind::kTooLarge, "reply larger than 18 bytes refused"};
  const std::string eighteen = "$11\r\nhello world\r\n";
  {
    ReplyReader reader(18);
    reader.feed(eighteen);
    EXPECT_EQ(reader.next().value(), text(Reply::Kind::kString, "hello world"));
  }
  {
    ReplyReader reader(17);
    reader.feed(eighteen);
    EXPECT_EQ(reader.next().error().kind, ReplyError::Kind::kTooLarge);
  }
  {
    // A header announcing more than the budget fails once the budget is spent.
    ReplyReader reader(18);
    reader.feed("$67108864\r\n");
    EXPECT_EQ(reader.next().value(), std::nullopt);
    reader.feed(std::string(64, 'x'));
    EXPECT_EQ(reader.next().error(), too_large);
    reader.feed(":1\r\n");
    EXPECT_EQ(reader.next().error(), too_large);
  }
  {
    // 14 bytes announce two billion elements: the reader waits for them
    // (allocating as they come) until the budget is spent.
    ReplyReader reader(18);
    reader.feed("*2147483647\r\n:1\r\n");
    EXPECT_EQ(reader.next().value(), std::nullopt);
    reader.feed(":2\r\n");
    EXPECT_EQ(reader.next().error(), too_large);
  }
  // The replies read since start() share one budget; start() opens the next.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    ReplyReader reader(8);
    reader.feed(":1\r\n:2\r\n:3\r\n");
    EXPECT_EQ(reader.next().value(), integer(1));
    EXPECT_EQ(reader.next().value(), integer(2));
    if (restart) reader.start();
    const auto third = reader.next();
    if (restart) {
      EXPECT_EQ(third.value(), integer(3));
    } else {
      EXPECT_EQ(third.error().kind, ReplyError::Kind::kTooLarge);
    }
  }
  {
    ReplyReader reader;
    reader.feed("?what\r\n:1\r\n");
    const ReplyError broken{ReplyError::Kind::kProtocol, "Protocol error, got \"?\" as reply type byte"};
    EXPECT_EQ(reader.next().error(), broken);
    EXPECT_EQ(reader.next().error(), broken);
  }
}

// hiredis's own reply objects allocate an array as announced: 14 bytes ask
// for 16 GiB, which fails ("Out of memory") under an address-space cap of
// 4 GiB and reserves 16 GiB without one. Ours take memory as elements come.
[[noreturn]] void read_an_announced_array_in_4_gib() {
  const rlimit cap{rlim_t{4} << 30, rlim_t{4} << 30};
  ::setrlimit(RLIMIT_AS, &cap);
  ReplyReader reader;
  reader.feed("*2147483647\r\n:1\r\n");
  const auto next = reader.next();
  std::exit(next && !*next ? 0 : 1);
}

TEST(ReplyReaderDeathTest, AnAnnouncedArrayCostsNothingUntilItsElementsCome) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
#endif
  EXPECT_EXIT(read_an_announced_array_in_4_gib(), ::testing::ExitedWithCode(0), "");
}

TEST(RedisConnection, AuthenticatesAndNeverShowsThePassword) {
  testing::RedisServer server("s3cret");
  if (!server.running()) GTEST_SKIP() << "no redis-server";
  auto good = Connection::open(RedisUrl::parse(server.url_text()).value());
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ((*good)->command({"PING"}).value().text, "PONG");

  auto wrong = Connection::open(RedisUrl::parse("redis://:wr0ng@127.0.0.1:" + std::to_string(server.port())).value());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().find("wr0ng"), std::string::npos) << wrong.error();
  EXPECT_FALSE(wrong.error().empty());
}

TEST(RedisConnection, ReconnectsByItselfAfterAnOutage) {
  testing::RedisServer server;
  if (!server.running()) GTEST_SKIP() << "no redis-server";
  auto connection = Connection::open(RedisUrl::parse(server.url_text()).value()).value();
  ASSERT_TRUE(connection->command({"SET", "k", "v"}).has_value());
  server.stop();
  EXPECT_FALSE(connection->command({"GET", "k"}).has_value());
  EXPECT_FALSE(connection->command({"GET", "k"}).has_value());
  ASSERT_TRUE(server.start());
  const auto after = connection->command({"PING"});
  ASSERT_TRUE(after.has_value()) << after.error();
}

// A server that accepts the connection but never answers: AUTH counts
// within the 5-second bound.
TEST(RedisConnection, ConnectingIsBoundedByFiveSeconds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const auto started = std::chrono::steady_clock::now();
  auto silent = Connection::open(RedisUrl::parse("redis://:pw@127.0.0.1:" + std::to_string(ntohs(address.sin_port))).value());
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "redis connect timed out after 5s");
  EXPECT_LT(took, std::chrono::seconds(7));
}

// What the fake servers answer, by behaviour.
using testing::FakeServer;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A server that answers every command with `answer`.
FakeServer::Script answering(std::string answer) {
  return [answer](int fd, const std::atomic<bool>& stop) {
    while (!stop) {
      if (FakeServer::read_some(fd, stop).empty()) return;
      if (!FakeServer::write_all(fd, answer)) return;
    }
  };
}

// One deadline per command, whatever the server does: past it (or on a
// reply that cannot be right, or from a server that no longer takes
// writes) the command fails, the connection is dropped, and the next
// command connects again.
TEST(RedisConnection, EveryCommandEndsWithinItsDeadline) {
  std::atomic<std::size_t> huge_sent{0};
  const struct {
    const char* name;
    FakeServer::Script script;
    std::string error;
  } kCases[] = {
      {"silent",
       [](int fd, const std::atomic<bool>& stop) { while (!stop && !FakeServer::read_some(fd, stop).empty()) {} },
       "redis command timed out after 1s"},
      // One byte every 300 ms: each read is quick, the reply is not.
      {"slow",
       [](int fd, const std::atomic<bool>& stop) {
         FakeServer::read_some(fd, stop);
         for (const char c : std::string("$5\r\nhello\r\n")) {
           if (stop || !FakeServer::write_all(fd, std::string_view(&c, 1))) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }
       },
       "redis command timed out after 1s"},
      {"malformed", answering("?what\r\n"), "Protocol error, got \"?\" as reply type byte"},
      // A primary demoted by a failover.
      {"read-only", answering("-READONLY You can't write against a read only replica.\r\n"),
       "READONLY You can't write against a read only replica."},
      // 64 MiB announced, streamed until the client hangs up.
      {"huge",
       [&huge_sent](int fd, const std::atomic<bool>& stop) {
         FakeServer::read_some(fd, stop);
         if (!FakeServer::write_all(fd, "$67108864\r\n")) return;
         const std::string chunk(65536, 'x');
         while (!stop && huge_sent < (std::size_t{64} << 20) && FakeServer::write_all(fd, chunk)) huge_sent += chunk.size();
       },
       "reply larger than 1048576 bytes refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    auto connection = Connection::open(RedisUrl::parse(server.url("?timeout=1")).value());
    ASSERT_TRUE(connection.has_value()) << connection.error();
    const auto started = Clock::now();
    const auto reply = (*connection)->command({"GET", "k"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_LT(since(started), std::chrono::milliseconds(1500));
    (void)(*connection)->command({"GET", "k"});
    EXPECT_EQ(server.accepted(), 2) << "the failed connection is replaced";
  }
  EXPECT_LT(huge_sent.load(), std::size_t{16} << 20) << "the client hung up long before 64 MiB";
}

// A command queued behind one that is stuck waits within its own deadline.
TEST(RedisConnection, WaitingForTheConnectionCountsInTheDeadline) {
  FakeServer server([](int fd, const std::atomic<bool>& stop) {
    while (!stop && !FakeServer::read_some(fd, stop).empty()) {}
  });
  auto connection = Connection::open(RedisUrl::parse(server.url("?timeout=1")).value()).value();
  const auto started = Clock::now();
  std::thread first([&] { (void)connection->command({"GET", "a"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto second = connection->command({"GET", "b"});
  first.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "redis command timed out after 1s");
  EXPECT_LT(since(started), std::chrono::milliseconds(1500));
}

// Servers quote what they were sent: an unknown AUTH repeats the password,
// and a later error text might too. Neither reaches the caller.
TEST(RedisConnection, ServerTextsNeverCarryThePassword) {
  const std::string password = "Hunter2-SECRET";
  FakeServer unknown_auth(answering("-ERR unknown command 'AUTH', with args beginning with: 'admin' '" + password + "' \r\n"));
  const auto refused = Connection::open(RedisUrl::parse("redis://admin:" + password + "@127.0.0.1:" +
                                                        unknown_auth.url().substr(18)).value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ERR unknown command (rest withheld: it may quote the password)");

  int commands = 0;
  FakeServer echoing([&](int fd, const std::atomic<bool>& stop) {
    while (!stop && !FakeServer::read_some(fd, stop).empty()) {
      if (!FakeServer::write_all(fd, commands++ == 0 ? "+OK\r\n" : "-ERR you said " + password + "\r\n")) return;
    }
  });
  auto connection = Connection::open(RedisUrl::parse("redis://admin:" + password + "@127.0.0.1:" +
                                                     echoing.url().substr(18)).value());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const auto reply = (*connection)->command({"GET", "k"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "ERR you said ***");
}

}  // namespace
}  // namespace ambrel::redis
