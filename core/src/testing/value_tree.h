// Value-tree helpers for the tests of the policy loaders and checker.
#pragma once

#include "ambrel/core/json.h"

namespace ambrel::testing {

// Makes `value` a tree as the Python layer builds it: no source positions.
inline void strip_positions(json::Value& value) {
  value.pos = {};
  if (value.kind() == json::Value::Kind::kArray) {
    for (json::Value& item : value.as_array()) strip_positions(item);
  } else if (value.kind() == json::Value::Kind::kObject) {
    for (auto& [key, item] : value.as_object()) strip_positions(item);
  }
}

}  // namespace ambrel::testing
