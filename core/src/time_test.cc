#include "ambrel/core/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ambrel {
namespace {

TEST(UtcTime, WritesRfc3339WithFewestExactFractionDigits) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1714564800, 0, "2024-05-01T12:00:00Z"},
      {1714564800, 250'000'000, "2024-05-01T12:00:00.250Z"},
      {1714564800, 123'456'000, "2024-05-01T12:00:00.123456Z"},
      {1714564800, 1, "2024-05-01T12:00:00.000000001Z"},
      {1714564800, 100'000'001, "2024-05-01T12:00:00.100000001Z"},
      {1709208000, 0, "2024-02-29T12:00:00Z"},
      {-1, 999'000'000, "1969-12-31T23:59:59.999Z"},
      {-86400, 0, "1969-12-31T00:00:00Z"},
      {UtcTime::kMinUnixSeconds, 0, "0000-01-01T00:00:00Z"},
      {UtcTime::kMaxUnixSeconds, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = UtcTime::from_unix(c.seconds, c.nanos);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->to_rfc3339(), c.text);
    const auto parsed = UtcTime::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, *time);
  }
}

TEST(UtcTime, ParsesOffsetsAndVariants) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"2024-05-01T14:00:00+02:00", 1714564800, 0},
      {"2024-05-01T07:30:00-04:30", 1714564800, 0},
      {"2024-05-01t12:00:00z", 1714564800, 0},
      {"2024-05-01 12:00:00Z", 1714564800, 0},
      {"2024-05-01T12:00:00.5Z", 1714564800, 500'000'000},
      {"2024-05-01T12:00:00.1234567891Z", 1714564800, 123'456'789},  // digits past 9 dropped
      {"2024-05-01T00:30:00+01:00", 1714519800, 0},                   // crosses midnight backwards
      {"0000-01-01T00:00:00Z", UtcTime::kMinUnixSeconds, 0},
      {"9999-12-31T23:59:59.999999999Z", UtcTime::kMaxUnixSeconds, 999'999'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = UtcTime::parse_rfc3339(c.text);
    ASSERT_TRUE(time.has_value()) << time.error();
    EXPECT_EQ(time->unix_seconds(), c.seconds);
    EXPECT_EQ(time->subsec_nanos(), c.nanos);
  }
}

TEST(UtcTime, RejectsMalformedAndOutOfRange) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid RFC 3339 time (date): "},
      {"2024-5-01T12:00:00Z", "invalid RFC 3339 time (date): 2024-5-01T12:00:00Z"},
      {"2023-02-29T12:00:00Z", "invalid RFC 3339 time (date): 2023-02-29T12:00:00Z"},
      {"2024-13-01T12:00:00Z", "invalid RFC 3339 time (date): 2024-13-01T12:00:00Z"},
      {"2024-05-01X12:00:00Z", "invalid RFC 3339 time (separator): 2024-05-01X12:00:00Z"},
      {"2024-05-01T24:00:00Z", "invalid RFC 3339 time (time of day): 2024-05-01T24:00:00Z"},
      {"2024-05-01T12:00Z", "invalid RFC 3339 time (time of day): 2024-05-01T12:00Z"},
      {"2024-05-01T12:00:00.Z", "invalid RFC 3339 time (fraction): 2024-05-01T12:00:00.Z"},
      {"2024-05-01T12:00:00", "invalid RFC 3339 time (offset): 2024-05-01T12:00:00"},
      {"2024-05-01T12:00:00+0200", "invalid RFC 3339 time (offset): 2024-05-01T12:00:00+0200"},
      {"2024-05-01T12:00:00+24:00", "invalid RFC 3339 time (offset): 2024-05-01T12:00:00+24:00"},
      {"2024-05-01T12:00:00Zjunk", "invalid RFC 3339 time (trailing characters): 2024-05-01T12:00:00Zjunk"},
      {"0000-01-01T00:00:00+00:01", "invalid RFC 3339 time (out of range): 0000-01-01T00:00:00+00:01"},
      {"9999-12-31T23:59:59-00:01", "invalid RFC 3339 time (out of range): 9999-12-31T23:59:59-00:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = UtcTime::parse_rfc3339(c.text);
    ASSERT_FALSE(time.has_value());
    EXPECT_EQ(time.error(), c.error);
  }
}

TEST(UtcTime, RangeLimits) {
  EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMinUnixSeconds - 1).has_value());
  EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMaxUnixSeconds + 1).has_value());
  EXPECT_FALSE(UtcTime::from_unix(0, 1'000'000'000).has_value());
  const UtcTime last = *UtcTime::from_unix(UtcTime::kMaxUnixSeconds - 10);
  EXPECT_FALSE(last.plus_seconds(11).has_value());
  EXPECT_EQ(last.plus_seconds(10)->unix_seconds(), UtcTime::kMaxUnixSeconds);
  EXPECT_FALSE(last.plus_seconds(INT64_MAX).has_value());
  EXPECT_FALSE(UtcTime().plus_seconds(INT64_MIN).has_value());
}

TEST(UtcTime, WholeSecondsSinceTruncatesTowardZero) {
  struct Case {
    std::int64_t later_s;
    std::uint32_t later_ns;
    std::int64_t earlier_s;
    std::uint32_t earlier_ns;
    std::int64_t expected;
  };
  const Case cases[] = {
      {10, 200'000'000, 5, 500'000'000, 4},    // 4.7 s
      {5, 500'000'000, 10, 200'000'000, -4},   // -4.7 s
      {10, 500'000'000, 5, 500'000'000, 5},    // exact
      {10, 0, 9, 999'999'999, 0},              // 1 ns
      {9, 999'999'999, 10, 0, 0},              // -1 ns
      {-1, 0, -3, 500'000'000, 1},             // 1.5 s before the epoch
      {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.later_s << "." << c.later_ns << " - " << c.earlier_s
                                    << "." << c.earlier_ns);
    const UtcTime later = *UtcTime::from_unix(c.later_s, c.later_ns);
    const UtcTime earlier = *UtcTime::from_unix(c.earlier_s, c.earlier_ns);
    EXPECT_EQ(later.whole_seconds_since(earlier), c.expected);
  }
}

TEST(UtcTime, NowIsCurrentAndOrdered) {
  const UtcTime a = UtcTime::now();
  const UtcTime b = UtcTime::now();
  EXPECT_LE(a, b);
  EXPECT_GT(a.unix_seconds(), 1'700'000'000);  // after November 2023
}

}  // namespace
}  // namespace ambrel
