#include "ambrel/core/verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ambrel {
namespace {

UtcTime at(std::string_view rfc3339) { return *UtcTime::parse_rfc3339(rfc3339); }
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

TEST(PermitToken, LivesThirtySeconds) {
  const Uuid evaluation = Uuid::new_v4();
  const PermitToken token = PermitToken::make(evaluation, "files.read", at("2024-05-01T12:00:00.250Z"));
  EXPECT_EQ(token.issued_at.to_rfc3339(), "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(token.expires_at.to_rfc3339(), "2024-05-01T12:00:30.250Z");
  EXPECT_EQ(token.evaluation_id, evaluation);
  EXPECT_EQ(token.action_name, "files.read");
  EXPECT_FALSE(token.signature.has_value());
  EXPECT_EQ(token.token_id.bytes()[6] >> 4, 4);  // version 4
  EXPECT_NE(token.token_id, PermitToken::make(evaluation, "files.read").token_id);
}

TEST(PermitToken, CanonicalBytesLayout) {
  PermitToken token;
  token.token_id = uuid("00112233-4455-6677-8899-aabbccddeeff");
  token.evaluation_id = uuid("f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f");
  token.issued_at = *UtcTime::from_unix(0x0102030405, 999'999'999);  // sub-seconds dropped
  token.expires_at = *UtcTime::from_unix(-2, 500'000'000);           // before the epoch: floor
  token.action_name = "db.wr\xC3\xAFte";
  token.signature = std::vector<std::uint8_t>{1, 2, 3};  // not covered

  const std::vector<std::uint8_t> expected = {
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
      0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f,
      0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00,  //
      0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  //
      'd',  'b',  '.',  'w',  'r',  0xc3, 0xaf, 't',  'e'};
  EXPECT_EQ(token.canonical_bytes(), expected);
}

TEST(Verdict, TextForms) {
  const Uuid session = uuid("5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20");
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {Refuse{"policy", "denied by policy 'block-exports'", RefuseCode::kPolicyDenied}.to_string(),
       "[POLICY_DENIED] policy: denied by policy 'block-exports'"},
      {Refuse{"policy", "no policy permits 'files.delete' for principal 'agent-7'",
              RefuseCode::kNoPolicyMatch}
           .to_string(),
       "[NO_POLICY_MATCH] policy: no policy permits 'files.delete' for principal 'agent-7'"},
      {InvalidationTarget::for_session(session).to_string(),
       "Session(5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20)"},
      {InvalidationTarget::for_principal("agent-7").to_string(), "Principal(\"agent-7\")"},
      {InvalidationTarget::for_role("").to_string(), "Role(\"\")"},
      {InvalidationTarget::for_role("a\"b\\c\nd\te\rf\x01g\x7f").to_string(),
       "Role(\"a\\\"b\\\\c\\nd\\te\\rf\\u0001g\\u007f\")"},
      {InvalidationTarget::for_principal("Zürich").to_string(), "Principal(\"Zürich\")"},
      {InvalidationScope{"device fingerprint changed mid-session", "drift",
                         InvalidationTarget::for_session(session)}
           .to_string(),
       "invalidate Session(5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20) by drift: device fingerprint "
       "changed mid-session"},
      {InvalidationScope{"too many", "invariants", InvalidationTarget::for_role("ops")}.to_string(),
       "invalidate Role(\"ops\") by invariants: too many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(Verdict, RefuseCodeNames) {
  const std::pair<RefuseCode, const char*> cases[] = {
      {RefuseCode::kIdentityFailed, "IDENTITY_FAILED"},
      {RefuseCode::kPolicyDenied, "POLICY_DENIED"},
      {RefuseCode::kNoPolicyMatch, "NO_POLICY_MATCH"},
      {RefuseCode::kRateLimitExceeded, "RATE_LIMIT_EXCEEDED"},
      {RefuseCode::kSessionInvalid, "SESSION_INVALID"},
      {RefuseCode::kInvariantViolation, "INVARIANT_VIOLATION"},
      {RefuseCode::kDriftDetected, "DRIFT_DETECTED"},
      {RefuseCode::kPermitExpired, "PERMIT_EXPIRED"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(to_string(code), name);
}

constexpr const char* kSession = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20";

TEST(InvalidationTarget, ParsedFromKindAndIdTexts) {
  const auto session = InvalidationTarget::parse("session", kSession);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(*session, InvalidationTarget::for_session(uuid(kSession)));
  EXPECT_EQ(session->kind_name(), "session");
  EXPECT_EQ(session->id_text(), kSession);
  const auto role = InvalidationTarget::parse("role", "ops");
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(*role, InvalidationTarget::for_role("ops"));
  EXPECT_EQ(role->kind_name(), "role");
  EXPECT_EQ(InvalidationTarget::parse("principal", "agent-7")->id_text(), "agent-7");

  EXPECT_EQ(InvalidationTarget::parse("Session", kSession).error().message,
            "target_kind must be 'session'|'principal'|'role', got 'Session'");
  EXPECT_EQ(InvalidationTarget::parse("session", "agent-7").error().message.rfind("target_id not a UUID: ", 0), 0u);
}

SessionState full_session() {
  SessionState state;
  state.session_id = uuid("5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20");
  state.started_at = at("2024-05-01T12:00:00.123456Z");
  state.action_count = 18446744073709551615u;
  state.action_history = {"files.read", "files.\"write\""};
  state.invalidated = true;
  state.origin_ip = IpAddr::parse("2001:db8::8a2e:370:7334");
  state.origin_device = DeviceFingerprint{"h1", "Pixel 8"};
  state.origin_geo = GeoLocation{"CH", "ZH", "Zürich", 47.3769, 8.5417};
  return state;
}

TEST(SessionStateJson, WritesCompactKeysInOrder) {
  EXPECT_EQ(session_state_to_json_text(full_session()),
            "{\"session_id\":\"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20\","
            "\"started_at\":\"2024-05-01T12:00:00.123456Z\",\"action_count\":18446744073709551615,"
            "\"action_history\":[\"files.read\",\"files.\\\"write\\\"\"],\"invalidated\":true,"
            "\"origin_ip\":\"2001:db8::8a2e:370:7334\","
            "\"origin_device\":{\"hash\":\"h1\",\"description\":\"Pixel 8\"},"
            "\"origin_geo\":{\"country_code\":\"CH\",\"region\":\"ZH\",\"city\":\"Zürich\","
            "\"latitude\":47.3769,\"longitude\":8.5417}}");

  SessionState bare;
  bare.session_id = uuid("5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20");
  bare.started_at = at("2024-05-01T12:00:00Z");
  EXPECT_EQ(session_state_to_json_text(bare),
            "{\"session_id\":\"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20\","
            "\"started_at\":\"2024-05-01T12:00:00Z\",\"action_count\":0,\"action_history\":[],"
            "\"invalidated\":false,\"origin_ip\":null,\"origin_device\":null,\"origin_geo\":null}");
}

TEST(SessionStateJson, RoundTrips) {
  SessionState ipv4 = full_session();
  ipv4.origin_ip = IpAddr::parse("192.0.2.1");
  ipv4.started_at = at("1969-12-31T23:59:59.000000001Z");
  ipv4.origin_device = DeviceFingerprint{"h2", std::nullopt};
  ipv4.origin_geo = GeoLocation{"US", std::nullopt, std::nullopt, 0.1, -0.0};
  const SessionState states[] = {full_session(), ipv4, SessionState::make_new()};
  for (const SessionState& state : states) {
    const std::string text = session_state_to_json_text(state);
    SCOPED_TRACE(text);
    const auto back = session_state_from_json_text(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, state);
  }
}

constexpr std::string_view kRequired =
    R"("session_id":"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20","started_at":"2024-05-01T12:00:00Z","action_count":3)";

std::string session_with(std::string_view extra) {
  std::string text = "{" + std::string(kRequired);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

TEST(SessionStateJson, ReaderDefaultsAndTolerance) {
  struct Case {
    std::string text;
    SessionState expected;
  };
  SessionState minimal;
  minimal.session_id = uuid("5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20");
  minimal.started_at = at("2024-05-01T12:00:00Z");
  minimal.action_count = 3;
  SessionState with_geo = minimal;
  with_geo.origin_geo = GeoLocation{"DE", std::nullopt, std::nullopt, 52.0, std::nullopt};
  with_geo.origin_device = DeviceFingerprint{"h", std::nullopt};
  const Case cases[] = {
      {session_with(""), minimal},
      {session_with(R"("unrelated":{"x":[1,2]})"), minimal},
      {session_with(R"("action_history":null,"invalidated":null,"origin_ip":null,"origin_device":null,"origin_geo":null)"),
       minimal},
      {session_with(R"("origin_geo":{"country_code":"DE","latitude":52,"extra":1},"origin_device":{"hash":"h"})"),
       with_geo},
      {R"({"action_count":3,"started_at":"2024-05-01T14:00:00+02:00","session_id":"5F0C2C549A0E4D5B8D527F4B3C9A1E20"})",
       minimal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto state = session_state_from_json_text(c.text);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(*state, c.expected);
  }
}

TEST(SessionStateJson, ReaderErrorsNameTheKey) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"session_id":"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20","started_at":"2024-05-01T12:00:00Z"})",
       "missing field `action_count`"},
      {R"({"action_count":1,"started_at":"2024-05-01T12:00:00Z"})", "missing field `session_id`"},
      {session_with(R"("action_count":4)"), "duplicate field `action_count` at line 1 column 107"},
      {R"({"session_id":"5f0c2c54","started_at":"2024-05-01T12:00:00Z","action_count":1})",
       "field `session_id`: invalid UUID: invalid length: expected 32 hex digits or 36 "
       "characters, found 8"},
      {R"({"session_id":7,"started_at":"2024-05-01T12:00:00Z","action_count":1})",
       "field `session_id`: invalid type: integer `7`, expected a string"},
      {R"({"session_id":"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20","started_at":"yesterday","action_count":1})",
       "field `started_at`: invalid RFC 3339 time (date): yesterday"},
      {R"({"session_id":"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20","started_at":"2024-05-01T12:00:00Z","action_count":-1})",
       "field `action_count`: invalid type: integer `-1`, expected a non-negative integer"},
      {R"({"session_id":"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20","started_at":"2024-05-01T12:00:00Z","action_count":1.0})",
       "field `action_count`: invalid type: floating point `1.0`, expected a non-negative integer"},
      {R"({"session_id":"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20","started_at":"2024-05-01T12:00:00Z","action_count":"1"})",
       "field `action_count`: invalid type: string \"1\", expected a non-negative integer"},
      {session_with(R"("action_history":["a",1])"),
       "field `action_history`: element 1: invalid type: integer `1`, expected a string"},
      {session_with(R"("action_history":"a")"),
       "field `action_history`: invalid type: string \"a\", expected a sequence of strings"},
      {session_with(R"("invalidated":"no")"),
       "field `invalidated`: invalid type: string \"no\", expected a boolean"},
      {session_with(R"("origin_ip":"10.0.0.256")"),
       "field `origin_ip`: invalid IP address string \"10.0.0.256\""},
      {session_with(R"("origin_device":{"description":"x"})"),
       "field `origin_device`: missing field `hash`"},
      {session_with(R"("origin_device":"h")"),
       "field `origin_device`: invalid type: string \"h\", expected struct DeviceFingerprint"},
      {session_with(R"("origin_geo":{"country_code":"DE","latitude":"52"})"),
       "field `origin_geo`: field `latitude`: invalid type: string \"52\", expected a number"},
      {session_with(R"("origin_geo":{"city":"Bonn"})"), "field `origin_geo`: missing field `country_code`"},
      {"[]", "invalid type: sequence, expected struct SessionState"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto state = session_state_from_json_text(c.text);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), c.error);
  }
  // A syntax error: the JSON reader's own words, which vary by its version.
  const auto truncated = session_state_from_json_text("{");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(truncated.error().starts_with("syntax error: ")) << truncated.error();
  EXPECT_TRUE(truncated.error().ends_with(" at line 1 column 2")) << truncated.error();
}

TEST(InvalidationScopeJson, WritesAndReadsEachTarget) {
  struct Case {
    InvalidationScope scope;
    std::string text;
  };
  const Case cases[] = {
      {{"device changed", "drift",
        InvalidationTarget::for_session(uuid("5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20"))},
       R"({"target":{"session":"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20"},"reason":"device changed","evaluator":"drift"})"},
      {{"too many", "invariants", InvalidationTarget::for_principal("agent-\"7\"")},
       R"({"target":{"principal":"agent-\"7\""},"reason":"too many","evaluator":"invariants"})"},
      {{"", "policy", InvalidationTarget::for_role("ops")},
       R"({"target":{"role":"ops"},"reason":"","evaluator":"policy"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(invalidation_scope_to_json_text(c.scope), c.text);
    const auto back = invalidation_scope_from_json_text(c.text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.scope);
  }

  const auto reordered = invalidation_scope_from_json_text(
      R"({"evaluator":"drift","other":null,"reason":"r","target":{"role":"ops"}})");
  ASSERT_TRUE(reordered.has_value()) << reordered.error();
  EXPECT_EQ(*reordered, (InvalidationScope{"r", "drift", InvalidationTarget::for_role("ops")}));
}

TEST(InvalidationScopeJson, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"target":{"role":"ops","principal":"p"},"reason":"r","evaluator":"e"})",
       "field `target`: expected exactly one of the keys `session`, `principal`, `role`, found 2 keys"},
      {R"({"target":{},"reason":"r","evaluator":"e"})",
       "field `target`: expected exactly one of the keys `session`, `principal`, `role`, found 0 keys"},
      {R"({"target":{"group":"ops"},"reason":"r","evaluator":"e"})",
       "field `target`: unknown variant `group`, expected one of `session`, `principal`, `role`"},
      {R"({"target":{"Role":"ops"},"reason":"r","evaluator":"e"})",
       "field `target`: unknown variant `Role`, expected one of `session`, `principal`, `role`"},
      {R"({"target":"ops","reason":"r","evaluator":"e"})",
       "field `target`: invalid type: string \"ops\", expected a map with one of the keys "
       "`session`, `principal`, `role`"},
      {R"({"target":{"session":"nope"},"reason":"r","evaluator":"e"})",
       "field `target`: invalid UUID: invalid length: expected 32 hex digits or 36 characters, "
       "found 4"},
      {R"({"target":{"principal":null},"reason":"r","evaluator":"e"})",
       "field `target`: invalid type: null, expected a string"},
      {R"({"reason":"r","evaluator":"e"})", "missing field `target`"},
      {R"({"target":{"role":"ops"},"evaluator":"e"})", "missing field `reason`"},
      {R"({"target":{"role":"ops"},"reason":"r"})", "missing field `evaluator`"},
      {R"({"target":{"role":"ops"},"reason":"r","evaluator":false})",
       "field `evaluator`: invalid type: boolean `false`, expected a string"},
      {R"({"target":{"role":"a","role":"b"},"reason":"r","evaluator":"e"})",
       "duplicate field `role` at line 1 column 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto scope = invalidation_scope_from_json_text(c.text);
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error(), c.error);
  }
}

TEST(RecordJson, GeoAndDeviceForms) {
  const GeoLocation geo{"JP", std::nullopt, "Tokyo", 35.0, std::nullopt};
  EXPECT_EQ(json::write(to_json(geo)),
            R"({"country_code":"JP","region":null,"city":"Tokyo","latitude":35.0,"longitude":null})");
  EXPECT_EQ(geo_location_from_json(to_json(geo)), geo);
  EXPECT_EQ(json::write(to_json(DeviceFingerprint{"abc", std::nullopt})),
            R"({"hash":"abc","description":null})");

  const auto device = device_fingerprint_from_json(json::Value(json::Object{{"hash", json::Value("")}}));
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_EQ(*device, (DeviceFingerprint{"", std::nullopt}));
  EXPECT_EQ(geo_location_from_json(json::Value(json::Object{})).error(), "missing field `country_code`");
}

}  // namespace
}  // namespace ambrel
