#include "record_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/core/json.h"
#include "compact_bytes.h"
#include "testing/allocation_watch.h"
#include "testing/test_data.h"
#include "testing/record_oracle.h"

namespace ambrel::pq {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A small deterministic generator for the random texts below.
class Xorshift {
 public:
  explicit Xorshift(std::uint64_t seed) : state_(seed) {}
  std::uint64_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

void expect_same_as_general_reader(const std::string& text) {
  EXPECT_EQ(testing::record_reading_differs(text), "") << text;
}

// A record of three members, one of them optional, as the pq records are read.
struct Sample {
  std::string id;
  Bytes key;
  std::optional<UtcTime> at;
};

constexpr std::string_view kSampleFields[] = {"id", "key", "at"};

Result<Sample, std::string> read_sample(std::string_view text, bool secret = false) {
  RecordReader reader(text, secret);
  Sample sample;
  AMBREL_ASSIGN_OR_RETURN(const std::uint32_t seen,
                          reader.read_object("Sample", kSampleFields, [&](std::size_t field) -> Result<void, std::string> {
                            switch (field) {
                              case 0: return into(sample.id, reader.read_string());
                              case 1: return into(sample.key, reader.read_bytes());
                              default:
                                if (reader.read_null()) return {};
                                return into(sample.at, reader.read_time());
                            }
                          }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, 0b011, kSampleFields));
  AMBREL_RETURN_IF_ERROR(reader.finish());
  return sample;
}

TEST(RecordReader, ReadsARecordInAnyOrderSkippingUnknownMembers) {
  const auto sample = read_sample(
      "{\"x\": {\"deep\": [1, \"two\", {\"3\": null}], \"k\\u0065y\": 1.5e3},\n"
      " \"at\": \"2025-01-02T04:04:05+01:00\", \"key\": [ 0 , 7,255 ], \"i\\u0064\": \"caf\\u00e9 \\ud83d\\ude00\"}");
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_EQ(sample->id, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(sample->key, (Bytes{0, 7, 255}));
  EXPECT_EQ(sample->at, UtcTime::from_unix(1735787045));

  const auto without_optional = read_sample(R"({"id":"a","key":[],"at":null})");
  ASSERT_TRUE(without_optional.has_value()) << without_optional.error();
  EXPECT_FALSE(without_optional->at.has_value());
  EXPECT_TRUE(without_optional->key.empty());
}

TEST(RecordReader, ErrorsNameTheProblemAndItsPlace) {
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {R"({"key":[]})", "missing field `id`"},
      {"{\"id\":\"a\",\n \"id\":\"b\",\"key\":[]}", "duplicate field `id` at line 2 column 2"},
      {R"({"id":"a","x":1,"x":2,"key":[]})", "duplicate field `x` at line 1 column 17"},
      {R"({"id":"a","\u0069d":"b","key":[]})", "duplicate field `id` at line 1 column 11"},
      {R"({"id":7,"key":[]})", "field `id`: invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"a","key":"AQID"})", "field `key`: invalid type: string \"AQID\", expected a sequence at line 1 column 17"},
      {R"({"id":"a","key":[1,256]})", "field `key`: invalid value: integer `256`, expected u8 at line 1 column 20"},
      {R"({"id":"a","key":[-1]})", "field `key`: invalid value: integer `-1`, expected u8 at line 1 column 18"},
      {R"({"id":"a","key":[1.0]})", "field `key`: invalid type: floating point `1.0`, expected u8 at line 1 column 18"},
      {R"({"id":"a","key":[[1]]})", "field `key`: invalid type: sequence, expected u8 at line 1 column 18"},
      {R"({"id":"a","key":null})", "field `key`: invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"id":"a","key":[1,]})", "field `key`: expected a value at line 1 column 20"},
      {R"({"id":"a","key":[1 2]})", "field `key`: expected ',' or ']' at line 1 column 20"},
      {R"({"id":"a","key":[],"at":"noon"})", "field `at`: "},
      {"[]", "invalid type: sequence, expected struct Sample at line 1 column 1"},
      {R"({"id":"a","key":[]} x)", "trailing characters after the value at line 1 column 21"},
      {R"({"id":"a" "key":[]})", "expected ',' or '}' at line 1 column 11"},
      {R"({"id":"a\q","key":[]})", "field `id`: invalid escape in a string at line 1 column 9"},
      {"{\"id\":\"a\x01\",\"key\":[]}", "field `id`: control character in a string at line 1 column 9"},
      {"{\"id\":\"\xC0\xAF\",\"key\":[]}", "field `id`: ill-formed UTF-8 in a string at line 1 column 8"},
      {R"({"id":"\ud800","key":[]})", "field `id`: unpaired surrogate in a string at line 1 column 8"},
      {R"({"id":"a","key":[],"x":01})", "expected ',' or '}' at line 1 column 25"},
      {R"({"id":"a","key":[],"x":1e999})", "number out of range at line 1 column 24"},
      {R"({"id":"a","key":[],"x":tru})", "expected a value at line 1 column 24"},
      {"{\"id\":\"a\",\"key\":[]", "expected ',' or '}' at line 1 column 19"},
      {"", "unexpected end of text at line 1 column 1"},
      {"{\"x\":" + repeat("[", 128) + repeat("]", 128) + ",\"id\":\"a\",\"key\":[]}",
       "nesting deeper than 128 levels at line 1 column 133"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto sample = read_sample(c.text);
    ASSERT_FALSE(sample.has_value());
    EXPECT_TRUE(sample.error().starts_with(c.error)) << sample.error();
    if (c.error.ends_with(": ")) continue;
    EXPECT_EQ(sample.error(), c.error);
  }
}

// A text that holds key material may be malformed anywhere; its errors say
// what kind of value was met, never what it was.
TEST(RecordReader, SecretTextsAreNeverQuoted) {
  const std::string cases[] = {
      R"({"id":7,"key":[]})",      R"({"id":"a","key":"AQID"})", R"({"id":"a","key":[1,256]})",
      R"({"id":"a","key":[1.5]})", R"({"id":"a","key":[200]x})", R"({"id":"a","key":[17,"42"]})",
      R"({"id":true,"key":[]})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto sample = read_sample(text, /*secret=*/true);
    ASSERT_FALSE(sample.has_value());
    for (const std::string_view content : {"7", "AQID", "256", "1.5", "200", "42", "true"}) {
      EXPECT_EQ(sample.error().find(std::string("`") + std::string(content)), std::string::npos) << sample.error();
      EXPECT_EQ(sample.error().find(std::string("\"") + std::string(content)), std::string::npos) << sample.error();
    }
  }
}

TEST(RecordReader, AgreesWithTheGeneralReader) {
  const std::size_t max = json::kMaxDepth;
  const std::string cases[] = {
      "[0,255]", "[ 1 ]", "[\n  1 ,\n\t2\r\n]\n", "[1,22,255]", "{\"a\":[1,2],\n\"b\":[3]}\n  ", "[]", "[-0]",
      "[256]", "[1,-1]", "[1.0]", "[1e2]", "[01]", "[00]", "[1000]", "[1,]", "[,1]", "[1 2]", "[1,,2]",
      "1[2]", "[1].5", "-[1]", "[1]x", "[1] [2]", "{\"a\" [1]}", "{[1]:2}", "{\"a\":1,[1]:2}", "[[1]2]",
      "\"\\\"[1]\"", "[\"\\\\\",[1]]", "\"unterminated [1,2]", "[1,2", "[1,2]]", "[[1,2]", "[1,2}",
      "{\"a\":[1,2]", "{\"a\":[1],\"a\":[2]}", "[1,2]\n\n{", "[\"\xFF\",[1]]", "\xEF\xBB\xBF[1]",
      "{\"\\u0061\":[1],\"a\":[2]}", "{\"a\":1,\"b\":{\"a\":[2],\"a\":3}}", "{\"\":1,\"\":[2]}", "[\"x\",\"\",\"y\\n\"]",
      "{\"a\":\"x\"}", "{\"a\": \"x\" ,\n\"b\":\"\"}", "{\"a\":\"x\".5}", "{\"a\":\"x\"e1}", "{\"a\":\"x\"1}",
      "{\"a\":\"x\"}}", "{\"a\":\"x\":\"y\"}", "[\"a\":\"x\"]", "{\"a\":\"x}", "{\"a\":\"\\u0041\\\"\"}",
      "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"x\ty\"}", "{\"a\":\"x\x7F\"}", "{\"a\":[\"x\"],\"b\":{\"c\":\"[1]\"}}",
      "1e999", "-1e999", "1e-999", "123456789012345678901234567890", "[1E+2,-0.0e-0]", "\"\\ud83d\\ude00\"",
      "\"\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\u00\"", "tru", "nul", "true false",
      std::string("{\"a\":[1,2],\n\"b\":\"x\0\"}", 19), std::string("[[1,2]\0]", 8),
      std::string("[[1,2\0]]", 8), std::string("[[1,2]]\0", 8), std::string("[[1,2],[3\0,4]]", 14),
      repeat("[", max) + repeat("]", max),
      repeat("[", max - 1) + "[1]" + repeat("]", max - 1),
      repeat("[", max) + "[1]" + repeat("]", max),
      "{\"x\":\n" + repeat("[", max) + "1" + repeat("]", max) + "}",
  };
  for (const std::string& text : cases) expect_same_as_general_reader(text);
}

// Short texts over the characters that matter, as a generator would make
// them: the two readers must never disagree.
TEST(RecordReader, AgreesOnRandomTexts) {
  const std::string_view alphabet = "[[[]]],,,:{}\"\"01122559 -.e\n\\au";
  Xorshift next(0x9E3779B97F4A7C15u);
  for (int round = 0; round < 100000; ++round) {
    std::string text;
    const std::size_t length = 1 + next() % 14;
    for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[next() % alphabet.size()]);
    expect_same_as_general_reader(text);
    if (HasFailure()) return;
  }
}

// ----------------------------------------------------- memory and secrets

// 9 MB of empty objects once took gigabytes when a tree was built before the
// record was checked. Skipped whole, or refused where a record is expected,
// the text now costs about nothing beyond itself.
TEST(RecordReader, MemoryStaysWithinASmallMultipleOfTheText) {
  std::string text = "[" + repeat("{},", 3'000'000);
  text.back() = ']';
  {
    ambrel::testing::AllocationWatch watch;
    RecordReader reader(text);
    ASSERT_TRUE(reader.skip_value().has_value());
    EXPECT_LT(watch.peak(), 4096);
  }
  {
    ambrel::testing::AllocationWatch watch;
    EXPECT_FALSE(read_sample(text).has_value());
    EXPECT_LT(watch.peak(), 4096);
  }
  // A long byte array: its buffer is sized once from its own text.
  std::string array = "{\"id\":\"a\",\"key\":[" + repeat("255,", 2'000'000);
  array.back() = ']';
  array += "}";
  {
    ambrel::testing::AllocationWatch watch;
    const auto sample = read_sample(array);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->key.size(), 2'000'000u);
    EXPECT_LT(watch.peak(), static_cast<std::int64_t>(array.size()));
  }
}

// The general reader keeps a bound too (a value takes at least two
// characters and about fifty bytes of tree).
TEST(RecordReader, TheGeneralReadersTreeIsBoundedByTheText) {
  std::string text = "[" + repeat("{},", 3'000'000);
  text.back() = ']';
  ambrel::testing::AllocationWatch watch;
  ASSERT_TRUE(json::parse(text).has_value());
  const auto peak = static_cast<double>(watch.peak());
  const auto size = static_cast<double>(text.size());
  std::printf("general reader: %.1f MB peak for %.1f MB of [{},...] (%.0f times)\n", peak / 1e6, size / 1e6,
              peak / size);
  EXPECT_LT(watch.peak(), 64 * static_cast<std::int64_t>(text.size()));
}

// A secret array read into SecretBytes leaves no copy of itself in freed
// memory, whether the record then reads or fails.
TEST(RecordReader, SecretBytesLeaveNoCopyBehind) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i * 3);
  std::string array = "[";
  for (const std::uint8_t byte : seed) array += std::to_string(byte) + ",";
  array.back() = ']';
  for (const std::string& tail : {std::string("}"), std::string(",x"), std::string("}  junk"), std::string(",\"s\":[1,]}")}) {
    SCOPED_TRACE(tail);
    const std::string text = "{\"s\":" + array + tail;
    ambrel::testing::AllocationWatch watch(seed);
    {
      RecordReader reader(text, /*secret=*/true);
      SecretBytes kept;
      constexpr std::string_view kFields[] = {"s"};
      auto read = reader.read_object("Secret", kFields, [&](std::size_t) { return into(kept, reader.read_secret()); });
      if (read) (void)reader.finish();
    }
    EXPECT_EQ(watch.unwiped_frees(), 0);
  }
}

// ---------------------------------------------------------- block reader

// Long compact arrays are read a block at a time, in a way that depends on
// the CPU; each test below runs once per way this CPU has (the last being
// the one normally used).
class RecordReaderBlocks : public ::testing::TestWithParam<detail::Scanner> {
 protected:
  void SetUp() override { detail::use_scanner(GetParam()); }
  void TearDown() override { detail::use_scanner(detail::supported_scanners().back()); }
};

std::string scanner_name(const ::testing::TestParamInfo<detail::Scanner>& info) {
  switch (info.param) {
    case detail::Scanner::kNone: return "Portable";
    case detail::Scanner::kAvx2: return "Avx2";
    case detail::Scanner::kAvx512: return "Avx512";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EachScanner, RecordReaderBlocks, ::testing::ValuesIn(detail::supported_scanners()),
                         scanner_name);

// The block reader takes a well-formed compact array whole but for its last
// block or so, leaving the reader just after a comma.
TEST_P(RecordReaderBlocks, ReadsAWellFormedArrayInBlocks) {
  std::vector<std::uint8_t> expected;
  std::string text = "[";
  for (unsigned n = 0; n < 1000; ++n) {
    expected.push_back(static_cast<std::uint8_t>((n * 167 + 13) % 256));
    text += std::to_string(expected.back()) + ",";
  }
  text.back() = ']';
  std::vector<std::uint8_t> bytes(text.size() / 2 + detail::kBlockSlack);
  std::size_t count = 0;
  const std::size_t stop = detail::read_compact_bytes(text, 1, bytes, count);
  if (GetParam() == detail::Scanner::kNone) {
    EXPECT_EQ(stop, 1u);
    EXPECT_EQ(count, 0u);
    return;
  }
  EXPECT_GT(stop, text.size() - 70);
  EXPECT_EQ(text[stop - 1], ',');
  bytes.resize(count);
  expected.resize(count);
  EXPECT_EQ(bytes, expected);
}

// Records with long byte arrays, compact or spaced, then slightly damaged.
TEST_P(RecordReaderBlocks, AgreeOnDamagedRecords) {
  const std::string_view damage = "[]{},:\" 0123456789-.e\n";
  Xorshift next(0x2545F4914F6CDD1Du);
  const auto byte_array = [&](bool spaced) {
    std::string out = "[";
    const std::size_t count = next() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out += spaced && next() % 3 == 0 ? " ,\n " : ",";
      // Mostly bytes, now and then a value just out of range.
      out += std::to_string(next() % 10 == 0 ? 250 + next() % 10 : next() % 256);
    }
    return out + "]";
  };
  for (int round = 0; round < 20000; ++round) {
    const bool spaced = next() % 4 == 0;
    std::string text = "{\"sig\":" + byte_array(spaced) + ",\"n\":[" + byte_array(spaced) + "," +
                       byte_array(spaced) + "],\"id\":\"k\"}";
    for (std::uint64_t edits = next() % 3; edits > 0; --edits) {
      const std::size_t at = next() % text.size();
      const char c = damage[next() % damage.size()];
      switch (next() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    expect_same_as_general_reader(text);
    if (HasFailure()) return;
  }
}

// One edit at every offset of a long array puts each kind of fault at each
// place in a block.
TEST_P(RecordReaderBlocks, AgreeOnEveryOneCharacterEditOfACompactArray) {
  std::string array = "[";
  for (unsigned value = 0; value < 256; ++value) array += std::to_string((value * 167) % 256) + ",";
  array.back() = ']';
  const std::string base = "{\"sig\":" + array + "}";
  expect_same_as_general_reader(base);
  const std::string_view replacements = "0159,] \n-";
  for (std::size_t at = 8; at + 2 < base.size(); ++at) {
    for (const char c : replacements) {
      std::string replaced = base;
      replaced[at] = c;
      expect_same_as_general_reader(replaced);
      expect_same_as_general_reader(std::string(base).insert(at, 1, c));
    }
    expect_same_as_general_reader(std::string(base).erase(at, 1));
    if (HasFailure()) return;
  }
}

// Arrays of every length up to a few blocks, ending the text or not, so that
// the last block falls at every place relative to the closing bracket.
TEST_P(RecordReaderBlocks, ReadArraysOfEveryLength) {
  std::string numbers;
  for (unsigned n = 1; n <= 100; ++n) {
    numbers += (n == 1 ? "" : ",") + std::to_string((n * 89) % 256);
    for (const std::string& text : {"[" + numbers + "]", "{\"a\":[" + numbers + "]}", "[[" + numbers + "],1]"}) {
      expect_same_as_general_reader(text);
    }
  }
}

// The JSON test suite: both readers accept and refuse the same files (which
// includes refusing duplicate member names and the i_ files either way).
TEST_P(RecordReaderBlocks, AgreeOnTheConformanceSuite) {
  const auto suite = ambrel::testing::json_conformance_suite();
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    SCOPED_TRACE(entry.path().filename().string());
    expect_same_as_general_reader(ambrel::testing::file_text(entry.path()));
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

}  // namespace
}  // namespace ambrel::pq
