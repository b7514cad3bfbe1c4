// Compares what the JSON reader makes of a text with and without byte
// arrays: both readers must give the same values at the same places, or
// the same error.
#pragma once

#include <string>
#include <string_view>

#include "ambrel/core/json.h"

namespace ambrel::json::testing {

// A non-empty array of integers 0..255, in either representation.
inline bool is_byte_array(const Value& value) {
  if (value.kind() == Value::Kind::kBytes) return true;
  if (value.kind() != Value::Kind::kArray || value.as_array().empty()) return false;
  for (const Value& item : value.as_array()) {
    if (item.kind() != Value::Kind::kUint || item.as_uint() > 255) return false;
  }
  return true;
}

// Every node with its position, byte arrays written whole: the same outline
// whichever way the byte arrays were read.
inline void outline(const Value& value, std::string& out) {
  out += std::to_string(value.pos.line) + ":" + std::to_string(value.pos.column) + " ";
  if (is_byte_array(value)) {
    out += "bytes" + write(value) + "\n";
  } else if (value.kind() == Value::Kind::kArray) {
    out += "[\n";
    for (const Value& item : value.as_array()) outline(item, out);
    out += "]\n";
  } else if (value.kind() == Value::Kind::kObject) {
    out += "{\n";
    for (const auto& [key, item] : value.as_object()) {
      out += key + "=";
      outline(item, out);
    }
    out += "}\n";
  } else {
    out += write(value) + "\n";
  }
}

// True when no byte array was left as an array of numbers.
inline bool byte_arrays_all_lifted(const Value& value) {
  if (value.kind() == Value::Kind::kArray) {
    if (is_byte_array(value)) return false;
    for (const Value& item : value.as_array()) {
      if (!byte_arrays_all_lifted(item)) return false;
    }
  } else if (value.kind() == Value::Kind::kObject) {
    for (const auto& [key, item] : value.as_object()) {
      if (!byte_arrays_all_lifted(item)) return false;
    }
  }
  return true;
}

// Empty when the two readings agree, otherwise what differs.
inline std::string byte_array_reading_differs(std::string_view text) {
  const auto general = parse(text);
  const auto with_bytes = parse(text, {.byte_arrays = true});
  if (general.has_value() != with_bytes.has_value()) {
    return general ? "only the byte-array reading fails: " + with_bytes.error()
                   : "only the general reading fails: " + general.error();
  }
  if (!general) {
    if (general.error() != with_bytes.error()) return "errors differ: " + general.error() + " / " + with_bytes.error();
    return {};
  }
  std::string expected, actual;
  outline(*general, expected);
  outline(*with_bytes, actual);
  if (expected != actual) return "values differ:\n" + expected + "---\n" + actual;
  if (!byte_arrays_all_lifted(*with_bytes)) return "a byte array was not lifted: " + write(*with_bytes);
  return {};
}

}  // namespace ambrel::json::testing
