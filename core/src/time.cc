#include "ambrel/core/time.h"

#include <chrono>
#include <ctime>

namespace ambrel {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

bool in_range(std::int64_t seconds) {
  return seconds >= UtcTime::kMinUnixSeconds && seconds <= UtcTime::kMaxUnixSeconds;
}

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Writes `value` as exactly `width` decimal digits, most significant first.
char* put_digits(char* out, std::uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (!in_range(seconds) || nanos >= kNanosPerSecond) return std::nullopt;
  return UtcTime(seconds, nanos);
}

UtcTime UtcTime::now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec));
}

std::optional<UtcTime> UtcTime::plus_seconds(std::int64_t seconds) const {
  std::int64_t sum;
  if (__builtin_add_overflow(seconds_, seconds, &sum)) return std::nullopt;
  return from_unix(sum, nanos_);
}

std::int64_t UtcTime::whole_seconds_since(const UtcTime& earlier) const {
  std::int64_t secs = seconds_ - earlier.seconds_;
  const std::int64_t nanos = static_cast<std::int64_t>(nanos_) - earlier.nanos_;
  // Truncate toward zero: borrow only when the two parts have opposite signs.
  if (secs > 0 && nanos < 0) secs -= 1;
  if (secs < 0 && nanos > 0) secs += 1;
  return secs;
}

// Written by hand rather than with snprintf, which took most of the time of
// building a signed payload's signable bytes. Years are 0000 to 9999.
std::string UtcTime::to_rfc3339() const {
  using namespace std::chrono;
  const std::int64_t days = seconds_ >= 0 ? seconds_ / kSecondsPerDay
                                          : -((-seconds_ + kSecondsPerDay - 1) / kSecondsPerDay);
  const auto of_day = static_cast<std::uint32_t>(seconds_ - days * kSecondsPerDay);
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buffer[32];  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" is 30 characters
  char* out = put_digits(buffer, static_cast<std::uint32_t>(static_cast<int>(ymd.year())), 4);
  *out++ = '-';
  out = put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  *out++ = '-';
  out = put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  *out++ = 'T';
  out = put_digits(out, of_day / 3600, 2);
  *out++ = ':';
  out = put_digits(out, of_day / 60 % 60, 2);
  *out++ = ':';
  out = put_digits(out, of_day % 60, 2);
  if (nanos_ != 0) {
    *out++ = '.';
    if (nanos_ % 1'000'000 == 0) {
      out = put_digits(out, nanos_ / 1'000'000, 3);
    } else if (nanos_ % 1'000 == 0) {
      out = put_digits(out, nanos_ / 1'000, 6);
    } else {
      out = put_digits(out, nanos_, 9);
    }
  }
  *out++ = 'Z';
  return std::string(buffer, out);
}

Result<UtcTime, std::string> UtcTime::parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto invalid = [&](const char* what) {
    return Err(std::string("invalid RFC 3339 time (") + what + "): " + std::string(text));
  };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return invalid("date");
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return invalid("separator");
  }
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return invalid("time of day");
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return invalid("date");
  if (h > 23 || mi > 59 || s > 59) return invalid("time of day");

  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return invalid("fraction");
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return invalid("offset");
    }
    offset_seconds = (negative ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return invalid("offset");
  }
  if (pos != text.size()) return invalid("trailing characters");

  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t seconds = days * kSecondsPerDay + h * 3600 + mi * 60 + s - offset_seconds;
  if (!in_range(seconds)) return invalid("out of range");
  return UtcTime(seconds, nanos);
}

}  // namespace ambrel
