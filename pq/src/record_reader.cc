/*
 * Parses JSON text into typed values by moving one cursor, pos_, over a borrowed view. The public
 * reads skip whitespace, look at the first character of the value and hand over to the string and
 * number scanners. Objects and arrays are opened once, then stepped through by next_member() or
 * next_item(), which also consume the closing bracket and bring depth_ back down. Nothing unwinds
 * depth_ after an error, so a reader that failed inside a container cannot reliably go on. The
 * reads do not look at what follows their value, so a caller ends with finish() to refuse trailing
 * text.
 */
#include "record_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ambrel/core/json.h"
#include "compact_bytes.h"

namespace ambrel::pq {
namespace {

// Just the four whitespace characters JSON allows; std::isspace would also let through form feeds
// and vertical tabs.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes both letter cases; -1 marks a character that is no hex digit, which read_hex4 passes on as
// its own failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest UTF-8 form by range: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC.
// Surrogates are not checked for here; scan_string() has refused or combined them before it calls.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Whether a number's text reads as a finite double. Integers beyond 64 bits
// are read as doubles too, which overflow only past about 1.8e308.
bool finite_number(std::string_view text) {
  const std::string copy(text);  // strtod needs a terminator
  // Overflow gives infinity and fails the test, while a number too small for a double comes back
  // as zero or nearly so and passes.
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

}  // namespace

// ----------------------------------------------------------------- objects

Result<void, std::string> RecordReader::enter() {
  // Checked before the increment, so depth_ never exceeds the limit. This also bounds the
  // recursion of skip_value(), which passes through here for each nested object or array.
  if (depth_ >= json::kMaxDepth) {
    return Err(error_here("nesting deeper than " + std::to_string(json::kMaxDepth) + " levels"));
  }
  ++depth_;
  return {};
}

Result<void, std::string> RecordReader::open_object(std::string_view record) {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '{') return Err(type_error("struct " + std::string(record)));
  // Entered before the cursor moves, so a nesting error points at the brace itself.
  AMBREL_RETURN_IF_ERROR(enter());
  ++pos_;
  return {};
}

bool RecordReader::NameSet::insert(const std::string& name) {
  // Records have a handful of members: a look along them beats hashing.
  static constexpr std::size_t kFewMembers = 16;
  // The first 16 distinct names stay in the vector. The 17th insert copies them into the hash set,
  // and from then on hashed_ is not empty and takes over.
  if (hashed_.empty() && few_.size() < kFewMembers) {
    if (std::find(few_.begin(), few_.end(), name) != few_.end()) return false;
    few_.push_back(name);
    return true;
  }
  // few_ is copied, not emptied: empty() looks at few_ alone, and next_member() relies on it to
  // know that a member came before.
  if (hashed_.empty()) hashed_.insert(few_.begin(), few_.end());
  return hashed_.insert(name).second;
}

Result<int, std::string> RecordReader::next_member(std::span<const std::string_view> fields, NameSet& names) {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    // Undoes the enter() of open_object(), so sibling objects do not add up towards the nesting
    // limit.
    --depth_;
    return kEnd;
  }
  // A non-empty name set means this is not the first member, so a comma is due. After the comma a
  // name must follow, which is why `{"a":1,}` fails with "expected a member name".
  if (!names.empty()) {
    if (pos_ >= text_.size() || text_[pos_] != ',') return Err(error_here("expected ',' or '}'"));
    ++pos_;
    skip_space();
  }
  if (pos_ >= text_.size() || text_[pos_] != '"') return Err(error_here("expected a member name"));
  // Kept because the scan moves the cursor past the name, and a duplicate is reported where the
  // name starts.
  const std::size_t name_at = pos_;
  std::string name;
  AMBREL_RETURN_IF_ERROR(scan_string(&name));
  if (!names.insert(name)) return Err(error_at("duplicate field `" + name + "`", name_at));
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') return Err(error_here("expected ':'"));
  ++pos_;
  const auto known = std::find(fields.begin(), fields.end(), name);
  return known == fields.end() ? kUnknown : static_cast<int>(known - fields.begin());
}

Result<void, std::string> RecordReader::require(std::uint32_t seen, std::uint32_t required,
                                                std::span<const std::string_view> fields) {
  // Reports the lowest missing index only, and without a position, as an absent field has none.
  // Bits are 32 wide, so `fields` must hold no more than 32 names. With required 0b101 and seen
  // 0b001, fields[2] is reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::uint32_t bit = std::uint32_t{1} << i;
    if ((required & bit) != 0 && (seen & bit) == 0) return Err("missing field `" + std::string(fields[i]) + "`");
  }
  return {};
}

// ------------------------------------------------------------------ arrays

Result<void, std::string> RecordReader::open_array(std::string_view expected) {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '[') return Err(type_error(expected));
  AMBREL_RETURN_IF_ERROR(enter());
  ++pos_;
  skip_space();
  return {};
}

// Accepts a closing bracket before it asks for a comma. After a comma it returns true without
// looking further, so in `[1,]` it is the item read that fails, on the bracket.
Result<bool, std::string> RecordReader::next_item(bool first) {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (pos_ >= text_.size() || text_[pos_] != ',') return Err(error_here("expected ',' or ']'"));
    ++pos_;
  }
  return true;
}

// ----------------------------------------------------------------- strings

Result<void, std::string> RecordReader::scan_string(std::string* out) {
  const std::size_t open = pos_;
  ++pos_;  // the opening quote
  for (;;) {
    // A run of characters that stand for themselves.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    // Copies the whole run at once; quotes, backslashes, control characters and non-ASCII bytes
    // end a run because they need a look of their own.
    if (out != nullptr) out->append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return Err(error_at("unterminated string", open));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return Err(error_here("control character in a string"));
    if (c >= 0x80) {
      // The length covers one whole sequence, so the cursor never stops in the middle of a
      // character; 0 stands for ill-formed input.
      const std::size_t length = json::utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return Err(error_here("ill-formed UTF-8 in a string"));
      if (out != nullptr) out->append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    // An escape.
    const std::size_t escape = pos_;
    // A backslash as the last character has no kind to read, so the string counts as unterminated
    // and the error points at its opening quote.
    if (pos_ + 1 >= text_.size()) return Err(error_at("unterminated string", open));
    const char kind = text_[pos_ + 1];
    pos_ += 2;
    char plain = 0;
    switch (kind) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return Err(error_at("invalid escape in a string", escape));
    }
    if (kind != 'u') {
      if (out != nullptr) out->push_back(plain);
      continue;
    }
    // Reads four hex digits and moves the cursor only on success. The subtraction cannot wrap, as
    // pos_ is at most the text's size at both calls.
    const auto read_hex4 = [&]() -> int {
      if (text_.size() - pos_ < 4) return -1;
      int value = 0;
      for (int k = 0; k < 4; ++k) {
        const int digit = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
      }
      pos_ += 4;
      return value;
    };
    const int unit = read_hex4();
    if (unit < 0) return Err(error_at("invalid \\u escape in a string", escape));
    auto code_point = static_cast<std::uint32_t>(unit);
    // A low half is valid only right after a high one, and the branch below consumes it there, so
    // one met here stands alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Err(error_at("unpaired surrogate in a string", escape));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate takes its low half from the next escape.
      if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        return Err(error_at("unpaired surrogate in a string", escape));
      }
      pos_ += 2;
      const int low = read_hex4();
      // Malformed hex digits give -1, which is below 0xDC00 and so is refused by the same test.
      if (low < 0xDC00 || low > 0xDFFF) return Err(error_at("unpaired surrogate in a string", escape));
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, code_point);
  }
}

Result<std::string, std::string> RecordReader::read_string() {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '"') return Err(type_error("a string"));
  std::string out;
  AMBREL_RETURN_IF_ERROR(scan_string(&out));
  return out;
}

Result<UtcTime, std::string> RecordReader::read_time() {
  skip_space();
  // Taken after the whitespace, so a text that is a string but no valid time is reported at its
  // opening quote.
  const std::size_t at = pos_;
  AMBREL_ASSIGN_OR_RETURN(const std::string text, read_string());
  auto time = UtcTime::parse_rfc3339(text);
  if (!time) return Err(error_at(std::move(time).error(), at));
  return *time;
}

// ----------------------------------------------------------------- numbers

Result<RecordReader::NumberToken, std::string> RecordReader::scan_number() {
  const std::size_t start = pos_;
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  // A leading zero stands alone: of "012" only "0" is taken, and whatever reads next meets "12"
  // and refuses it.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return Err(error_at("invalid number", start));
  }
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    integer = false;
    if (digits() == 0) return Err(error_at("invalid number", start));
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integer = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return Err(error_at("invalid number", start));
  }
  return NumberToken{text_.substr(start, pos_ - start), integer};
}

Result<std::uint64_t, std::string> RecordReader::read_integer(std::string_view expected, std::uint64_t max) {
  skip_space();
  const std::size_t at = pos_;
  if (pos_ >= text_.size() || !(is_digit(text_[pos_]) || text_[pos_] == '-')) return Err(type_error(expected));
  AMBREL_ASSIGN_OR_RETURN(const NumberToken number, scan_number());
  // Puts the number's text into the message, or just its kind when the reader holds a secret.
  const auto quoted = [&](std::string_view kind) {
    return secret_ ? std::string(kind) : std::string(kind) + " `" + std::string(number.text) + "`";
  };
  if (!number.integer) {
    return Err(error_at("invalid type: " + quoted("floating point") + ", expected " + std::string(expected), at));
  }
  // "-0" is the integer 0; any other sign is out of range.
  const bool negative = number.text.starts_with('-');
  const std::string_view digits = negative ? number.text.substr(1) : number.text;
  std::uint64_t value = 0;
  // The sign is cut off first because from_chars takes no minus for an unsigned type. A value past
  // 64 bits sets parsed.ec and leaves `value` at 0, so the error code has to be tested too.
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (parsed.ec != std::errc() || value > max || (negative && value != 0)) {
    return Err(error_at("invalid value: " + quoted("integer") + ", expected " + std::string(expected), at));
  }
  return value;
}

Result<std::uint64_t, std::string> RecordReader::read_count() {
  return read_integer("u64", std::numeric_limits<std::uint64_t>::max());
}

// --------------------------------------------------------------- byte arrays

std::size_t RecordReader::byte_array_room() const {
  const std::size_t close = std::min(text_.find(']', pos_), text_.size());
  return (close - pos_) / 2 + 1 + detail::kBlockSlack;
}

// Reads the array at the cursor into `room`; returns the number of bytes.
Result<std::size_t, std::string> RecordReader::read_byte_array(std::span<std::uint8_t> room) {
  AMBREL_RETURN_IF_ERROR(open_array("a sequence"));
  std::size_t count = 0;
  // Most of a compact array goes a block at a time; the rest, one number at a time.
  const std::size_t start = pos_;
  // Tried only when a digit comes first, so an empty array or leading whitespace is left to the
  // loop below.
  if (pos_ < text_.size() && is_digit(text_[pos_])) pos_ = detail::read_compact_bytes(text_, pos_, room, count);
  // The block reader stops just after a comma, where an item must follow.
  bool item_due = pos_ != start;
  for (bool first = true;; first = false) {
    if (!item_due) {
      AMBREL_ASSIGN_OR_RETURN(const bool more, next_item(first));
      if (!more) return count;
    }
    item_due = false;
    skip_space();
    const std::size_t at = pos_;
    AMBREL_ASSIGN_OR_RETURN(const std::uint64_t value, read_integer("u8", 255));
    // INVARIANT: the room holds one value per two characters to the bracket.
    if (count >= room.size()) return Err(error_at("byte array longer than its text allows", at));
    room[count++] = static_cast<std::uint8_t>(value);
  }
}

Result<Bytes, std::string> RecordReader::read_bytes() {
  skip_space();
  Bytes bytes(byte_array_room());
  AMBREL_ASSIGN_OR_RETURN(const std::size_t count, read_byte_array(bytes));
  // Cuts off the spare room, which was there only for the estimate and the block reader.
  bytes.resize(count);
  return bytes;
}

Result<SecretBytes, std::string> RecordReader::read_secret() {
  skip_space();
  // Sized once, never grown: no copy of a secret is left in a freed buffer,
  // and the buffer is wiped on every path out of here.
  SecretBytes bytes(byte_array_room());
  AMBREL_ASSIGN_OR_RETURN(const std::size_t count,
                          read_byte_array(std::span<std::uint8_t>(bytes.data(), bytes.size())));
  bytes.shrink(count);
  return bytes;
}

// ------------------------------------------------------------ other values

bool RecordReader::read_null() {
  skip_space();
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

Result<void, std::string> RecordReader::skip_literal() {
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (text_.substr(pos_, literal.size()) == literal) {
      pos_ += literal.size();
      return {};
    }
  }
  return Err(error_here("expected a value"));
}

Result<void, std::string> RecordReader::skip_value() {
  skip_space();
  if (pos_ >= text_.size()) return Err(error_here("unexpected end of text"));
  switch (text_[pos_]) {
    case '{': {
      // With no known fields each member comes back as kUnknown and goes to skip_value() again, so
      // the callback is never called. Duplicate names are still refused inside skipped objects.
      AMBREL_RETURN_IF_ERROR(read_object("", {}, [](std::size_t) -> Result<void, std::string> { return {}; }));
      return {};
    }
    case '[':
      return read_array("", [this] { return skip_value(); });
    case '"':
      return scan_string(nullptr);
    case 't':
    case 'f':
    case 'n':
      return skip_literal();
    default: {
      const std::size_t at = pos_;
      if (text_[pos_] != '-' && !is_digit(text_[pos_])) return Err(error_here("expected a value"));
      AMBREL_ASSIGN_OR_RETURN(const NumberToken number, scan_number());
      // Only a number that may not fit 64 bits can be out of range.
      if ((!number.integer || number.text.size() > 18) && !finite_number(number.text)) {
        return Err(error_at("number out of range", at));
      }
      return {};
    }
  }
}

Result<void, std::string> RecordReader::finish() {
  skip_space();
  if (pos_ != text_.size()) return Err(error_here("trailing characters after the value"));
  return {};
}

// ------------------------------------------------------------------ errors

void RecordReader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Needs a character at the cursor, which type_error() makes sure of. It scans the value to name
// and quote it, then puts the cursor back, except after a malformed number. If a literal or string
// turns out to be malformed, only its kind is named.
std::string RecordReader::describe_here() {
  const std::size_t at = pos_;
  std::string kind;
  std::string quoted;
  switch (text_[pos_]) {
    case '{': return "map";
    case '[': return "sequence";
    case 't':
    case 'f': {
      kind = "boolean";
      if (!secret_ && skip_literal()) quoted = " `" + std::string(text_.substr(at, pos_ - at)) + "`";
      break;
    }
    case 'n': return "null";
    case '"': {
      kind = "string";
      std::string content;
      if (!secret_ && scan_string(&content)) {
        quoted = " ";
        json::write_string(quoted, content);
      }
      break;
    }
    default: {
      auto number = scan_number();
      if (!number) return "a malformed number";
      kind = number->integer ? "integer" : "floating point";
      if (!secret_) quoted = " `" + std::string(number->text) + "`";
    }
  }
  pos_ = at;
  return kind + quoted;
}

std::string RecordReader::type_error(std::string_view expected) {
  if (pos_ >= text_.size()) return error_here("unexpected end of text");
  const char c = text_[pos_];
  // Characters that cannot start a JSON value are sorted out here, so the default case of
  // describe_here() only meets digits and a minus.
  if (std::string_view("{[\"tfn-").find(c) == std::string_view::npos && !is_digit(c)) {
    return error_here("expected a value");
  }
  // Saved first because describe_here() may leave the cursor elsewhere.
  const std::size_t at = pos_;
  return error_at("invalid type: " + describe_here() + ", expected " + std::string(expected), at);
}

std::string RecordReader::error_at(std::string message, std::size_t offset) const {
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return std::move(message) + " at line " + std::to_string(line) + " column " +
         std::to_string(offset - line_start + 1);
}

}  // namespace ambrel::pq
