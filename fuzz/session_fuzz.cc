// SessionState and InvalidationScope JSON, as read back from Redis and from
// invalidation messages: a session state after a first byte "S", a scope
// after any other.
//
// Checks: whatever reads writes back to a text that reads to the same value,
// and writing is a fixed point from then on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ambrel/core/verdict.h"
#include "fuzz_fixtures.h"

namespace {

using ambrel::fuzz::fixture_failure;

template <typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write, const char* what) {
  const auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  const auto second = read(written);
  if (!second) fixture_failure(std::string(what) + " written does not read back: " + second.error());
  if (!(*second == *first)) fixture_failure(std::string(what) + " changed in a round trip: " + written);
  if (write(*second) != written) fixture_failure(std::string(what) + " writing is not a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = ambrel::fuzz::text_of(data + 1, size - 1);
  if (data[0] == 'S') {
    round_trip(text, ambrel::session_state_from_json_text, ambrel::session_state_to_json_text, "session state");
  } else {
    round_trip(text, ambrel::invalidation_scope_from_json_text, ambrel::invalidation_scope_to_json_text,
               "invalidation scope");
  }
  return 0;
}
