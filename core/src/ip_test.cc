/*
 * Checks that address text parses into a family and bytes, is written back in one canonical form,
 * and compares by value. Text that is not exactly one address must give an empty optional.
 */
#include "ambrel/core/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace ambrel {
namespace {

TEST(IpAddr, ParsesAndWritesStandardText) {
  struct Case {
    const char* text;
    IpAddr::Family family;
    const char* canonical;
  };
  const Case cases[] = {
      {"192.0.2.1", IpAddr::Family::kV4, "192.0.2.1"},
      {"0.0.0.0", IpAddr::Family::kV4, "0.0.0.0"},
      {"255.255.255.255", IpAddr::Family::kV4, "255.255.255.255"},
      {"::", IpAddr::Family::kV6, "::"},
      {"::1", IpAddr::Family::kV6, "::1"},
      {"2001:DB8:0:0:0:0:0:1", IpAddr::Family::kV6, "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", IpAddr::Family::kV6, "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", IpAddr::Family::kV6, "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", IpAddr::Family::kV6, "1:0:2:3:4:5:6:7"},  // one zero group stays
      {"1:0:0:0:0:0:0:0", IpAddr::Family::kV6, "1::"},
      {"fe80::abcd:ef01", IpAddr::Family::kV6, "fe80::abcd:ef01"},
      {"::ffff:192.0.2.1", IpAddr::Family::kV6, "::ffff:192.0.2.1"},
      // Only IPv4-mapped addresses keep the dotted tail.
      {"::1:2", IpAddr::Family::kV6, "::1:2"},
      {"::192.0.2.1", IpAddr::Family::kV6, "::c000:201"},
      {"64:ff9b::192.0.2.1", IpAddr::Family::kV6, "64:ff9b::c000:201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = IpAddr::parse(c.text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->family(), c.family);
    EXPECT_EQ(ip->to_string(), c.canonical);
    // Canonical text must parse back to the same address, family included.
    EXPECT_EQ(IpAddr::parse(ip->to_string()), ip);
  }
}

TEST(IpAddr, RejectsWhatIsNoAddress) {
  // The strings with an embedded NUL are built with an explicit length, as a plain literal would
  // end at the NUL and look like a valid address. The last entry is longer than the parser's
  // buffer and is turned away before any parsing.
  const std::string cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.0.0.1",
      "01.2.3.4",
      " 1.2.3.4",
      "1.2.3.4/24",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      "fe80::1%eth0",
      "example.com",
      std::string("1.2.3.4\0", 8),
      std::string("10.0.0.1\0junk", 13),
      std::string(100, '1'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IpAddr::parse(text).has_value());
  }
}

TEST(IpAddr, EqualOnlyWithinOneFamily) {
  EXPECT_EQ(IpAddr::parse("10.0.0.1"), IpAddr::parse("10.0.0.1"));
  EXPECT_NE(IpAddr::parse("10.0.0.1"), IpAddr::parse("10.0.0.2"));
  EXPECT_EQ(IpAddr::parse("2001:db8::1"), IpAddr::parse("2001:DB8:0::1"));
  // The IPv4-mapped form carries the same four bytes but is another family.
  EXPECT_NE(IpAddr::parse("192.0.2.1"), IpAddr::parse("::ffff:192.0.2.1"));
  // Both hold sixteen zero bytes, since an IPv4 address leaves the unused ones at zero, so only
  // the family tells them apart.
  EXPECT_NE(IpAddr::parse("0.0.0.0"), IpAddr::parse("::"));
}

}  // namespace
}  // namespace ambrel
