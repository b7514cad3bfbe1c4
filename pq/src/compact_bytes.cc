#include "compact_bytes.h"

#include <array>
#include <atomic>
#include <bit>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// A block of 32 (AVX2) or 64 (AVX-512) characters is read whole: which
// characters are digits, commas and zeros becomes bit masks, the rules of
// the compact form are checked on the masks, every position gets the value
// of the number ending there (its digit, ten times the one before, a hundred
// times the one before that), and the values at the last digits of numbers
// are packed to the front and stored. Digits carry over from one block to
// the next, so numbers may straddle blocks.

namespace ambrel::pq::detail {
namespace {

#if defined(__x86_64__)

// What a block gives its reader.
struct BlockRead {
  bool ok = false;                // false: the block is left to the careful reader
  unsigned written = 0;           // bytes written
  std::uint64_t comma_after = 0;  // bit j: the character just after position j is a comma
};

// The shape of the numbers in a block, from its bit masks (bit j: the
// character at position j), once every character is known to be a digit or
// a comma. `previous_digit`: the digits of the previous block; `after`: the
// character after the block.
template <class Mask>
struct BlockShape {
  Mask ends;          // last digits of the numbers the block ends (their comma may be `after`)
  Mask comma_after;   // bit j: the character at j + 1 is a comma
  Mask digit_before;  // bit j: the character at j - 1 is a digit
  bool malformed;     // two commas in a row, four digits in a row, or a leading zero
};

template <class Mask>
BlockShape<Mask> shape_of(Mask digit, Mask zero, Mask previous_digit, char after) {
  constexpr int kTop = std::numeric_limits<Mask>::digits - 1;
  const Mask comma = static_cast<Mask>(~digit);
  const Mask comma_after = static_cast<Mask>(comma >> 1) | (static_cast<Mask>(after == ',') << kTop);
  const Mask digit_1 = (digit << 1) | (previous_digit >> kTop);
  const Mask digit_2 = (digit << 2) | (previous_digit >> (kTop - 1));
  const Mask digit_3 = (digit << 3) | (previous_digit >> (kTop - 2));
  // A number that starts with 0 must end there. Taking "not a comma" for
  // "a digit" after the block only ever refuses a good block ("0]"), which
  // the careful reader then takes.
  const Mask malformed = (comma & comma_after) |                  // ",,"
                         (digit & digit_1 & digit_2 & digit_3) |  // "1234"
                         (zero & ~digit_1 & ~comma_after);        // "01"
  return {static_cast<Mask>(digit & comma_after), comma_after, digit_1, malformed != 0};
}

// Byte lookups by a digit 0-9, repeated in every 16-byte lane.
constexpr std::array<std::uint8_t, 16> kTimesTen = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
constexpr std::array<std::uint8_t, 16> kTimesHundred = {0, 100, 200};  // larger hundreds are refused first
// The largest tens-and-units a byte may have with that hundreds digit; 0xFF
// (-1 when compared as signed) for none.
constexpr std::array<std::uint8_t, 16> kMostBelowHundred = {99, 99, 55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Where the offset after the last comma of a block at `p` lies, when the
// block has one: the resume point if the next block is refused.
std::size_t after_last_comma(std::size_t p, std::uint64_t comma_after) {
  return p + 1 + static_cast<std::size_t>(std::bit_width(comma_after));
}

// ------------------------------------------------------------------ AVX2

#define AMBREL_AVX2 __attribute__((target("avx2,popcnt")))

AMBREL_AVX2 inline __m256i lanes_of(const std::array<std::uint8_t, 16>& table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

AMBREL_AVX2 inline std::uint32_t mask_of(__m256i v) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(v)); }

// `v` moved up by `n` bytes, the top bytes of `before` (the 32 bytes
// preceding it) coming in at the bottom: result[j] = (before, v)[32 + j - n].
template <int n>
AMBREL_AVX2 inline __m256i shift_in(__m256i before, __m256i v) {
  const __m256i straddle = _mm256_permute2x128_si256(before, v, 0x21);  // [high half of before, low half of v]
  return _mm256_alignr_epi8(v, straddle, 16 - n);
}

// For each set of positions among eight (a bit mask), the byte shuffle that
// moves the bytes at those positions to the front, in order.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_pack_orders() {
  std::array<std::array<std::uint8_t, 8>, 256> orders{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (mask & (1u << bit)) orders[mask][n++] = static_cast<std::uint8_t>(bit);
    }
    for (; n < 8; ++n) orders[mask][n] = 0x80;  // a shuffle index that yields 0
  }
  return orders;
}

constexpr auto kPackOrders = make_pack_orders();

// Writes the bytes of `values` at the positions among eight set in `mask`
// (the eight from `first`) to `out`, in order; returns how many.
AMBREL_AVX2 inline unsigned pack_eight(__m128i values, unsigned mask, int first, std::uint8_t* out) {
  const __m128i order = _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackOrders[mask].data())),
                                     _mm_set1_epi8(static_cast<char>(first)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(values, order));
  return static_cast<unsigned>(std::popcount(mask));
}

struct Avx2 {
  static constexpr std::size_t kBlock = 32;
  static constexpr std::size_t kStoreWidth = 32;   // how far past its start a block may store
  struct Carry {
    std::uint32_t digit;
    __m256i is_digit;
    __m256i units;
  };
};

// Reads the block at `p` (the text holding one more character after it),
// writing its bytes to `out`.
AMBREL_AVX2 inline BlockRead read_block(const char* p, Avx2::Carry& carry, std::uint8_t* out) {
  const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i digits = _mm256_sub_epi8(chars, _mm256_set1_epi8('0'));
  const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(digits, _mm256_set1_epi8(9)), digits);
  const std::uint32_t digit = mask_of(is_digit);
  const std::uint32_t comma = mask_of(_mm256_cmpeq_epi8(chars, _mm256_set1_epi8(',')));
  if ((digit | comma) != 0xFFFFFFFFu) return {};  // a bracket, a space or anything else
  const std::uint32_t zero = mask_of(_mm256_cmpeq_epi8(chars, _mm256_set1_epi8('0')));
  const BlockShape<std::uint32_t> shape = shape_of(digit, zero, carry.digit, p[Avx2::kBlock]);

  const __m256i units = _mm256_and_si256(digits, is_digit);
  const __m256i tens = shift_in<1>(carry.units, units);
  const __m256i hundreds = _mm256_and_si256(shift_in<2>(carry.units, units), shift_in<1>(carry.is_digit, is_digit));
  const __m256i below_hundred = _mm256_add_epi8(units, _mm256_shuffle_epi8(lanes_of(kTimesTen), tens));
  const __m256i over_255 =
      _mm256_cmpgt_epi8(below_hundred, _mm256_shuffle_epi8(lanes_of(kMostBelowHundred), hundreds));
  if (shape.malformed || (mask_of(over_255) & shape.ends) != 0) return {};
  const __m256i values = _mm256_add_epi8(below_hundred, _mm256_shuffle_epi8(lanes_of(kTimesHundred), hundreds));

  const __m128i low = _mm256_castsi256_si128(values);
  const __m128i high = _mm256_extracti128_si256(values, 1);
  unsigned written = pack_eight(low, shape.ends & 0xFF, 0, out);
  written += pack_eight(low, (shape.ends >> 8) & 0xFF, 8, out + written);
  written += pack_eight(high, (shape.ends >> 16) & 0xFF, 0, out + written);
  written += pack_eight(high, shape.ends >> 24, 8, out + written);
  carry = {digit, is_digit, units};
  return {true, written, shape.comma_after};
}

// ---------------------------------------------------------------- AVX-512

#define AMBREL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

// Indexes for moving the bytes of a block up by n places, those of the block
// before coming in at the bottom (see read_block).
constexpr std::array<std::uint8_t, 64> make_shift_up(int n) {
  std::array<std::uint8_t, 64> index{};
  for (int j = 0; j < 64; ++j) index[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(64 + j - n);
  return index;
}

constexpr auto kShiftUpOne = make_shift_up(1);
constexpr auto kShiftUpTwo = make_shift_up(2);

AMBREL_AVX512 inline __m512i lanes_of_512(const std::array<std::uint8_t, 16>& table) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

AMBREL_AVX512 inline __m512i load_512(const void* p) { return _mm512_loadu_si512(p); }

struct Avx512 {
  static constexpr std::size_t kBlock = 64;
  static constexpr std::size_t kStoreWidth = 64;
  struct Carry {
    std::uint64_t digit;
    __m512i units;
  };
};

AMBREL_AVX512 inline BlockRead read_block(const char* p, Avx512::Carry& carry, std::uint8_t* out) {
  const __m512i chars = load_512(p);
  const __m512i digits = _mm512_sub_epi8(chars, _mm512_set1_epi8('0'));
  const std::uint64_t digit = _mm512_cmple_epu8_mask(digits, _mm512_set1_epi8(9));
  const std::uint64_t comma = _mm512_cmpeq_epi8_mask(chars, _mm512_set1_epi8(','));
  if ((digit | comma) != ~std::uint64_t{0}) return {};  // a bracket, a space or anything else
  const std::uint64_t zero = _mm512_cmpeq_epi8_mask(chars, _mm512_set1_epi8('0'));
  const BlockShape<std::uint64_t> shape = shape_of(digit, zero, carry.digit, p[Avx512::kBlock]);

  // (carry.units, units)[64 + j - n] for n = 1, 2: vpermt2b picks from the
  // first table below 64, from the second above.
  const __m512i units = _mm512_maskz_mov_epi8(digit, digits);
  const __m512i tens = _mm512_permutex2var_epi8(carry.units, load_512(kShiftUpOne.data()), units);
  const __m512i hundreds = _mm512_maskz_mov_epi8(
      shape.digit_before, _mm512_permutex2var_epi8(carry.units, load_512(kShiftUpTwo.data()), units));
  const __m512i below_hundred = _mm512_add_epi8(units, _mm512_shuffle_epi8(lanes_of_512(kTimesTen), tens));
  const std::uint64_t over_255 =
      _mm512_cmpgt_epi8_mask(below_hundred, _mm512_shuffle_epi8(lanes_of_512(kMostBelowHundred), hundreds));
  if (shape.malformed || (over_255 & shape.ends) != 0) return {};
  const __m512i values =
      _mm512_add_epi8(below_hundred, _mm512_shuffle_epi8(lanes_of_512(kTimesHundred), hundreds));

  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(shape.ends, values));
  carry = {digit, units};
  return {true, static_cast<unsigned>(std::popcount(shape.ends)), shape.comma_after};
}

// ------------------------------------------------------------ block runs

// Reads blocks from `i` until one is refused or fewer than a block and one
// character remain; returns the offset after the last comma read.
// `Carry{}`: the character before `i` opens the array or ends a number with
// a comma, so no digit carries into the first block. Only ever compiled
// inside the flattened functions below, which give it their instructions.
// No block is accepted past the closing bracket, so the stores stay within
// the room the caller made.
template <class Isa>
inline std::size_t read_blocks(std::string_view text, std::size_t i, std::uint8_t* out, std::size_t& count) {
  std::size_t resume = i;
  std::size_t written = count;  // a local: stores through `out` would force reloads of the caller's
  typename Isa::Carry carry{};
  for (std::size_t p = i; text.size() - p > Isa::kBlock; p += Isa::kBlock) {
    const BlockRead block = read_block(text.data() + p, carry, out + written);
    if (!block.ok) break;
    written += block.written;
    if (block.comma_after != 0) resume = after_last_comma(p, block.comma_after);
  }
  count = written;
  return resume;
}

static_assert(Avx2::kStoreWidth <= kBlockSlack && Avx512::kStoreWidth <= kBlockSlack);

AMBREL_AVX2 __attribute__((flatten)) std::size_t read_blocks_avx2(std::string_view text, std::size_t i,
                                                                  std::uint8_t* out, std::size_t& count) {
  return read_blocks<Avx2>(text, i, out, count);
}

AMBREL_AVX512 __attribute__((flatten)) std::size_t read_blocks_avx512(std::string_view text, std::size_t i,
                                                                      std::uint8_t* out, std::size_t& count) {
  return read_blocks<Avx512>(text, i, out, count);
}

Scanner best_scanner() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512vbmi2")) {
    return Scanner::kAvx512;
  }
  return __builtin_cpu_supports("avx2") ? Scanner::kAvx2 : Scanner::kNone;
}

#else

Scanner best_scanner() { return Scanner::kNone; }

#endif  // __x86_64__

std::atomic<Scanner>& chosen_scanner() {
  static std::atomic<Scanner> scanner{best_scanner()};
  return scanner;
}

}  // namespace

std::size_t read_compact_bytes(std::string_view text, std::size_t i, std::span<std::uint8_t> out,
                               std::size_t& count) {
  switch (chosen_scanner().load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
    case Scanner::kAvx512: return read_blocks_avx512(text, i, out.data(), count);
    case Scanner::kAvx2: return read_blocks_avx2(text, i, out.data(), count);
#endif
    default: return i;
  }
}

std::vector<Scanner> supported_scanners() {
  std::vector<Scanner> supported{Scanner::kNone};
  if (best_scanner() == Scanner::kAvx512) supported.push_back(Scanner::kAvx2);  // AVX-512 CPUs have AVX2
  if (best_scanner() != Scanner::kNone) supported.push_back(best_scanner());
  return supported;
}

void use_scanner(Scanner scanner) { chosen_scanner().store(scanner, std::memory_order_relaxed); }

}  // namespace ambrel::pq::detail
