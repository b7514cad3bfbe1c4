#include "ambrel/core/json.h"

#include "compact_bytes.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ambrel::json {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_scalar(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r':
    case ',': case ':': case '[': case ']': case '{': case '}': case '"':
      return true;
    default:
      return false;
  }
}

// Walks the source text alongside the parser to find where each reported
// token starts. nlohmann only calls back after it has accepted a token, so
// the text up to that token is valid JSON and this scan never has to check it.
// Between two reported tokens there can only be whitespace, ',' and ':'.
// INVARIANT: offset_ is at or before the start of the next reported token,
// and line_/line_start_ describe offset_.
class TokenCursor {
 public:
  explicit TokenCursor(std::string_view text) : text_(text) {}

  // Moves to the start of the next token and returns its position.
  SourcePos next_token() {
    while (offset_ < text_.size()) {
      const char c = text_[offset_];
      if (c == '\n') {
        ++line_;
        line_start_ = offset_ + 1;
      } else if (!is_json_space(c) && c != ',' && c != ':') {
        break;
      }
      ++offset_;
    }
    return here();
  }

  std::size_t offset() const { return offset_; }

  // Moves past a stretch of text that the parser saw in another form
  // (a lifted byte array), keeping the line count.
  void skip_to(std::size_t end) {
    while (offset_ < end) {
      const void* newline = std::memchr(text_.data() + offset_, '\n', end - offset_);
      if (newline == nullptr) break;
      offset_ = static_cast<std::size_t>(static_cast<const char*>(newline) - text_.data()) + 1;
      ++line_;
      line_start_ = offset_;
    }
    offset_ = end;
  }

  // The same, when no line break lies before `end`.
  void jump_to(std::size_t end) { offset_ = end; }

  // Steps over the token at the cursor, which the parser has accepted.
  void skip_token() {
    if (offset_ >= text_.size()) return;
    const char c = text_[offset_];
    if (c == '"') {
      skip_string();
    } else if (c == '[' || c == ']' || c == '{' || c == '}') {
      ++offset_;
    } else {
      // A literal or a number: runs until a delimiter.
      while (offset_ < text_.size() && !ends_scalar(text_[offset_])) ++offset_;
    }
  }

 private:
  void skip_string() {
    ++offset_;  // opening quote
    while (offset_ < text_.size() && text_[offset_] != '"') {
      offset_ += text_[offset_] == '\\' ? 2 : 1;
    }
    ++offset_;  // closing quote
  }

  SourcePos here() const {
    return SourcePos{static_cast<std::uint32_t>(line_),
                     static_cast<std::uint32_t>(offset_ - line_start_ + 1)};
  }

  std::string_view text_;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

std::string at(std::string message, SourcePos pos) {
  return std::move(message) + " at line " + std::to_string(pos.line) + " column " +
         std::to_string(pos.column);
}

SourcePos position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const auto last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  return SourcePos{static_cast<std::uint32_t>(1 + std::ranges::count(before, '\n')),
                   static_cast<std::uint32_t>(offset - line_start + 1)};
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// nlohmann quotes the bytes it last read, which for bad input are not UTF-8;
// error texts must be, since they reach Python as str.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

// nlohmann's messages start with a "[json.exception.<kind>.<id>] " tag.
std::string strip_tag(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    const auto end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return valid_utf8(message);
}

// ------------------------------------------------- byte arrays and strings
//
// Byte strings travel as arrays of decimal numbers ("[12,255,0]"), and a
// signature or a sealed payload holds thousands of them. parse() with
// byte_arrays set finds those arrays itself, reads them into bytes, and
// hands nlohmann a copy of the text (the skeleton) in which each one is
// replaced by the number 0. Plain strings (printable ASCII, no escapes:
// member names, ids, nonces, time stamps), which nlohmann would copy one
// character at a time, become "" in the skeleton. The copy is valid exactly
// when the original is:
// - an array is lifted only where a value starts (after '[', ':', ',' or at
//   the start of the text, outside strings) and where a value ends (before
//   ',', ']', '}' or the end), so the 0 cannot merge with a neighbour;
// - a value position accepts a number exactly when it accepts an array;
// - a string stays a string;
// - the lifted text is itself a well-formed array or string.
// The tree builder, which walks the original text, recognises each 0 or ""
// at the offset of a lifted value and puts the value (or member name) there.
// Any failure is reported by parsing the original text again, so messages
// never mention the copy.

// Its content is kept out of a Value until it is placed in the tree: a
// Value moves by visiting its alternatives, a string or a vector directly.
struct LiftedValue {
  std::size_t begin = 0;            // offset of its '[' or opening quote
  std::size_t end = 0;              // one past its ']' or closing quote
  bool spaced = false;              // whether spaces, maybe line breaks, sit between an array's brackets
  std::vector<std::uint8_t> bytes;  // an array's values
  std::string text;                 // a string's characters
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Offset one past the string literal that opens at `quote`, or the end of
// the text when it is not closed (the parser will reject it).
std::size_t end_of_string(std::string_view text, std::size_t quote) {
  std::size_t i = quote + 1;
  while (i < text.size()) {
    if (text[i] == '"') return i + 1;
    i += text[i] == '\\' ? 2 : 1;
  }
  return text.size();
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// Whether a value that ends at `end` is followed by ',', ']', '}' or the end
// of the text, spaces aside.
bool ends_value(std::string_view text, std::size_t end) {
  const std::size_t after = skip_space(text, end);
  return after == text.size() || text[after] == ',' || text[after] == ']' || text[after] == '}';
}

bool digit_at(std::string_view text, std::size_t i) { return is_digit(text[i]); }

// Reads the number at `i`, the text holding at least four characters from
// there. Branch-free in the digit count, which is random in byte arrays.
// Returns the value and its length, or a length of 0 when it is not a byte
// (a leading zero, above 255, or four digits or more).
std::pair<unsigned, std::size_t> read_byte_number(std::string_view text, std::size_t i) {
  const bool two = digit_at(text, i + 1);
  const bool three = two && digit_at(text, i + 2);
  if (three && digit_at(text, i + 3)) return {0, 0};
  const unsigned one_digit = static_cast<unsigned>(text[i] - '0');
  const unsigned two_digits = one_digit * 10 + static_cast<unsigned>(text[i + 1] - '0');
  const unsigned three_digits = two_digits * 10 + static_cast<unsigned>(text[i + 2] - '0');
  const std::size_t length = 1 + std::size_t{two} + std::size_t{three};
  const unsigned value = three ? three_digits : two ? two_digits : one_digit;
  if ((one_digit == 0 && length > 1) || value > 255) return {0, 0};
  return {value, length};
}

// The same for the last few characters of the text.
std::pair<unsigned, std::size_t> read_byte_number_near_end(std::string_view text, std::size_t i) {
  unsigned value = static_cast<unsigned>(text[i] - '0');
  std::size_t length = 1;
  while (i + length < text.size() && is_digit(text[i + length])) {
    if (value == 0) return {0, 0};
    value = value * 10 + static_cast<unsigned>(text[i + length++] - '0');
    if (value > 255) return {0, 0};
  }
  return {value, length};
}

// Room for any key or seed from the start, so that key material never
// leaves a copy behind in a buffer given up when the vector grows.
constexpr std::size_t kInitialByteCapacity = 256;

// Reads the array that opens at `begin` when it holds one or more integers
// 0 to 255 written the JSON way (no sign, no leading zero, no fraction), and
// is followed by ',', ']', '}' or the end of the text. Nothing, otherwise.
std::optional<LiftedValue> read_byte_array(std::string_view text, std::size_t begin) {
  LiftedValue lifted;
  lifted.begin = begin;
  std::vector<std::uint8_t> bytes(kInitialByteCapacity);
  std::size_t count = 0;
  const auto skip = [&](std::size_t from) {
    const std::size_t to = skip_space(text, from);
    lifted.spaced |= to != from;
    return to;
  };
  std::size_t i = skip(begin + 1);
  if (i >= text.size() || !is_digit(text[i])) return std::nullopt;  // [] too: it stays an ordinary array
  i = skip(detail::read_compact_bytes(text, i, bytes, count));  // most of a compact array
  while (true) {
    if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
    const auto [value, length] =
        text.size() - i >= 4 ? read_byte_number(text, i) : read_byte_number_near_end(text, i);
    if (length == 0) return std::nullopt;
    if (count == bytes.size()) bytes.resize(bytes.size() * 2);
    bytes[count++] = static_cast<std::uint8_t>(value);
    i += length;
    if (i + 1 < text.size() && text[i] == ',' && is_digit(text[i + 1])) {  // the compact form
      ++i;
      continue;
    }
    i = skip(i);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ']') break;
    if (text[i] != ',') return std::nullopt;
    i = skip(i + 1);
  }
  lifted.end = i + 1;
  if (!ends_value(text, lifted.end)) return std::nullopt;
  bytes.resize(count);
  lifted.bytes = std::move(bytes);
  return lifted;
}

// Offset of the first character from `i` on that is a quote, a backslash or
// not printable ASCII; the end of the text if there is none.
std::size_t end_of_plain_run(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  while (text.size() - i >= 16) {  // sixteen at a time
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // As signed bytes, everything from 0x80 up is below ' ' too.
    const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(' ')),
                                         _mm_cmpeq_epi8(chunk, _mm_set1_epi8(0x7F)));
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                         _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\')));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(outside, special)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i < text.size() && text[i] >= ' ' && text[i] <= '~' && text[i] != '"' && text[i] != '\\') ++i;
  return i;
}

// Reads the string that opens at `quote` when it holds one or more printable
// ASCII characters and no escape. Nothing, otherwise.
std::optional<LiftedValue> read_plain_string(std::string_view text, std::size_t quote) {
  const std::size_t i = end_of_plain_run(text, quote + 1);
  if (i == text.size() || text[i] != '"' || i == quote + 1) return std::nullopt;
  LiftedValue lifted;
  lifted.begin = quote;
  lifted.end = i + 1;
  lifted.text = text.substr(quote + 1, i - quote - 1);
  return lifted;
}

struct Lifted {
  std::string skeleton;  // the text with every lifted value replaced by 0 or ""
  std::vector<LiftedValue> values;
};

Lifted lift_values(std::string_view text) {
  Lifted out;
  out.values.reserve(16);  // the members of a record or two
  char previous = '\0';    // the last character outside strings and spaces; '\0' at the start
  std::size_t i = 0;
  std::size_t copied = 0;  // text before this offset is in the skeleton
  while (i < text.size()) {
    const char c = text[i];
    const bool quote = c == '"';
    if (quote || (c == '[' && (previous == '\0' || previous == ':' || previous == ',' || previous == '['))) {
      // Only here: an empty optional of this size costs a block clear.
      std::optional<LiftedValue> lifted = quote ? read_plain_string(text, i) : read_byte_array(text, i);
      if (lifted) {
        if (out.skeleton.empty()) out.skeleton.reserve(256);
        out.skeleton.append(text.substr(copied, i - copied));
        out.skeleton.append(quote ? "\"\"" : "0");
        i = copied = lifted->end;
        previous = text[i - 1];  // its ']' or closing quote
        out.values.push_back(std::move(*lifted));
        continue;
      }
      if (quote) {
        i = end_of_string(text, i);
        previous = '"';
        continue;
      }
    }
    if (!is_json_space(c)) previous = c;
    ++i;
  }
  if (!out.values.empty()) out.skeleton.append(text.substr(copied));
  return out;
}

// Builds our Value tree from nlohmann's SAX events without recursion.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `lifted`: the values that nlohmann sees as a 0 or "" (may be empty).
  TreeBuilder(std::string_view text, std::vector<LiftedValue>& lifted) : cursor_(text), lifted_(lifted) {}

  bool null() override { return add(Value(Null{})); }
  bool boolean(bool b) override { return add(Value(b)); }
  bool number_integer(number_integer_t i) override { return add(Value(std::int64_t{i})); }
  bool number_unsigned(number_unsigned_t u) override {
    const SourcePos pos = cursor_.next_token();
    if (LiftedValue* lifted = lifted_here()) {
      // A byte array nests one level, as the array it stands for would.
      if (open_.size() >= kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", pos);
      Value value(std::move(lifted->bytes));
      value.pos = pos;
      if (lifted->spaced) {
        cursor_.skip_to(lifted->end);
      } else {
        cursor_.jump_to(lifted->end);
      }
      place(std::move(value));
      return true;
    }
    return add(Value(std::uint64_t{u}));
  }
  bool number_float(number_float_t d, const string_t&) override { return add(Value(double{d})); }
  bool string(string_t& s) override {
    const SourcePos pos = cursor_.next_token();
    if (LiftedValue* lifted = lifted_here()) {
      Value value(std::move(lifted->text));
      value.pos = pos;
      cursor_.jump_to(lifted->end);
      place(std::move(value));
      return true;
    }
    return add(Value(std::move(s)));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON", cursor_.next_token()); }

  bool start_object(std::size_t) override {
    // Records have a handful of members: room for them up front saves
    // moving the members each time the vector grows.
    Object members;
    members.reserve(8);
    return open(Value(std::move(members)));
  }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    const SourcePos pos = cursor_.next_token();
    if (LiftedValue* lifted = lifted_here()) {
      k = std::move(lifted->text);
      cursor_.jump_to(lifted->end);
    } else {
      cursor_.skip_token();
    }
    if (open_.back().has_key(k)) return fail("duplicate field `" + k + "`", pos);
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string message = strip_tag(ex.what());
    // Syntax errors already name their line and column; the others (number
    // overflow) do not.
    if (ex.id != 101) message = at(std::move(message), cursor_.next_token());
    error_ = std::move(message);
    return false;
  }

  const std::string& error() const { return error_; }
  bool used_every_lifted_value() const { return next_lifted_ == lifted_.size(); }
  Value take_root() { return std::move(root_); }

 private:
  // The lifted value that stands at the cursor, if any (the cursor being at
  // the start of the token just reported).
  LiftedValue* lifted_here() {
    if (next_lifted_ == lifted_.size() || cursor_.offset() != lifted_[next_lifted_].begin) return nullptr;
    return &lifted_[next_lifted_++];
  }

  bool add(Value value) {
    value.pos = cursor_.next_token();
    cursor_.skip_token();
    place(std::move(value));
    return true;
  }

  bool open(Value container) {
    container.pos = cursor_.next_token();
    if (open_.size() >= kMaxDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", container.pos);
    }
    cursor_.skip_token();
    open_.push_back(Frame{std::move(container), std::move(pending_key_), {}});
    return true;
  }

  bool close() {
    cursor_.next_token();
    cursor_.skip_token();
    Frame done = std::move(open_.back());
    open_.pop_back();
    pending_key_ = std::move(done.key_in_parent);
    place(std::move(done.container));
    return true;
  }

  // Puts a finished value into the innermost open container, or makes it the root.
  void place(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().container.kind() == Value::Kind::kArray) {
      open_.back().container.as_array().push_back(std::move(value));
    } else {
      open_.back().container.as_object().emplace_back(std::move(pending_key_), std::move(value));
    }
  }

  bool fail(std::string message, SourcePos pos) {
    error_ = at(std::move(message), pos);
    return false;
  }

  // An array or object being filled.
  struct Frame {
    Value container;
    std::string key_in_parent;  // its member name when the parent is an object
    std::unordered_set<std::string> keys_seen;  // an object's member names, once it has many

    // Whether the object already has a member `key`, which it then records.
    // Records have a handful of members: a look along them beats hashing.
    bool has_key(const std::string& key) {
      static constexpr std::size_t kFewMembers = 16;
      const Object& members = container.as_object();
      if (members.size() < kFewMembers) {
        return std::any_of(members.begin(), members.end(), [&](const auto& member) { return member.first == key; });
      }
      if (keys_seen.empty()) {
        for (const auto& member : members) keys_seen.insert(member.first);
      }
      return !keys_seen.insert(key).second;
    }
  };

  TokenCursor cursor_;
  std::vector<LiftedValue>& lifted_;
  std::size_t next_lifted_ = 0;
  std::vector<Frame> open_;  // outermost first
  std::string pending_key_;  // member name of the next value placed in an object
  Value root_;
  std::string error_;
};

// Shortest text that reads back as the same double, always marked as a float.
std::string float_text(double d) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

template <typename Int>
void append_int(std::string& out, Int value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::kUint: append_int(out, value.as_uint()); return;
    case Value::Kind::kInt: append_int(out, value.as_int()); return;
    case Value::Kind::kFloat:
      out += std::isfinite(value.as_float()) ? float_text(value.as_float()) : "null";
      return;
    case Value::Kind::kString: write_string(out, value.as_string()); return;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kBytes: {
      out.push_back('[');
      bool first = true;
      for (const std::uint8_t byte : value.as_bytes()) {
        if (!first) out.push_back(',');
        first = false;
        append_int(out, unsigned{byte});
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

double Value::number_as_double() const {
  switch (kind()) {
    case Kind::kUint: return static_cast<double>(as_uint());
    case Kind::kInt: return static_cast<double>(as_int());
    default: return as_float();
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::kObject) return nullptr;
  for (const auto& [name, value] : as_object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "boolean";
    case Value::Kind::kUint:
    case Value::Kind::kInt: return "integer";
    case Value::Kind::kFloat: return "floating point";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray:
    case Value::Kind::kBytes: return "sequence";
    case Value::Kind::kObject: return "map";
  }
  return "?";
}

std::string describe(const Value& value) {
  std::string out(kind_name(value.kind()));
  switch (value.kind()) {
    case Value::Kind::kBool:
    case Value::Kind::kUint:
    case Value::Kind::kInt:
      out += " `" + write(value) + "`";
      break;
    case Value::Kind::kFloat:
      out += " `" + float_text(value.as_float()) + "`";
      break;
    case Value::Kind::kString:
      out.push_back(' ');
      write_string(out, value.as_string());
      break;
    case Value::Kind::kNull:
    case Value::Kind::kArray:
    case Value::Kind::kObject:
    case Value::Kind::kBytes:
      break;
  }
  return out;
}

namespace {

Result<Value, std::string> parse_with_nlohmann(std::string_view text, std::string_view parsed_text,
                                               std::vector<LiftedValue>& lifted) {
  try {
    TreeBuilder builder(text, lifted);
    if (!nlohmann::json::sax_parse(parsed_text.data(), parsed_text.data() + parsed_text.size(), &builder)) {
      return Err(builder.error());
    }
    if (!builder.used_every_lifted_value()) return Err(std::string("lifted values out of step"));
    return builder.take_root();
  } catch (const std::exception& e) {
    // Only allocation failures can get here; the SAX parser reports the rest.
    return Err(std::string("JSON reader failed: ") + e.what());
  }
}

}  // namespace

Result<Value, std::string> parse(std::string_view text, ParseOptions options) {
  // nlohmann skips a leading byte order mark; JSON texts must not carry one.
  if (text.starts_with(kBom)) return Err(at("byte order mark is not allowed", SourcePos{1, 1}));
  if (options.byte_arrays) {
    Lifted lifted = lift_values(text);
    // A lifted value holds no NUL byte, so the skeleton has every NUL of
    // the text (see below), and the long text need not be searched.
    if (!lifted.values.empty() && lifted.skeleton.find('\0') == std::string::npos) {
      auto value = parse_with_nlohmann(text, lifted.skeleton, lifted.values);
      if (value) return value;
      // Report the error as the original text shows it.
    }
  }
  // nlohmann takes a NUL byte for the end of the input and would accept
  // "{}\0junk"; a raw NUL is never valid anywhere in a JSON text.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Err(at("unexpected NUL byte", position_of(text, nul)));
  }
  std::vector<LiftedValue> none;
  return parse_with_nlohmann(text, text, none);
}

std::string write(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // DEL too: it is a control character, and escaping it is valid JSON.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace ambrel::json
