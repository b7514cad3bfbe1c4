#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ambrel/redis/connection.h"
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
      {"redis://[::1]:7001", "redis://[::1]:7001/0"},
      {"unix:///run/redis.sock?db=4", "unix:///run/redis.sock?db=4"},
      {"rediss://h", ""},
      {"http://h", ""},
      {"redis://h:99999", ""},
      {"redis://h/x", ""},
      {"redis://", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto url = RedisUrl::parse(c.url);
    if (c.display.empty()) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().find("s3cret"), std::string::npos);
    } else {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(url->display(), c.display);
    }
  }
  EXPECT_EQ(RedisUrl::parse("rediss://h").error(), "rediss:// (TLS) is not supported by this build's Redis client");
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

}  // namespace
}  // namespace ambrel::redis
