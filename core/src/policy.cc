#include "ambrel/core/policy.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if __has_include(<toml++/toml.hpp>)
#include <toml++/toml.hpp>
#else
#include <toml++/toml.h>
#endif

namespace ambrel {
namespace {

using json::Value;

// A schema violation: the bare message and where the offending value starts
// (unknown for value trees that did not come from a text).
struct SchemaError {
  std::string message;
  json::SourcePos pos;
};

template <typename T>
using Read = Result<T, SchemaError>;

std::unexpected<SchemaError> fail(const Value& at, std::string message) {
  return std::unexpected(SchemaError{std::move(message), at.pos});
}

std::string too_deep_message() {
  return "nesting deeper than " + std::to_string(json::kMaxDepth) + " levels";
}

// ------------------------------------------------------------ message parts

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::unexpected<SchemaError> invalid_type(const Value& value, std::string_view expected) {
  return fail(value,
              "invalid type: " + json::describe(value) + ", expected " + std::string(expected));
}

std::unexpected<SchemaError> unknown_field(const Value& value, std::string_view key,
                                           std::span<const std::string_view> fields) {
  return fail(value, "unknown field `" + std::string(key) + "`, expected " + name_list(fields));
}

std::unexpected<SchemaError> unknown_variant(const Value& value, std::string_view name,
                                             std::span<const std::string_view> variants) {
  return fail(value,
              "unknown variant `" + std::string(name) + "`, expected " + name_list(variants));
}

std::unexpected<SchemaError> duplicate_field(const Value& value, std::string_view key) {
  return fail(value, "duplicate field `" + std::string(key) + "`");
}

// ------------------------------------------------------------ scalar readers

Read<std::string> read_string(const Value& value) {
  if (value.kind() != Value::Kind::kString) return invalid_type(value, "a string");
  return value.as_string();
}

Read<std::uint32_t> read_u32(const Value& value) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  auto out_of_range = [&] {
    return fail(value, "invalid value: integer `" + json::write(value) + "`, expected u32");
  };
  switch (value.kind()) {
    case Value::Kind::kUint:
      if (value.as_uint() > kMax) return out_of_range();
      return static_cast<std::uint32_t>(value.as_uint());
    case Value::Kind::kInt:
      if (value.as_int() < 0 || value.as_int() > std::int64_t{kMax}) return out_of_range();
      return static_cast<std::uint32_t>(value.as_int());
    default:
      return invalid_type(value, "u32");
  }
}

Read<double> read_f64(const Value& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.number_as_double();
}

// A sequence whose every item `read_item` accepts.
template <typename T>
Read<std::vector<T>> read_list(const Value& value, Read<T> (*read_item)(const Value&)) {
  if (value.kind() != Value::Kind::kArray) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.as_array().size());
  for (const Value& item : value.as_array()) {
    AMBREL_ASSIGN_OR_RETURN(T read, read_item(item));
    out.push_back(std::move(read));
  }
  return out;
}

Read<std::vector<std::string>> read_string_list(const Value& value) {
  return read_list(value, read_string);
}

// A text that must be one of `names`; returns its index.
Read<std::size_t> read_name(const Value& value, std::span<const std::string_view> names) {
  AMBREL_ASSIGN_OR_RETURN(const std::string text, read_string(value));
  const auto it = std::ranges::find(names, text);
  if (it == names.end()) return unknown_variant(value, text, names);
  return static_cast<std::size_t>(it - names.begin());
}

// ------------------------------------------------------------ record reader

constexpr std::size_t kMaxFields = 8;
using FieldSet = std::bitset<kMaxFields>;

// Walks the members of a record in document order: rejects keys outside
// `fields` and keys given twice, and hands every other value to
// `read_field(index, value)`. Returns the set of fields that were present.
template <typename ReadField>
Read<FieldSet> read_record(const Value& record, std::span<const std::string_view> fields,
                           ReadField&& read_field) {
  if (record.kind() != Value::Kind::kObject) return invalid_type(record, "a map");
  FieldSet seen;
  for (const auto& [key, value] : record.as_object()) {
    const auto it = std::ranges::find(fields, key);
    if (it == fields.end()) return unknown_field(value, key, fields);
    const auto index = static_cast<std::size_t>(it - fields.begin());
    if (seen.test(index)) return duplicate_field(value, key);
    seen.set(index);
    AMBREL_RETURN_IF_ERROR(read_field(index, value));
  }
  return seen;
}

// Fails with "missing field" for the first of `required` not in `seen`.
Read<void> require(const Value& record, const FieldSet& seen,
                   std::span<const std::string_view> fields,
                   std::initializer_list<std::size_t> required) {
  for (const std::size_t index : required) {
    if (!seen.test(index)) {
      return fail(record, "missing field `" + std::string(fields[index]) + "`");
    }
  }
  return {};
}

// ------------------------------------------------------------- conditions

constexpr std::array<std::string_view, 11> kVariants = {
    "identity_role", "identity_kind", "identity_id",     "action",   "param_max",   "param_min",
    "param_in",      "rate_limit",    "session_age_max", "resource", "time_window"};

constexpr std::array<std::string_view, 5> kKinds = {"user", "agent", "service", "scheduler",
                                                    "external"};

constexpr std::array<PrincipalKind, 5> kKindValues = {PrincipalKind::kUser, PrincipalKind::kAgent,
                                                      PrincipalKind::kService,
                                                      PrincipalKind::kScheduler,
                                                      PrincipalKind::kExternal};

// The object payloads: a record of exactly two required fields.
template <typename First, typename Second>
Read<std::pair<First, Second>> read_pair(const Value& payload,
                                         const std::array<std::string_view, 2>& fields,
                                         Read<First> (*read_first)(const Value&),
                                         Read<Second> (*read_second)(const Value&)) {
  std::pair<First, Second> out{};
  auto read_field = [&](std::size_t index, const Value& value) -> Read<void> {
    if (index == 0) {
      AMBREL_ASSIGN_OR_RETURN(out.first, read_first(value));
    } else {
      AMBREL_ASSIGN_OR_RETURN(out.second, read_second(value));
    }
    return {};
  };
  AMBREL_ASSIGN_OR_RETURN(const FieldSet seen, read_record(payload, fields, read_field));
  AMBREL_RETURN_IF_ERROR(require(payload, seen, fields, {0, 1}));
  return out;
}

// The payload of variant number `variant` (an index into kVariants).
Read<Condition> read_payload(std::size_t variant, const Value& payload) {
  switch (variant) {
    case 0: {
      AMBREL_ASSIGN_OR_RETURN(std::string role, read_string(payload));
      return cond::IdentityRole{std::move(role)};
    }
    case 1: {
      AMBREL_ASSIGN_OR_RETURN(const std::size_t kind, read_name(payload, kKinds));
      return cond::IdentityKind{kKindValues[kind]};
    }
    case 2: {
      AMBREL_ASSIGN_OR_RETURN(std::string id, read_string(payload));
      return cond::IdentityId{std::move(id)};
    }
    case 3: {
      AMBREL_ASSIGN_OR_RETURN(std::string pattern, read_string(payload));
      return cond::Action{std::move(pattern)};
    }
    case 4: {
      AMBREL_ASSIGN_OR_RETURN(auto read,
                              read_pair(payload, {"field", "max"}, read_string, read_f64));
      return cond::ParamMax{std::move(read.first), read.second};
    }
    case 5: {
      AMBREL_ASSIGN_OR_RETURN(auto read,
                              read_pair(payload, {"field", "min"}, read_string, read_f64));
      return cond::ParamMin{std::move(read.first), read.second};
    }
    case 6: {
      AMBREL_ASSIGN_OR_RETURN(
          auto read, read_pair(payload, {"field", "values"}, read_string, read_string_list));
      return cond::ParamIn{std::move(read.first), std::move(read.second)};
    }
    case 7: {
      AMBREL_ASSIGN_OR_RETURN(auto read,
                              read_pair(payload, {"max", "window"}, read_u32, read_string));
      return cond::RateLimit{read.first, std::move(read.second)};
    }
    case 8: {
      AMBREL_ASSIGN_OR_RETURN(std::string duration, read_string(payload));
      return cond::SessionAgeMax{std::move(duration)};
    }
    case 9: {
      AMBREL_ASSIGN_OR_RETURN(std::string pattern, read_string(payload));
      return cond::Resource{std::move(pattern)};
    }
    default: {
      AMBREL_ASSIGN_OR_RETURN(std::string window, read_string(payload));
      return cond::TimeWindow{std::move(window)};
    }
  }
}

// A condition is a map with exactly one key, the variant name.
Read<Condition> read_condition(const Value& value) {
  constexpr std::string_view kExpected = "map with a single key";
  if (value.kind() != Value::Kind::kObject) return invalid_type(value, kExpected);
  const json::Object& members = value.as_object();
  if (members.size() != 1) {
    return fail(value, "invalid length " + std::to_string(members.size()) + ", expected " +
                           std::string(kExpected));
  }
  const auto& [key, payload] = members.front();
  const auto it = std::ranges::find(kVariants, key);
  if (it == kVariants.end()) return unknown_variant(payload, key, kVariants);
  return read_payload(static_cast<std::size_t>(it - kVariants.begin()), payload);
}

// --------------------------------------------------------------- policies

Read<Policy> read_policy(const Value& value) {
  static constexpr std::array<std::string_view, 5> kFields = {"name", "effect", "conditions",
                                                              "description", "priority"};
  static constexpr std::array<std::string_view, 2> kEffects = {"permit", "refuse"};
  Policy policy;
  auto read_field = [&](std::size_t index, const Value& field) -> Read<void> {
    switch (index) {
      case 0: {
        AMBREL_ASSIGN_OR_RETURN(policy.name, read_string(field));
        return {};
      }
      case 1: {
        AMBREL_ASSIGN_OR_RETURN(const std::size_t effect, read_name(field, kEffects));
        policy.effect = effect == 0 ? Effect::kPermit : Effect::kRefuse;
        return {};
      }
      case 2: {
        AMBREL_ASSIGN_OR_RETURN(policy.conditions, read_list(field, read_condition));
        return {};
      }
      case 3: {
        // An explicit null (JSON null, Python None) means "no description".
        if (field.is_null()) return {};
        AMBREL_ASSIGN_OR_RETURN(policy.description, read_string(field));
        return {};
      }
      default: {
        AMBREL_ASSIGN_OR_RETURN(policy.priority, read_u32(field));
        return {};
      }
    }
  };
  AMBREL_ASSIGN_OR_RETURN(const FieldSet seen, read_record(value, kFields, read_field));
  AMBREL_RETURN_IF_ERROR(require(value, seen, kFields, {0, 1, 2}));
  return policy;
}

// The document: a map whose only key is "policies", or its alias "policy".
Read<PolicySet> read_policy_set(const Value& root) {
  static constexpr std::array<std::string_view, 2> kFields = {"policies", "policy"};
  if (root.kind() != Value::Kind::kObject) return invalid_type(root, "a map");
  PolicySet set;
  bool seen = false;
  for (const auto& [key, value] : root.as_object()) {
    if (std::ranges::find(kFields, key) == kFields.end()) return unknown_field(value, key, kFields);
    if (seen) return duplicate_field(value, kFields[0]);
    seen = true;
    AMBREL_ASSIGN_OR_RETURN(set.policies, read_list(value, read_policy));
  }
  return set;
}

// -------------------------------------------------------------------- TOML

std::string toml_message(std::uint32_t line, std::uint32_t column, std::string_view message) {
  return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": " + std::string(message);
}

json::SourcePos toml_pos(const toml::source_position& position) {
  return json::SourcePos{position.line, position.column};
}

// toml++ builds, annotates and destroys its tables recursively, and its own
// nesting limit covers arrays and inline tables only: a header or dotted key
// with tens of thousands of parts overflows the stack inside the parser. This
// scan bounds the nesting before the parser sees the text.
//
// It lexes just enough TOML to skip strings and comments, and estimates the
// depth of each value as the parts of the current [header], plus the dots of
// the key path leading to the value, plus the open brackets and braces around
// it. A ',' starts the next element of the innermost container, so the dots
// of earlier elements (float decimal points among them) do not add up. The
// estimate is at most one level above the depth the conversion below checks
// (for a float at the innermost level) and at least about half of it (each
// [[array]] part is two levels), so it turns away nothing the schema could
// accept (policy documents nest seven levels deep) and toml++ never sees a
// document nested more than a few hundred levels.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  // The offset where the estimate first exceeds kMaxDepth, if it does.
  std::optional<std::size_t> find_too_deep() {
    for (i_ = 0; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (c == '\n') {
        at_line_start_ = open_.empty();
        if (open_.empty()) dots_ = 0;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') continue;
      const bool header = at_line_start_ && c == '[';
      at_line_start_ = false;
      if (c == '#') {
        skip_comment();
      } else if (c == '"' || c == '\'') {
        skip_string();
      } else if (header) {
        const std::size_t start = i_;
        scan_header();
        if (too_deep()) return start;
      } else if (c == '[' || c == '{') {
        open_.push_back(dots_);
        if (too_deep()) return i_;
      } else if ((c == ']' || c == '}') && !open_.empty()) {
        dots_ = open_.back();
        open_.pop_back();
      } else if (c == ',' && !open_.empty()) {
        dots_ = open_.back();
      } else if (c == '.') {
        ++dots_;
        if (too_deep()) return i_;
      }
    }
    return std::nullopt;
  }

 private:
  bool too_deep() const { return header_levels_ + dots_ + open_.size() > json::kMaxDepth; }

  void skip_comment() {
    while (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') ++i_;
  }

  // Leaves i_ on the closing quote (or the last byte before a newline that
  // ends an unterminated single-line string).
  void skip_string() {
    const char quote = text_[i_];
    const std::string_view triple = quote == '"' ? R"(""")" : "'''";
    if (text_.substr(i_, 3) == triple) {
      skip_multiline_string(quote, triple);
      return;
    }
    for (++i_; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (c == quote) return;
      if (c == '\n') break;
      if (c == '\\' && quote == '"' && i_ + 1 < text_.size() && text_[i_ + 1] != '\n') ++i_;
    }
    --i_;
  }

  void skip_multiline_string(char quote, std::string_view triple) {
    for (i_ += 3; i_ < text_.size(); ++i_) {
      if (quote == '"' && text_[i_] == '\\') {
        ++i_;
      } else if (text_.substr(i_, 3) == triple) {
        // Up to two quotes right before the closing delimiter are content.
        std::size_t end = i_ + 3;
        while (end < text_.size() && end < i_ + 5 && text_[end] == quote) ++end;
        i_ = end - 1;
        return;
      }
    }
  }

  // A [table] or [[array.of.tables]] header: its parts replace the levels of
  // the previous header. Leaves i_ on the closing bracket or line end.
  void scan_header() {
    std::size_t dots = 0;
    for (; i_ < text_.size() && text_[i_] != '\n' && text_[i_] != '#'; ++i_) {
      const char c = text_[i_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (c == '.') {
        ++dots;
      } else if (c == ']') {
        break;
      }
    }
    if (i_ < text_.size() && (text_[i_] == '\n' || text_[i_] == '#')) --i_;
    // The table, its parent array for [[...]], and one level per dot.
    header_levels_ = dots + 2;
  }

  std::string_view text_;
  std::size_t i_ = 0;
  bool at_line_start_ = true;
  std::size_t header_levels_ = 0;
  std::size_t dots_ = 0;  // key-path dots of the element being read
  std::vector<std::size_t> open_;  // dots_ when each open [ or { began
};

Read<Value> from_toml_node(const toml::node& node, std::size_t depth);

Read<Value> from_toml_table(const toml::table& table, std::size_t depth) {
  // toml++ keeps keys sorted; restore document order so that the first
  // problem reported is the first one in the text.
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  members.reserve(table.size());
  for (const auto& [key, node] : table) members.emplace_back(&key, &node);
  std::ranges::stable_sort(members, {}, [](const auto& member) {
    const toml::source_position& begin = member.first->source().begin;
    return std::tuple{begin.line, begin.column};
  });
  json::Object object;
  object.reserve(members.size());
  for (const auto& [key, node] : members) {
    AMBREL_ASSIGN_OR_RETURN(Value value, from_toml_node(*node, depth + 1));
    object.emplace_back(std::string(key->str()), std::move(value));
  }
  return Value(std::move(object));
}

Read<Value> from_toml_array(const toml::array& array, std::size_t depth) {
  json::Array items;
  items.reserve(array.size());
  for (const toml::node& node : array) {
    AMBREL_ASSIGN_OR_RETURN(Value value, from_toml_node(node, depth + 1));
    items.push_back(std::move(value));
  }
  return Value(std::move(items));
}

Read<Value> from_toml_scalar(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return Value(std::string(node.as_string()->get()));
    case toml::node_type::integer: {
      const std::int64_t i = node.as_integer()->get();
      return i < 0 ? Value(i) : Value(static_cast<std::uint64_t>(i));
    }
    case toml::node_type::floating_point: return Value(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value(node.as_boolean()->get());
    default: {
      Value at;
      at.pos = toml_pos(node.source().begin);
      return fail(at,
                  "invalid type: date or time, expected a string, number, boolean, array or table");
    }
  }
}

// Converts a TOML node into the value tree, each value carrying its line and
// column. `depth` counts the tables and arrays around and including `node`.
Read<Value> from_toml_node(const toml::node& node, std::size_t depth) {
  const json::SourcePos pos = toml_pos(node.source().begin);
  if ((node.is_table() || node.is_array()) && depth > json::kMaxDepth) {
    Value at;
    at.pos = pos;
    return fail(at, too_deep_message());
  }
  Read<Value> value = node.is_table()   ? from_toml_table(*node.as_table(), depth)
                      : node.is_array() ? from_toml_array(*node.as_array(), depth)
                                        : from_toml_scalar(node);
  if (value) value->pos = pos;
  return value;
}

// The error for a document the nesting scan rejected at `offset`.
PolicyError too_deep_error(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  return PolicyError::parse(
      toml_message(static_cast<std::uint32_t>(1 + std::ranges::count(before, '\n')),
                   static_cast<std::uint32_t>(offset - line_start + 1), too_deep_message()));
}

PolicyError toml_schema_error(const SchemaError& error) {
  // Every converted value has a position; the root table may not.
  const std::uint32_t line = error.pos.known() ? error.pos.line : 1;
  const std::uint32_t column = error.pos.known() ? error.pos.column : 1;
  return PolicyError::parse(toml_message(line, column, error.message));
}

}  // namespace

std::string_view to_string(Effect effect) {
  switch (effect) {
    case Effect::kPermit: return "permit";
    case Effect::kRefuse: return "refuse";
  }
  return "?";
}

static_assert(kVariants.size() == std::variant_size_v<Condition>);

std::string_view condition_key(const Condition& condition) {
  return kVariants[condition.index()];
}

// Compiling keeps each variant at its index.
static_assert(std::variant_size_v<CompiledCondition> == std::variant_size_v<Condition>);

std::string_view condition_key(const CompiledCondition& condition) {
  return kVariants[condition.index()];
}

Result<Value, PolicyError> policy_tree_from_toml(std::string_view toml_text) {
  if (const auto offset = NestingScan(toml_text).find_too_deep()) {
    return Err(too_deep_error(toml_text, *offset));
  }
  toml::parse_result parsed = toml::parse(toml_text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    const toml::source_position& begin = error.source().begin;
    return Err(PolicyError::parse(toml_message(begin.line, begin.column, error.description())));
  }
  Read<Value> tree = from_toml_node(parsed.table(), 1);
  if (!tree) return Err(toml_schema_error(tree.error()));
  return std::move(tree).value();
}

Result<PolicySet, PolicyError> policy_set_from_toml(std::string_view toml_text) {
  AMBREL_ASSIGN_OR_RETURN(const Value tree, policy_tree_from_toml(toml_text));
  Read<PolicySet> set = read_policy_set(tree);
  if (!set) return Err(toml_schema_error(set.error()));
  return std::move(set).value();
}

Result<PolicySet, PolicyError> policy_set_from_json(std::string_view json_text) {
  Result<Value, std::string> tree = json::parse(json_text);
  if (!tree) return Err(PolicyError::parse(std::move(tree).error()));
  Read<PolicySet> set = read_policy_set(*tree);
  if (!set) {
    const SchemaError& error = set.error();
    std::string message = error.message;
    if (error.pos.known()) {
      message += " at line " + std::to_string(error.pos.line) + " column " +
                 std::to_string(error.pos.column);
    }
    return Err(PolicyError::parse(std::move(message)));
  }
  return std::move(set).value();
}

Result<PolicySet, PolicyError> policy_set_from_value(const json::Value& tree) {
  Read<PolicySet> set = read_policy_set(tree);
  if (!set) return Err(PolicyError::parse(std::move(set).error().message));
  return std::move(set).value();
}

}  // namespace ambrel
