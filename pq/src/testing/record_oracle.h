// Compares the record reader with the general JSON reader (nlohmann, read
// strictly): for tests and the differential fuzz target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/json.h"
#include "record_reader.h"

namespace ambrel::pq::testing {

inline bool is_byte_array(const json::Value& value) {
  if (value.kind() != json::Value::Kind::kArray) return false;
  for (const json::Value& item : value.as_array()) {
    const bool byte = (item.kind() == json::Value::Kind::kUint && item.as_uint() <= 255) ||
                      (item.kind() == json::Value::Kind::kInt && item.as_int() >= 0 && item.as_int() <= 255);
    if (!byte) return false;
  }
  return true;
}

// Reads `expected`'s value with the record reader: strings, byte arrays and
// objects (member by member, recursively) are read and compared; anything
// else is skipped. Returns what differs, or "".
inline std::string compare_reading(RecordReader& reader, const json::Value& expected, bool secret) {
  switch (expected.kind()) {
    case json::Value::Kind::kString: {
      auto text = reader.read_string();
      if (!text) return "string not read: " + text.error();
      return *text == expected.as_string() ? "" : "string differs";
    }
    case json::Value::Kind::kArray: {
      if (!is_byte_array(expected)) break;
      Bytes want;
      for (const json::Value& item : expected.as_array()) {
        want.push_back(static_cast<std::uint8_t>(item.number_as_double()));
      }
      if (secret) {
        auto bytes = reader.read_secret();
        if (!bytes) return "secret bytes not read: " + bytes.error();
        return bytes->bytes() == want ? "" : "secret bytes differ";
      }
      auto bytes = reader.read_bytes();
      if (!bytes) return "bytes not read: " + bytes.error();
      return *bytes == want ? "" : "bytes differ";
    }
    case json::Value::Kind::kObject: {
      const json::Object& members = expected.as_object();
      if (members.size() > 32) break;
      std::vector<std::string_view> names;
      for (const auto& member : members) names.push_back(member.first);
      std::string differs;
      auto seen = reader.read_object("Test", names, [&](std::size_t field) -> Result<void, std::string> {
        differs = compare_reading(reader, members[field].second, secret);
        if (!differs.empty()) return Err(differs);
        return {};
      });
      if (!seen) return "object not read: " + seen.error();
      return *seen == (std::uint64_t{1} << names.size()) - 1 ? "" : "members missed";
    }
    default:
      break;
  }
  auto skipped = reader.skip_value();
  return skipped ? "" : "value not skipped: " + skipped.error();
}

// "" when the record reader agrees with the general reader on `text`: both
// accept it or both refuse it, and what both accept reads the same.
inline std::string record_reading_differs(std::string_view text) {
  const auto general = json::parse(text);
  RecordReader skipping(text);
  auto skipped = skipping.skip_value();
  if (skipped) skipped = skipping.finish();
  if (general.has_value() != skipped.has_value()) {
    return general ? "the record reader refuses what the general reader accepts: " + skipped.error()
                   : "the record reader accepts what the general reader refuses: " + general.error();
  }
  if (!general) return "";
  for (const bool secret : {false, true}) {
    RecordReader reader(text, secret);
    std::string differs = compare_reading(reader, *general, secret);
    if (differs.empty() && !reader.finish()) differs = "end not reached";
    if (!differs.empty()) return differs;
  }
  return "";
}

}  // namespace ambrel::pq::testing
