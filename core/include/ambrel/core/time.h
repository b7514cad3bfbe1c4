// UTC time with nanosecond precision, and its RFC 3339 text forms.
//
// The representable range is that of RFC 3339 texts: 0000-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z. Thread safety: plain values and pure
// functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel/core/result.h"

namespace ambrel {

class UtcTime {
 public:
  static constexpr std::int64_t kMinUnixSeconds = -62167219200;  // 0000-01-01
  static constexpr std::int64_t kMaxUnixSeconds = 253402300799;  // 9999-12-31T23:59:59

  constexpr UtcTime() = default;  // the Unix epoch

  // REQUIRES: nanos < 1e9. Absent when outside the representable range.
  static std::optional<UtcTime> from_unix(std::int64_t seconds,
                                          std::uint32_t nanos = 0);

  // The current time of the system's real-time clock.
  static UtcTime now();

  // Whole seconds since the epoch (sub-seconds dropped: floor).
  constexpr std::int64_t unix_seconds() const { return seconds_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }

  // This time plus `seconds`; absent when the result leaves the range.
  std::optional<UtcTime> plus_seconds(std::int64_t seconds) const;

  // (this - earlier) in whole seconds, truncated toward zero.
  std::int64_t whole_seconds_since(const UtcTime& earlier) const;

  // RFC 3339 in UTC ending in "Z"; fractional seconds only when not zero,
  // with 3, 6 or 9 digits (the fewest that are exact).
  std::string to_rfc3339() const;

  // Accepts any RFC 3339 date-time ("T" or "t" or " " separator, "Z"/"z" or a
  // numeric offset, 0 to 9 fraction digits) and converts it to UTC.
  [[nodiscard]] static Result<UtcTime, std::string> parse_rfc3339(std::string_view text);

  friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;
  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;

 private:
  constexpr UtcTime(std::int64_t seconds, std::uint32_t nanos)
      : seconds_(seconds), nanos_(nanos) {}

  // INVARIANT: kMinUnixSeconds <= seconds_ <= kMaxUnixSeconds, nanos_ < 1e9.
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace ambrel
