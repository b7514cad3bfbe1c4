#include "ambrel/core/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace ambrel {
namespace {

// Bumped in a forked child, so that a child never hands out the random bytes
// its parent had buffered.
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

const bool g_atfork_registered = [] {
  pthread_atfork(nullptr, nullptr, on_fork_child);
  return true;
}();

// Random bytes drawn from the CSPRNG in blocks: one RAND_bytes call serves
// 256 UUIDs, which keeps token issuing cheap on the gate's hot path.
struct RandomBuffer {
  static constexpr std::size_t kSize = 4096;
  std::uint8_t bytes[kSize];
  std::size_t used = kSize;
  std::uint64_t generation = 0;

  void take(std::uint8_t* out, std::size_t n) {
    const std::uint64_t current = g_fork_generation.load(std::memory_order_relaxed);
    if (used + n > kSize || generation != current) {
      if (RAND_bytes(bytes, kSize) != 1) {
        // No randomness means no unique identifiers: nothing sane can go on.
        std::abort();
      }
      used = 0;
      generation = current;
    }
    std::memcpy(out, bytes + used, n);
    std::memset(bytes + used, 0, n);
    used += n;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
  thread_local RandomBuffer buffer;
  Bytes bytes;
  buffer.take(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return Uuid(bytes);
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (body.size() >= 9 && (body.substr(0, 9) == "urn:uuid:" || body.substr(0, 9) == "URN:UUID:")) {
    body.remove_prefix(9);
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return Err("invalid length: expected 32 hex digits or 36 characters, found " +
               std::to_string(text.size()));
  }
  Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return Err("invalid group separator at position " + std::to_string(i + 1));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      return Err(std::string("invalid character: found `") + c + "` at position " +
                 std::to_string(i + 1));
    }
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[bytes_[i] >> 4];
    out[pos++] = kHex[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace ambrel
