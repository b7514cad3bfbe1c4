// 128-bit UUIDs: random version 4 (RFC 9562) and their text forms.
//
// Thread safety: a Uuid is a plain value. new_v4() may be called from any
// thread; each thread draws from its own buffer of CSPRNG output.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ambrel/core/result.h"

namespace ambrel {

class Uuid {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<std::uint8_t, kSize>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh random version-4 UUID (RFC 9562) from OpenSSL's CSPRNG.
  static Uuid new_v4();

  // Parses the four usual text forms, hex digits in either case:
  // hyphenated (8-4-4-4-12), simple (32 hex digits), braced ("{...}") and URN
  // ("urn:uuid:..."). The error text says what is wrong.
  [[nodiscard]] static Result<Uuid, std::string> parse(std::string_view text);

  // Lowercase hyphenated form, 36 characters.
  std::string to_string() const;

  // The 16 bytes in RFC 9562 order (the order of the hexadecimal text).
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace ambrel
