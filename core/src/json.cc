#include "ambrel/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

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

// What nlohmann says of a syntax error, without the place and the preamble
// it puts first ("parse error at line 1, column 4: syntax error while
// parsing value - "), which we word ourselves. Its wording differs between
// releases, so it is taken as it comes after that.
std::string syntax_error_detail(std::string message) {
  static constexpr std::string_view kPreamble = "- ";
  if (message.starts_with("parse error")) {
    if (const auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
  }
  if (message.starts_with("syntax error")) {
    if (const auto dash = message.find(kPreamble); dash != std::string::npos) message.erase(0, dash + kPreamble.size());
  }
  return message;
}

// Builds our Value tree from nlohmann's SAX events without recursion.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text), cursor_(text) {}

  bool null() override { return add(Value(Null{})); }
  bool boolean(bool b) override { return add(Value(b)); }
  bool number_integer(number_integer_t i) override { return add(Value(std::int64_t{i})); }
  bool number_unsigned(number_unsigned_t u) override { return add(Value(std::uint64_t{u})); }
  bool number_float(number_float_t d, const string_t&) override { return add(Value(double{d})); }
  bool string(string_t& s) override { return add(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON", cursor_.next_token()); }

  bool start_object(std::size_t) override { return open(Value(Object{})); }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    const SourcePos pos = cursor_.next_token();
    cursor_.skip_token();
    if (open_.back().has_key(k)) return fail("duplicate field `" + k + "`", pos);
    pending_key_ = std::move(k);
    return true;
  }

  // `position`: the bytes nlohmann read, the one it stopped at included (the
  // end of the input counts as one).
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string message = strip_tag(ex.what());
    if (ex.id == 101) {
      error_ = at("syntax error: " + syntax_error_detail(message), position_of(text_, position > 0 ? position - 1 : 0));
    } else {
      error_ = at(std::move(message), cursor_.next_token());  // number overflow
    }
    return false;
  }

  const std::string& error() const { return error_; }
  Value take_root() { return std::move(root_); }

 private:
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

  std::string_view text_;
  TokenCursor cursor_;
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
    case Value::Kind::kArray: return "sequence";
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
      break;
  }
  return out;
}

Result<Value, std::string> parse(std::string_view text) {
  // nlohmann skips a leading byte order mark; JSON texts must not carry one.
  if (text.starts_with(kBom)) return Err(at("byte order mark is not allowed", SourcePos{1, 1}));
  // nlohmann takes a NUL byte for the end of the input and would accept
  // "{}\0junk"; a raw NUL is never valid anywhere in a JSON text.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Err(at("unexpected NUL byte", position_of(text, nul)));
  }
  try {
    TreeBuilder builder(text);
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder)) return Err(builder.error());
    return builder.take_root();
  } catch (const std::exception& e) {
    // Only allocation failures can get here; the SAX parser reports the rest.
    return Err(std::string("JSON reader failed: ") + e.what());
  }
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
