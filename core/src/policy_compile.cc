// Turns a loaded PolicySet into the form the evaluator walks: sorted, with
// every pattern, duration and time-window text interpreted once.
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "ambrel/core/policy.h"
#include "overloaded.h"
#include "text_match.h"

namespace ambrel {
namespace {

// Ids start at 1 so that 0 never names a set.
std::atomic<std::uint64_t> g_next_set_id{1};

// Byte length of the Unicode White_Space character that starts at `pos`, or
// 0. Texts are UTF-8, so the multi-byte forms are matched by their encoding.
std::size_t whitespace_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u;
  };
  const unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned b2 = byte(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the White_Space character that ends just before `end`, or
// 0. Lead bytes never occur as continuation bytes in UTF-8, so a match of
// the last 1, 2 or 3 bytes is a whole character.
std::size_t whitespace_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (whitespace_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (std::size_t n = whitespace_at(s, begin)) begin += n;
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = whitespace_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Seconds per duration unit letter; units are lower-case only.
std::optional<std::uint64_t> unit_seconds(char letter) {
  switch (letter) {
    case 'd': return 86400;
    case 'h': return 3600;
    case 'm': return 60;
    case 's': return 1;
    default: return std::nullopt;
  }
}

// "H:MM"-style time of day: one or two digits each, hour 0-23, minute 0-59.
std::optional<std::uint32_t> parse_minute_of_day(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
  };
  const auto hour = number(text.substr(0, colon));
  const auto minute = number(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return *hour * 60 + *minute;
}

const date::time_zone* find_zone(const std::string& name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;  // unknown name, or no zone database at all
  }
}

CompiledCondition compile_condition(const Condition& condition) {
  return std::visit(
      Overloaded{
          [](const cond::Action& c) -> CompiledCondition {
            return compiled::Action{Pattern::compile(c.pattern)};
          },
          [](const cond::Resource& c) -> CompiledCondition {
            return compiled::Resource{Pattern::compile(c.pattern)};
          },
          [](const cond::RateLimit& c) -> CompiledCondition {
            return compiled::RateLimit{c.max, rate_window_secs(c)};
          },
          [](const cond::SessionAgeMax& c) -> CompiledCondition {
            return compiled::SessionAgeMax{session_max_age_secs(c)};
          },
          [](const cond::TimeWindow& c) -> CompiledCondition {
            return compiled::TimeWindow{ParsedTimeWindow::parse(c.window)};
          },
          // Identity and parameter conditions need no interpretation.
          [](const auto& c) -> CompiledCondition { return c; },
      },
      condition);
}

}  // namespace

Pattern Pattern::compile(std::string_view pattern) {
  if (pattern.ends_with(".*")) return {true, std::string(pattern.substr(0, pattern.size() - 2))};
  if (pattern.ends_with('*')) return {true, std::string(pattern.substr(0, pattern.size() - 1))};
  return {false, std::string(pattern)};
}

bool Pattern::matches(std::string_view value) const {
  return prefix ? detail::starts_with_text(value, text) : detail::same_text(value, text);
}

std::uint64_t rate_window_secs(const cond::RateLimit& condition) {
  return parse_duration_secs(condition.window).value_or(kDefaultRateWindowSecs);
}

std::uint64_t session_max_age_secs(const cond::SessionAgeMax& condition) {
  return parse_duration_secs(condition.duration).value_or(kDefaultSessionAgeMaxSecs);
}

std::optional<std::uint64_t> parse_duration_secs(std::string_view text) {
  std::string_view s = trim(text);
  std::uint64_t unit = 1;
  if (!s.empty()) {
    if (const auto letter = unit_seconds(s.back())) {
      unit = *letter;
      s.remove_suffix(1);
    }
  }
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  if (__builtin_mul_overflow(value, unit, &value)) return std::nullopt;
  return value;
}

ParsedTimeWindow ParsedTimeWindow::parse(std::string_view text) {
  ParsedTimeWindow out;
  out.text = std::string(text);

  std::string_view window = text;
  std::optional<std::string_view> zone_name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const std::size_t n = whitespace_at(text, i)) {
      window = text.substr(0, i);
      zone_name = trim(text.substr(i + n));
      break;
    }
  }
  window = trim(window);

  const std::size_t dash = window.find('-');
  if (dash == std::string_view::npos) {
    out.problem = Problem::kMissingDash;
    return out;
  }
  const auto start = parse_minute_of_day(trim(window.substr(0, dash)));
  if (!start) {
    out.problem = Problem::kBadStart;
    return out;
  }
  const auto end = parse_minute_of_day(trim(window.substr(dash + 1)));
  if (!end) {
    out.problem = Problem::kBadEnd;
    return out;
  }
  out.start_minute = *start;
  out.end_minute = *end;

  if (zone_name) {
    out.zone_name = std::string(*zone_name);
    out.zone = find_zone(out.zone_name);
    if (out.zone == nullptr) out.problem = Problem::kUnknownZone;
  }
  return out;
}

namespace {

// The index of `window_secs` in `windows`, appended when new.
std::size_t window_slot(std::vector<std::uint64_t>& windows, std::uint64_t window_secs) {
  const auto it = std::find(windows.begin(), windows.end(), window_secs);
  if (it != windows.end()) return static_cast<std::size_t>(it - windows.begin());
  windows.push_back(window_secs);
  return windows.size() - 1;
}

}  // namespace

std::vector<std::size_t> evaluation_order(const PolicySet& set) {
  std::vector<std::size_t> order(set.policies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return set.policies[i].priority; });
  return order;
}

std::shared_ptr<const CompiledPolicySet> compile(const PolicySet& set) {
  auto out = std::make_shared<CompiledPolicySet>();
  out->policies.reserve(set.policies.size());
  for (const std::size_t index : evaluation_order(set)) {
    const Policy& policy = set.policies[index];
    CompiledPolicy compiled{policy.name, PolicyName::intern(policy.name), policy.effect, policy.priority, {}};
    compiled.conditions.reserve(policy.conditions.size());
    for (const Condition& condition : policy.conditions) {
      CompiledCondition interpreted = compile_condition(condition);
      if (auto* limit = std::get_if<compiled::RateLimit>(&interpreted)) {
        limit->window_slot = window_slot(out->rate_windows, limit->window_secs);
      }
      compiled.conditions.push_back(std::move(interpreted));
    }
    out->policies.push_back(std::move(compiled));
  }
  out->id = g_next_set_id.fetch_add(1, std::memory_order_relaxed);
  return out;
}

}  // namespace ambrel
