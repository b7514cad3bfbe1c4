// RecordReader: the one reader of our own JSON records (key blobs, bundles,
// token envelopes, sealed and signed payloads, manifests, audit entries).
//
// It walks the text once, front to back, and builds exactly the record:
// byte arrays go straight into the record's buffers (secret ones into
// SecretBytes), members the record does not know are checked for syntax and
// skipped without building anything, and a member given twice is refused.
// Memory stays within a small multiple of the text: a byte array's buffer
// is sized once from the distance to its closing bracket, and nothing else
// grows with the input but the strings a record keeps.
//
// Errors name the problem and, for problems in the text, its line and
// column. A reader made for a secret text never quotes the text's content
// in an error.
//
// A record reader function reads one value with one call: read_object()
// with a callback per known member, read_string(), read_bytes(), ... Errors
// inside a member come back prefixed "field `name`: ".
//
// Thread safety: a reader is used by one thread; it borrows the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ambrel/core/result.h"
#include "ambrel/core/time.h"
#include "ambrel/pq/secret_bytes.h"

namespace ambrel::pq {

class RecordReader {
 public:
  template <typename T>
  using Read = Result<T, std::string>;

  // `secret`: the text holds key material; errors then name the kinds of
  // values they met but never quote them.
  explicit RecordReader(std::string_view text, bool secret = false) : text_(text), secret_(secret) {}

  // Reads an object whose known members are `fields` (at most 32). For each
  // known member, `read_field(index)` must read its value with one call and
  // return Read<void>; unknown members are skipped. Returns the set of the
  // fields met, bit i for fields[i]. `record` names the record in a type
  // error ("expected struct <record>").
  template <typename ReadField>
  [[nodiscard]] Read<std::uint32_t> read_object(std::string_view record, std::span<const std::string_view> fields,
                                                ReadField&& read_field) {
    AMBREL_RETURN_IF_ERROR(open_object(record));
    std::uint32_t seen = 0;
    NameSet names;  // every member name so far, to refuse duplicates
    for (;;) {
      AMBREL_ASSIGN_OR_RETURN(const int member, next_member(fields, names));
      if (member == kEnd) return seen;
      if (member == kUnknown) {
        AMBREL_RETURN_IF_ERROR(skip_value());
        continue;
      }
      const auto index = static_cast<std::size_t>(member);
      seen |= std::uint32_t{1} << index;
      Read<void> field = read_field(index);
      if (!field) return Err("field `" + std::string(fields[index]) + "`: " + field.error());
    }
  }

  // Reads an array, calling `read_item()` for each item, which must read it
  // with one call and return Read<void>. `expected` names the array in a
  // type error ("a sequence").
  template <typename ReadItem>
  [[nodiscard]] Read<void> read_array(std::string_view expected, ReadItem&& read_item) {
    AMBREL_RETURN_IF_ERROR(open_array(expected));
    for (bool first = true;; first = false) {
      AMBREL_ASSIGN_OR_RETURN(const bool more, next_item(first));
      if (!more) return {};
      AMBREL_RETURN_IF_ERROR(read_item());
    }
  }

  [[nodiscard]] Read<std::string> read_string();
  // An integer from 0 to 2^64 - 1.
  [[nodiscard]] Read<std::uint64_t> read_count();
  // An RFC 3339 text, any offset.
  [[nodiscard]] Read<UtcTime> read_time();
  // An array of integers 0 to 255.
  [[nodiscard]] Read<Bytes> read_bytes();
  [[nodiscard]] Read<SecretBytes> read_secret();
  // Consumes a null if one comes next; whether it did.
  [[nodiscard]] bool read_null();
  // Checks the next value's syntax and steps over it.
  [[nodiscard]] Read<void> skip_value();
  // Fails unless only whitespace is left.
  [[nodiscard]] Read<void> finish();

  // "missing field `x`" for the first field of `required` (a set of bits as
  // read_object returns) that `seen` lacks.
  [[nodiscard]] static Read<void> require(std::uint32_t seen, std::uint32_t required,
                                          std::span<const std::string_view> fields);

 private:
  static constexpr int kEnd = -1;
  static constexpr int kUnknown = -2;

  // The member names of one object.
  class NameSet {
   public:
    bool empty() const { return few_.empty(); }
    // False when `name` is there already.
    bool insert(const std::string& name);

   private:
    std::vector<std::string> few_;              // the first names, looked along
    std::unordered_set<std::string> hashed_;  // all names, once there are many
  };

  Read<void> open_object(std::string_view record);
  // Steps past ',' or '}' and the next member's name and ':'. Returns the
  // member's index in `fields`, kUnknown, or kEnd after the closing brace.
  Read<int> next_member(std::span<const std::string_view> fields, NameSet& names);
  Read<void> open_array(std::string_view expected);
  // Steps past the ',' before an item (none before the first); false
  // after the closing bracket.
  Read<bool> next_item(bool first);
  Read<void> enter();  // one level deeper, within the nesting limit

  // The string at the cursor, unescaped into `out` (when not null).
  Read<void> scan_string(std::string* out);
  // The number at the cursor: its text, and whether it is an integer.
  struct NumberToken {
    std::string_view text;
    bool integer = false;
  };
  Read<NumberToken> scan_number();
  Read<void> skip_literal();
  // The integer at the cursor, 0 to `max`; `expected` names it in errors.
  Read<std::uint64_t> read_integer(std::string_view expected, std::uint64_t max);
  Read<std::size_t> read_byte_array(std::span<std::uint8_t> room);
  // The room a byte array at the cursor may need: one value per two
  // characters to its closing bracket, plus the block reader's slack.
  std::size_t byte_array_room() const;

  void skip_space();
  // "invalid type: <what is at the cursor>, expected <expected>".
  std::string type_error(std::string_view expected);
  std::string describe_here();
  // `message` + " at line L column C" for the offset.
  std::string error_at(std::string message, std::size_t offset) const;
  std::string error_here(std::string message) const { return error_at(std::move(message), pos_); }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool secret_;
};

// Stores what a read call returned, for the callbacks of read_object:
// `return into(bundle.id, reader.read_string());`.
template <typename T, typename U>
[[nodiscard]] Result<void, std::string> into(T& target, Result<U, std::string> read) {
  if (!read) return Err(std::move(read).error());
  target = std::move(*read);
  return {};
}

}  // namespace ambrel::pq
