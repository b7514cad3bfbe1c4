#include "ambrel/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testing/test_data.h"


namespace ambrel::json {
namespace {

using Kind = Value::Kind;

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"3600", Value(std::uint64_t{3600})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"1.5", Value(1.5)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"-2.5E-3", Value(-0.0025)},
      // Integers beyond 64 bits fall back to the nearest float.
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->kind(), c.expected.kind());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(JsonParse, BuildsTreeInDocumentOrderWithPositions) {
  const auto parsed = parse("{\"b\": [1, -2, 3.5, \"x\", true, null],\n  \"a\": {\"k\": \"v\\n\"},\n\"\": {}}");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Value expected(Object{
      {"b", Value(Array{Value(std::uint64_t{1}), Value(std::int64_t{-2}), Value(3.5), Value("x"),
                        Value(true), Value(Null{})})},
      {"a", Value(Object{{"k", Value("v\n")}})},
      {"", Value(Object{})},
  });
  EXPECT_EQ(*parsed, expected);

  struct Case {
    const Value* value;
    std::uint32_t line;
    std::uint32_t column;
  };
  const Value& b = *parsed->find("b");
  const Value& a = *parsed->find("a");
  const Case cases[] = {
      {&*parsed, 1, 1},
      {&b, 1, 7},
      {&b.as_array()[0], 1, 8},
      {&b.as_array()[2], 1, 15},
      {&b.as_array()[3], 1, 20},
      {&b.as_array()[5], 1, 31},
      {&a, 2, 8},
      {a.find("k"), 2, 14},
      {parsed->find(""), 3, 5},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].value->pos.line, cases[i].line);
    EXPECT_EQ(cases[i].value->pos.column, cases[i].column);
  }
}

TEST(JsonParse, RejectsWithMessageNamingTheProblemAndPlace) {
  std::string many_members = "{\"k0\":0";
  for (int k = 1; k < 20; ++k) many_members += ",\"k" + std::to_string(k) + "\":0";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{\"a\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 10"},
      {"{\"x\": {\"a\": 1},\n \"y\": {\"a\": 1, \"b\": {}, \"a\": 3}}",
       "duplicate field `a` at line 2 column 25"},
      {"[1e400]", "number overflow parsing '1e400' at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "byte order mark is not allowed at line 1 column 1"},
      {std::string("{}\0x", 4), "unexpected NUL byte at line 1 column 3"},
      {std::string("[1,\n 2\0]", 8), "unexpected NUL byte at line 2 column 3"},
      // Many members: found by hashing rather than by a look along them.
      {many_members + ",\"k3\":0}",
       "duplicate field `k3` at line 1 column " + std::to_string(many_members.size() + 2)},
      {many_members + ",\"k19\":0}",
       "duplicate field `k19` at line 1 column " + std::to_string(many_members.size() + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The reader's own words for a syntax error differ between its releases:
// only our prefix and the place are fixed.
TEST(JsonParse, SyntaxErrorsNameThePlace) {
  struct Case {
    std::string text;
    std::string place;
  };
  const Case cases[] = {
      {"[1,]", "line 1 column 4"},
      {"{} x", "line 1 column 4"},
      {"", "line 1 column 1"},
      {"{", "line 1 column 2"},
      {"{\n  \"a\": [1,\n  2 3]}", "line 3 column 5"},
      {"[\"\xC3\xA9\xFF\"]", "line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    const std::string& error = parsed.error();
    EXPECT_TRUE(error.starts_with("syntax error: ")) << error;
    EXPECT_TRUE(error.ends_with(" at " + c.place)) << error;
    EXPECT_GT(error.size(), std::string("syntax error:  at ").size() + c.place.size()) << "no description: " << error;
  }
}

TEST(JsonParse, RejectsMalformedTextWithoutCrashing) {
  const std::string cases[] = {
      "\"\xFF\"",          // invalid UTF-8
      "\"\xC3\"",          // truncated sequence
      "\"\xED\xA0\x80\"",  // encoded surrogate
      "\"a\x01\"",         // raw control character
      "\"\\ud800\"",       // lone surrogate escape
      std::string("[0\0]", 4),
      "01",
      "[1] [2]",
      "{\"a\" 1}",
      "'a'",
      "[1 // c\n]",
      "nul",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find("line 1"), std::string::npos) << parsed.error();
    EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
    // The message quotes the bad bytes but must stay valid UTF-8 itself.
    const auto message_as_json = parse(write(Value(parsed.error())));
    EXPECT_TRUE(message_as_json.has_value()) << parsed.error();
  }
}

// The reader quotes the bytes it last read.
TEST(JsonParse, ErrorTextReplacesInvalidUtf8) {
  const auto parsed = parse("\"\xC3\xA9\xFF\"");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find("\xC3\xA9\xEF\xBF\xBD"), std::string::npos) << parsed.error();
  EXPECT_EQ(parsed.error().find('\xFF'), std::string::npos) << parsed.error();
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(JsonParse, NestingIsLimited) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::size_t max = kMaxDepth;
  const Case cases[] = {
      {"arrays at the limit", repeat("[", max) + repeat("]", max), ""},
      {"objects at the limit", repeat("{\"a\":", max - 1) + "{}" + repeat("}", max - 1), ""},
      {"arrays one deeper", repeat("[", max + 1) + repeat("]", max + 1),
       "nesting deeper than 128 levels at line 1 column 129"},
      {"100000 arrays", repeat("[", 100000), "nesting deeper than 128 levels at line 1 column 129"},
      {"100000 objects", repeat("{\"a\":", 100000),
       "nesting deeper than 128 levels at line 1 column 641"},
      {"mixed", "{\"a\":\n" + repeat("[", 200), "nesting deeper than 128 levels at line 2 column 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// The JSON test suite: y_ files must parse, n_ files must not, i_ files may go
// either way; none may crash. Duplicate keys are valid RFC 8259 syntax but
// our records must not be ambiguous, so those y_ files are rejected.
TEST(JsonParse, ConformanceSuite) {
  const auto suite = ambrel::testing::json_conformance_suite();
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = ambrel::testing::file_text(entry.path());
    SCOPED_TRACE(name);
    const auto parsed = parse(text);
    if (name.starts_with("y_object_duplicated_key")) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_TRUE(parsed.error().starts_with("duplicate field `a`")) << parsed.error();
    } else if (name.starts_with("y_")) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed.has_value());
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

TEST(JsonWrite, CompactTextInStoredOrder) {
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {Value(Null{}), "null"},
      {Value(true), "true"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(1.0), "1.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e300), "1e+300"},
      {Value(1e21), "1e+21"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f é"), "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f é\""},
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
      {Value(Object{{"z", Value(std::int64_t{-1})}, {"a", Value(Array{Value(1.5), Value("x")})}}),
       "{\"z\":-1,\"a\":[1.5,\"x\"]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write(c.value), c.text);
  }
}

TEST(JsonWrite, ReadsBackToTheSameValue) {
  const double floats[] = {0.1,     1e300, -0.0, 1.0, 5e-324, std::numeric_limits<double>::max(),
                           -123.456, 2.0e-7, 1e16, 123456789012345680.0};
  for (const double d : floats) {
    SCOPED_TRACE(d);
    const auto back = parse(write(Value(d)));
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->kind(), Kind::kFloat);
    EXPECT_EQ(back->as_float(), d);
    EXPECT_EQ(std::signbit(back->as_float()), std::signbit(d));
  }

  std::string every_control;
  for (char c = 1; c < 0x20; ++c) every_control.push_back(c);
  const Value tree(Object{
      {"controls", Value(every_control)},
      {"non-ascii", Value("Zürich 東京 \xF0\x9F\x98\x80")},
      {"nul", Value(std::string("a\0b", 3))},
      {"numbers", Value(Array{Value(std::uint64_t{7}), Value(std::int64_t{-7}), Value(7.0)})},
  });
  const auto back = parse(write(tree));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, tree);
}

TEST(JsonValue, DescribeAndKindNames) {
  struct Case {
    Value value;
    std::string kind;
    std::string description;
  };
  const Case cases[] = {
      {Value(Null{}), "null", "null"},
      {Value(true), "boolean", "boolean `true`"},
      {Value(std::uint64_t{3600}), "integer", "integer `3600`"},
      {Value(std::int64_t{-5}), "integer", "integer `-5`"},
      {Value(1.5), "floating point", "floating point `1.5`"},
      {Value(2.0), "floating point", "floating point `2.0`"},
      {Value("abc"), "string", "string \"abc\""},
      {Value("a\"b"), "string", "string \"a\\\"b\""},
      {Value(Array{Value(1.0)}), "sequence", "sequence"},
      {Value(Object{}), "map", "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(kind_name(c.value.kind()), c.kind);
    EXPECT_EQ(describe(c.value), c.description);
  }
}

TEST(JsonValue, FindAndNumberAsDouble) {
  const Value object(Object{{"a", Value(std::uint64_t{1})}, {"b", Value(std::int64_t{-2})}});
  ASSERT_NE(object.find("b"), nullptr);
  EXPECT_EQ(object.find("b")->number_as_double(), -2.0);
  EXPECT_EQ(object.find("a")->number_as_double(), 1.0);
  EXPECT_EQ(object.find("c"), nullptr);
  EXPECT_EQ(Value(Array{Value("a")}).find("a"), nullptr);
  EXPECT_EQ(Value(0.25).number_as_double(), 0.25);
}

}  // namespace
}  // namespace ambrel::json
