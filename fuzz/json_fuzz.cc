// The record reader against the general JSON reader on arbitrary text.
//
// Checks: both accept the same texts, and what both accept reads the same
// (strings, byte arrays, plain and secret, and objects member by member),
// whichever block reader (of those the CPU has) reads the byte arrays: the
// input's length picks it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compact_bytes.h"
#include "fuzz_fixtures.h"
#include "testing/record_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto scanners = ambrel::pq::detail::supported_scanners();
  ambrel::pq::detail::use_scanner(scanners[size % scanners.size()]);
  const std::string_view text = ambrel::fuzz::text_of(data, size);
  if (const std::string difference = ambrel::pq::testing::record_reading_differs(text); !difference.empty()) {
    ambrel::fuzz::fixture_failure("the record reader differs from the general reader: " + difference);
  }
  return 0;
}
