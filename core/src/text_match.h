// Byte-wise text comparison for the policy hot path.
//
// The texts compared there (roles, principal ids, action names, parameter
// keys) are short, and a mismatch nearly always shows in the length or the
// first byte. A plain loop settles those inline, where the library
// comparison pays a call into memcmp for every pair of equal length.
#pragma once

#include <cstddef>
#include <string_view>

namespace ambrel::detail {

inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool starts_with_text(std::string_view value, std::string_view prefix) {
  return value.size() >= prefix.size() && same_text(value.substr(0, prefix.size()), prefix);
}

}  // namespace ambrel::detail
