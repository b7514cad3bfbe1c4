// Files of the tests: the known-answer vectors and the JSON test suite in
// tests/vectors, and a whole-file read.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ambrel::testing {

// tests/vectors of the source tree (AMBREL_SOURCE_DIR is set for every test
// binary by cmake/ambrel.cmake).
inline std::filesystem::path vectors_dir() { return std::filesystem::path(AMBREL_SOURCE_DIR) / "tests" / "vectors"; }

// The JSON parsing test suite: y_ files must parse, n_ files must not, i_
// files may go either way.
inline std::filesystem::path json_conformance_suite() { return vectors_dir() / "json-test-suite"; }

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ambrel::testing
