// Fast reading of byte arrays written compactly ("12,0,255,7"): the bulk of
// every signature, key and ciphertext in our records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ambrel::pq::detail {

// How far past the last value a block may store.
inline constexpr std::size_t kBlockSlack = 64;

// Reads the numbers of `text` from `i` (which must be a digit, with no digit
// before it) for as long as they come as "n," with n a byte written the JSON
// way (no leading zero, at most 255), a block of 32 or 64 characters at a
// time where the CPU has the vector instructions for it (elsewhere it reads
// nothing). Each value goes to `out[count++]`. Returns the offset after the
// last comma read, or `i` itself when nothing was read. Whatever is left
// (the last numbers, the closing bracket, spaces, a malformed number) is for
// the caller to read.
// REQUIRES: `out` has room, past `count`, for one value per two characters
// from `i` up to the next ']' (or the end of the text) plus kBlockSlack.
std::size_t read_compact_bytes(std::string_view text, std::size_t i, std::span<std::uint8_t> out,
                               std::size_t& count);

// The ways of reading blocks; the best one the CPU has is used.
enum class Scanner { kNone, kAvx2, kAvx512 };

// Those this CPU can run, kNone first, the best last.
std::vector<Scanner> supported_scanners();

// For tests and benchmarks: makes `read_compact_bytes` use `scanner`, which
// must be supported, from now on.
void use_scanner(Scanner scanner);

}  // namespace ambrel::pq::detail
