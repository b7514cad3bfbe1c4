#include "ambrel/core/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace ambrel {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string; longer texts are no address.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';

  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, buffer, bytes.data()) == 1) return IpAddr(Family::kV4, bytes);
  if (inet_pton(AF_INET6, buffer, bytes.data()) == 1) return IpAddr(Family::kV6, bytes);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  const int af = family_ == Family::kV4 ? AF_INET : AF_INET6;
  if (inet_ntop(af, bytes_.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

}  // namespace ambrel
