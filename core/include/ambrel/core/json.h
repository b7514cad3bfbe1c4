// The JSON data model shared by every reader and writer of the engine.
//
// `json::Value` is the neutral value tree: the JSON reader builds it from
// text, the TOML loader converts a TOML document into it, and the Python
// layer builds it from a mapping. The policy schema reader and the record
// readers work on it alone. Numbers keep the kind they were given as
// (unsigned, signed or float); objects keep their members in document order.
// Our own records (keys, tokens, payloads) have a reader of their own in
// ambrel_pq; this tree serves policies and the other general documents.
//
// Each value may carry the line and column where it started in a source text
// (0 when unknown), so that schema errors can point at it.
//
// Thread safety: values are plain data; functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ambrel/core/result.h"

namespace ambrel::json {

// Deepest nesting of arrays and objects that the readers accept. Deeper input
// is rejected (not recursed into), so no document can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

struct SourcePos {
  std::uint32_t line = 0;    // 1-based; 0 = unknown
  std::uint32_t column = 0;  // 1-based; 0 = unknown
  bool known() const { return line != 0; }
};

class Value;
using Array = std::vector<Value>;
// Members in document order; readers never produce duplicate keys.
using Object = std::vector<std::pair<std::string, Value>>;

struct Null {
  friend bool operator==(Null, Null) = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kUint, kInt, kFloat, kString, kArray, kObject };

  Value() = default;
  Value(Null) {}
  Value(bool b) : data_(b) {}
  Value(std::uint64_t u) : data_(u) {}
  Value(std::int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_number() const {
    return kind() == Kind::kUint || kind() == Kind::kInt || kind() == Kind::kFloat;
  }

  // REQUIRES: the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Any number converted to the nearest 64-bit float. REQUIRES: is_number().
  double number_as_double() const;

  // The member named `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
  }

  SourcePos pos;

  // Structural equality; positions are ignored, numbers compare by kind and value.
  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// "null", "boolean", "integer", "floating point", "string", "sequence" or
// "map": the names used in type errors.
std::string_view kind_name(Value::Kind kind);

// A short description of a value for type errors, in the usual wording of a
// strict record reader: integer `3600`, string "abc", boolean `true`, map...
std::string describe(const Value& value);

// Parses one RFC 8259 JSON text: UTF-8 only, no trailing data, no duplicate
// keys in an object, nesting at most kMaxDepth deep. Positions are recorded.
// The error message names the problem and its line and column. The tree
// takes a bounded multiple of the text's size (about 50 bytes a value, and a
// value takes at least two characters).
[[nodiscard]] Result<Value, std::string> parse(std::string_view text);

// Compact JSON text (no spaces between tokens), members in stored order.
// Floats use the shortest form that reads back to the same double; a float
// that is not finite is written as null.
std::string write(const Value& value);

// Appends the JSON string literal of `text` (quotes and escapes) to `out`.
void write_string(std::string& out, std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
// REQUIRES: `text` is not empty.
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace ambrel::json
