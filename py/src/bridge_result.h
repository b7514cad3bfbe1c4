// How every adapter hands a core result to the Cython layer: the value into
// an out-parameter, or the error's display text into `error`.
#pragma once

#include <string>
#include <utility>

#include "ambrel/core/result.h"

namespace ambrel::py {

// REQUIRES: E has to_string().
template <typename T, typename E, typename Out>
bool take(Result<T, E>&& result, Out& out, std::string& error) {
  if (!result) {
    error = result.error().to_string();
    return false;
  }
  out = std::move(result).value();
  return true;
}

template <typename E>
bool check(const Result<void, E>& result, std::string& error) {
  if (!result) error = result.error().to_string();
  return result.has_value();
}

}  // namespace ambrel::py
