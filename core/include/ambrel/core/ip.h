// IPv4 and IPv6 addresses. Two addresses are equal only within one family.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel {

class IpAddr {
 public:
  enum class Family : std::uint8_t { kV4, kV6 };

  // Parses dotted-decimal IPv4 or textual IPv6; absent when neither.
  static std::optional<IpAddr> parse(std::string_view text);

  Family family() const { return family_; }

  // Dotted decimal for IPv4, the standard compressed form for IPv6.
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  IpAddr(Family family, const std::array<std::uint8_t, 16>& bytes)
      : family_(family), bytes_(bytes) {}

  Family family_ = Family::kV4;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ambrel
