// The stores and the broadcaster over TLS, against a TLS-only redis-server
// with a CA and a certificate for localhost made for the test. The Python
// suite holds the table of certificate cases; this one runs the TLS paths
// under the sanitizers: commands, a reconnect, a subscription, shutdown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ambrel/redis/broadcaster.h"
#include "ambrel/redis/rate_limit.h"
#include "testing/eventually.h"
#include "testing/redis_server.h"
#include "testing/scope_collector.h"

namespace ambrel::redis {
namespace {

class RedisTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char directory[] = "/tmp/ambrel-tls-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    directory_ = directory;
    if (!testing::make_tls_files(directory_)) GTEST_SKIP() << "no openssl command";
    server_ = std::make_unique<testing::RedisServer>("", directory_);
    if (!server_->running()) GTEST_SKIP() << "no redis-server with TLS";
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(directory_);
  }

  std::string directory_;
  std::unique_ptr<testing::RedisServer> server_;
};

TEST_F(RedisTlsTest, StoresWorkAndReconnectOverTls) {
  auto store = RedisRateLimitStore::from_url(server_->url_text()).value();
  const std::uint64_t window[] = {60};
  EXPECT_EQ(store->record_and_count("k", 1000, window).value(), std::vector<std::uint64_t>{1});
  server_->stop();
  EXPECT_FALSE(store->count("k", 1000, 60).has_value());
  ASSERT_TRUE(server_->start());
  const auto after = store->count("k", 1000, 60);
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ(*after, 0u);  // a fresh server: nothing persisted
}

TEST_F(RedisTlsTest, TheCertificateNamesTheHost) {
  // The certificate is for localhost, not for the address.
  std::string by_address = server_->url_text();
  by_address.replace(by_address.find("localhost"), 9, "127.0.0.1");
  const auto refused = RedisRateLimitStore::from_url(by_address);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "TLS certificate verification failed: IP address mismatch");
  EXPECT_TRUE(RedisRateLimitStore::from_url(by_address + "&ssl_check_hostname=false").has_value());
}

TEST_F(RedisTlsTest, ABroadcasterDeliversOverTlsAndStopsPromptly) {
  ambrel::testing::ScopeCollector collected;
  auto node = RedisInvalidationBroadcaster::from_url(server_->url_text(), "ambrel:tls").value();
  ListenerHandle listener = spawn_listener(*node, collected.handler());
  ASSERT_TRUE(ambrel::testing::eventually([&] {
    (void)node->publish(InvalidationScope{"over tls", "test", InvalidationTarget::for_principal("p")});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return collected.size() > 0;
  }));
  EXPECT_EQ(collected.reasons().front(), "over tls");
  const auto started = std::chrono::steady_clock::now();
  node.reset();  // the bridge is blocked in a TLS read: shutting the socket ends it
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace ambrel::redis
