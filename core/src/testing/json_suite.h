// The JSON test suite (shared/vectors/json-test-suite), for the tests of
// both JSON readers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace ambrel::testing {

// The folder of the suite, when the vectors are at hand.
inline std::optional<std::filesystem::path> json_conformance_suite() {
  const char* source_dir = std::getenv("AMBREL_SOURCE_DIR");
  if (source_dir == nullptr) return std::nullopt;
  std::filesystem::path suite = std::filesystem::path(source_dir) / ".." / "shared" / "vectors" / "json-test-suite";
  if (!std::filesystem::is_directory(suite)) return std::nullopt;
  return suite;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ambrel::testing
