/*
 * Turns parsed JSON values into plain C++ values and returns an error text when the kind does not
 * fit. The readers check the kind before they call the matching accessor, and a mismatch goes
 * through type_error so that the messages share one form. read_time builds on read_text, and
 * Members::of lets only an object become a Members.
 */
#include "ambrel/core/json_record.h"

namespace ambrel::json {

std::string type_error(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<std::string, std::string> read_text(const Value& value) {
  if (value.kind() != Value::Kind::kString) return Err(type_error(value, "a string"));
  return value.as_string();
}

Result<double, std::string> read_number(const Value& value) {
  if (!value.is_number()) return Err(type_error(value, "a number"));
  return value.number_as_double();
}

Result<bool, std::string> read_bool(const Value& value) {
  if (value.kind() != Value::Kind::kBool) return Err(type_error(value, "a boolean"));
  return value.as_bool();
}

Result<std::uint64_t, std::string> read_count(const Value& value) {
  if (value.kind() == Value::Kind::kUint) return value.as_uint();
  // The sign test keeps the cast from wrapping: a kInt of 5 yields 5, while -5 and the float 5.0
  // reach the error.
  if (value.kind() == Value::Kind::kInt && value.as_int() >= 0) return static_cast<std::uint64_t>(value.as_int());
  return Err(type_error(value, "a non-negative integer"));
}

Result<UtcTime, std::string> read_time(const Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const std::string text, read_text(value));
  return UtcTime::parse_rfc3339(text);
}

Result<Members, std::string> Members::of(const Value& value, std::string_view record) {
  if (value.kind() != Value::Kind::kObject) return Err(type_error(value, "struct " + std::string(record)));
  return Members(value);
}

}  // namespace ambrel::json
