// Reading records from JSON values with the wording of a strict record
// reader: "missing field `x`", "invalid type: string \"a\", expected a
// number", and errors inside a member prefixed "field `x`: " so that nested
// errors read as a path. Unknown members are never looked at; duplicates
// were already refused by json::parse.
//
// Thread safety: pure functions over borrowed values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ambrel/core/json.h"
#include "ambrel/core/result.h"
#include "ambrel/core/time.h"

namespace ambrel::json {

// "invalid type: <what the value is>, expected <expected>".
std::string type_error(const Value& value, std::string_view expected);

// One reader per value type; each returns an error without the member name.
template <typename T>
using Reader = Result<T, std::string> (*)(const Value&);

[[nodiscard]] Result<std::string, std::string> read_text(const Value& value);
[[nodiscard]] Result<double, std::string> read_number(const Value& value);
[[nodiscard]] Result<bool, std::string> read_bool(const Value& value);
// An integer >= 0.
[[nodiscard]] Result<std::uint64_t, std::string> read_count(const Value& value);
// An RFC 3339 text, any offset.
[[nodiscard]] Result<UtcTime, std::string> read_time(const Value& value);

// The members of one record object.
class Members {
 public:
  // Fails unless `value` is an object ("expected struct <record>").
  [[nodiscard]] static Result<Members, std::string> of(const Value& value, std::string_view record);

  template <typename T>
  [[nodiscard]] Result<T, std::string> required(std::string_view key, Reader<T> read) const {
    const Value* member = object_.find(key);
    if (member == nullptr) return Err("missing field `" + std::string(key) + "`");
    return named(key, read(*member));
  }

  // Absent when the member is missing or null.
  template <typename T>
  [[nodiscard]] Result<std::optional<T>, std::string> optional(std::string_view key, Reader<T> read) const {
    const Value* member = object_.find(key);
    if (member == nullptr || member->is_null()) return std::optional<T>();
    AMBREL_ASSIGN_OR_RETURN(T value, named(key, read(*member)));
    return std::optional<T>(std::move(value));
  }

 private:
  explicit Members(const Value& object) : object_(object) {}

  template <typename T>
  static Result<T, std::string> named(std::string_view key, Result<T, std::string> result) {
    if (!result) return Err("field `" + std::string(key) + "`: " + result.error());
    return result;
  }

  const Value& object_;
};

}  // namespace ambrel::json
