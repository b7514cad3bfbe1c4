#include "ambrel/core/action_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ambrel {
namespace {

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

constexpr const char* kSession = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20";

GeoLocation point(std::optional<double> lat, std::optional<double> lon) {
  return GeoLocation{"FR", std::nullopt, std::nullopt, lat, lon};
}

TEST(GeoLocation, HaversineDistance) {
  struct Case {
    const char* name;
    GeoLocation from;
    GeoLocation to;
    std::optional<double> km;
  };
  const Case cases[] = {
      {"same point", point(48.85, 2.35), point(48.85, 2.35), 0.0},
      {"one degree of longitude on the equator", point(0, 0), point(0, 1), 111.19492664455873},
      {"London to Paris", point(51.5074, -0.1278), point(48.8566, 2.3522), 343.55606034104164},
      {"Sydney to New York", point(-33.8688, 151.2093), point(40.7128, -74.0060), 15988.755507039632},
      {"this side lacks latitude", point(std::nullopt, 2.0), point(1.0, 2.0), std::nullopt},
      {"this side lacks longitude", point(1.0, std::nullopt), point(1.0, 2.0), std::nullopt},
      {"other side lacks latitude", point(1.0, 2.0), point(std::nullopt, 2.0), std::nullopt},
      {"other side lacks longitude", point(1.0, 2.0), point(1.0, std::nullopt), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto km = c.from.distance_km(c.to);
    ASSERT_EQ(km.has_value(), c.km.has_value());
    if (c.km) {
      EXPECT_NEAR(*km, *c.km, 1e-9);
    }
  }
}

TEST(DeviceFingerprint, DescriptionTakesPartInEquality) {
  const DeviceFingerprint bare{"abc", std::nullopt};
  const DeviceFingerprint described{"abc", "laptop"};
  EXPECT_NE(bare, described);
  EXPECT_EQ(described, (DeviceFingerprint{"abc", "laptop"}));
  EXPECT_NE(described, (DeviceFingerprint{"abd", "laptop"}));
}

TEST(PrincipalKind, TextFormsAreExact) {
  for (const auto kind : {PrincipalKind::kUser, PrincipalKind::kAgent, PrincipalKind::kService,
                          PrincipalKind::kScheduler, PrincipalKind::kExternal}) {
    SCOPED_TRACE(to_string(kind));
    EXPECT_EQ(parse_principal_kind(to_string(kind)), kind);
  }
  EXPECT_EQ(to_string(PrincipalKind::kScheduler), "scheduler");
  EXPECT_EQ(parse_principal_kind("Agent"), std::nullopt);
  EXPECT_EQ(parse_principal_kind("agent "), std::nullopt);
  EXPECT_EQ(parse_principal_kind(""), std::nullopt);
}

ContextInput minimal_input() {
  ContextInput input;
  input.principal_id = "agent-7";
  input.principal_kind = "agent";
  input.action_name = "payments.send";
  return input;
}

TEST(BuildContext, HoldsWhatTheInputSays) {
  ContextInput input = minimal_input();
  input.roles = {"payer", "ops"};
  input.resource = "acct-1";
  input.params = {{"amount", json::Value(130.0)}, {"currency", json::Value("EUR")}};
  input.ip = "2001:db8::1";
  input.session_id = "{5F0C2C54-9A0E-4D5B-8D52-7F4B3C9A1E20}";
  input.origin_ip = "10.0.0.1";
  input.session_started_at = 1767225600;
  input.action_count = 3;
  input.device = DeviceFingerprint{"h", std::nullopt};
  const auto built = build_context(ContextInput(input));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const ActionContext& context = *built;
  EXPECT_EQ(context.principal_kind, PrincipalKind::kAgent);
  EXPECT_EQ(context.roles, (std::vector<std::string>{"payer", "ops"}));
  EXPECT_EQ(context.params.at("amount"), json::Value(130.0));
  EXPECT_EQ(context.params.at("currency"), json::Value("EUR"));
  EXPECT_EQ(context.ip, IpAddr::parse("2001:db8::1"));
  EXPECT_EQ(context.session.session_id, uuid(kSession));
  EXPECT_EQ(context.session.origin_ip, IpAddr::parse("10.0.0.1"));
  EXPECT_EQ(context.session.started_at.unix_seconds(), 1767225600);
  EXPECT_EQ(context.session.action_count, 3u);
  EXPECT_EQ(context.device, input.device);
  EXPECT_NE(context.evaluation_id, build_context(std::move(input))->evaluation_id);
}

TEST(BuildContext, RefusesWhatItCannotRead) {
  static constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    void (*change)(ContextInput&);
    std::string error;
  };
  const Case cases[] = {
      {"capitalised kind", [](ContextInput& in) { in.principal_kind = "Agent"; }, "unknown principal kind: Agent"},
      {"start beyond year 9999", [](ContextInput& in) { in.session_started_at = 10'000'000'000'000; },
       "session_started_at: 10000000000000 is not a valid unix timestamp"},
      {"NaN", [](ContextInput& in) { in.params = {{"amount", json::Value(std::nan(""))}}; },
       "parameter 'amount' must be a finite number, got nan"},
      {"+inf", [](ContextInput& in) { in.params = {{"amount", json::Value(inf)}}; },
       "parameter 'amount' must be a finite number, got inf"},
      {"-inf", [](ContextInput& in) { in.params = {{"amount", json::Value(-inf)}}; },
       "parameter 'amount' must be a finite number, got -inf"},
      {"null", [](ContextInput& in) { in.params = {{"n", json::Value()}}; },
       "parameter 'n' must be a number or a text, got null"},
      {"boolean", [](ContextInput& in) { in.params = {{"n", json::Value(true)}}; },
       "parameter 'n' must be a number or a text, got boolean"},
      {"forwarded-for list", [](ContextInput& in) { in.ip = "203.0.113.7, 10.0.0.1"; },
       "ip not an IP address: '203.0.113.7, 10.0.0.1'"},
      {"empty ip", [](ContextInput& in) { in.ip = ""; }, "ip not an IP address: ''"},
      {"session id", [](ContextInput& in) { in.session_id = "sess-42"; }, "session_id not a UUID: "},
      {"origin ip", [](ContextInput& in) { in.origin_ip = "localhost"; },
       "origin_ip not an IP address: 'localhost'"},
      // The first failure in the documented order is the one reported.
      {"kind before all", [](ContextInput& in) { in.principal_kind = "robot"; in.session_id = "x"; in.ip = "y"; },
       "unknown principal kind: robot"},
      {"parameter before ip", [](ContextInput& in) { in.ip = "y"; in.params = {{"a", json::Value(inf)}}; },
       "parameter 'a' must be a finite number, got inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextInput input = minimal_input();
    c.change(input);
    const auto built = build_context(std::move(input));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message.substr(0, c.error.size()), c.error);
  }
}

TEST(BuildContext, AbsentSessionFactsAreFresh) {
  const auto a = build_context(minimal_input());
  const auto b = build_context(minimal_input());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session.session_id, b->session.session_id);
  EXPECT_FALSE(a->ip || a->session.origin_ip);
  EXPECT_EQ(a->session.action_count, 0u);
  EXPECT_LE(std::abs(a->session.started_at.unix_seconds() - UtcTime::now().unix_seconds()), 1);
}

TEST(SetParam, RefusesNonFiniteNumbersAndKeepsTheContext) {
  ActionContext context = *build_context(minimal_input());
  ASSERT_TRUE(set_param(context, "amount", 5.0).has_value());
  const auto refused = set_param(context, "amount", std::nan(""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "parameter 'amount' must be a finite number, got nan");
  EXPECT_EQ(context.params.at("amount"), json::Value(5.0));
  set_param(context, "amount", std::string("inf"));
  EXPECT_EQ(context.params.at("amount"), json::Value("inf"));
}

}  // namespace
}  // namespace ambrel
