// json::parse with and without byte arrays on arbitrary text.
//
// Checks: both readings accept the same texts and give the same values at
// the same places, or fail with the same message, whichever block reader
// (of those the CPU has) reads the byte arrays: the input's length picks it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compact_bytes.h"
#include "fuzz_fixtures.h"
#include "testing/json_outline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto scanners = ambrel::json::detail::supported_scanners();
  ambrel::json::detail::use_scanner(scanners[size % scanners.size()]);
  const std::string_view text = ambrel::fuzz::text_of(data, size);
  if (const std::string difference = ambrel::json::testing::byte_array_reading_differs(text); !difference.empty()) {
    ambrel::fuzz::fixture_failure("the byte-array reading differs: " + difference);
  }
  return 0;
}
