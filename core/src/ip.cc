#include "ambrel/core/ip.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace ambrel {
namespace {

// RFC 5952 text: lowercase hex groups without leading zeros, the longest run
// of two or more zero groups (the first on a tie) as "::", and dotted decimal
// only for IPv4-mapped addresses. glibc's inet_ntop also writes the
// deprecated IPv4-compatible form, turning ::1:2 into ::0.1.0.2.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];

  const bool ipv4_mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                           groups[4] == 0 && groups[5] == 0xffff;
  if (ipv4_mapped) {
    char buffer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer);
    return std::string("::ffff:") + buffer;
  }

  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  if (best_length < 2) best_start = 8;

  std::string out;
  char group[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string; longer texts are no address, and an
  // embedded NUL would hide whatever follows it ("1.2.3.4\0junk").
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';

  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, buffer, bytes.data()) == 1) return IpAddr(Family::kV4, bytes);
  if (inet_pton(AF_INET6, buffer, bytes.data()) == 1) return IpAddr(Family::kV6, bytes);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  if (family_ == Family::kV4) {
    if (inet_ntop(AF_INET, bytes_.data(), buffer, sizeof buffer) == nullptr) return {};
    return buffer;
  }
  return ipv6_text(bytes_);
}

}  // namespace ambrel
