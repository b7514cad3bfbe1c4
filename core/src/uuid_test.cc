#include "ambrel/core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ambrel {
namespace {

constexpr const char* kCanonical = "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20";

TEST(Uuid, ParsesTheUsualForms) {
  const char* forms[] = {
      "5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20",
      "5F0C2C54-9A0E-4D5B-8D52-7F4B3C9A1E20",
      "5f0c2c549a0e4d5b8d527f4b3c9a1e20",
      "{5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20}",
      "urn:uuid:5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    const auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->to_string(), kCanonical);
    EXPECT_EQ(id->bytes()[0], 0x5f);
    EXPECT_EQ(id->bytes()[15], 0x20);
  }
}

TEST(Uuid, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid length: expected 32 hex digits or 36 characters, found 0"},
      {"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e2", "invalid length: expected 32 hex digits or 36 characters, found 35"},
      {"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e200", "invalid length: expected 32 hex digits or 36 characters, found 37"},
      {"5f0c2c54+9a0e-4d5b-8d52-7f4b3c9a1e20", "invalid group separator at position 9"},
      {"5f0c2c549a0e-4d5b-8d52-7f4b3c9a1e20-", "invalid group separator at position 9"},
      {"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e2g", "invalid character: found `g` at position 36"},
      {"5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e2 ", "invalid character: found ` ` at position 36"},
      {"5f0c2c54-9a0e-4d5b-8d527f4b3c9a1e20", "invalid length: expected 32 hex digits or 36 characters, found 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.error);
  }
}

TEST(Uuid, NewV4SetsVersionAndVariantAndIsUnique) {
  std::set<Uuid> seen;
  // More than one refill of the per-thread random buffer.
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::new_v4();
    ASSERT_EQ(id.bytes()[6] & 0xF0, 0x40);
    ASSERT_EQ(id.bytes()[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    ASSERT_EQ(text[14], '4');
    ASSERT_EQ(Uuid::parse(text), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, NilAndByteOrder) {
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(Uuid(bytes).to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

}  // namespace
}  // namespace ambrel
