// A request of `ambrel evaluate`: JSON text read by the general JSON reader,
// its object mapped to the context's inputs as the command line maps them
// (the same keys and records; a value of the wrong type is refused before
// the core sees it), then the core's context builder, set_param for each
// parameter, and one evaluation by a fixed policy set and the drift checks.
// The command line reads JSON with Python's reader, which also takes NaN and
// Infinity: here the strings "NaN", "Infinity" and "-Infinity" stand for
// them wherever a number goes.
//
// Checks: the builder accepts exactly the requests whose values the core's
// own readers accept (principal kind, time stamp, IPs, session UUID),
// refusing the first failing one in its documented order by name; a built
// context holds the values given; a parameter that is not finite is refused
// and leaves the context as it was; the session writes to JSON that reads
// back the same (a stored session must read back), but for coordinates that
// are not finite, which are written as null.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel/core/action_context.h"
#include "ambrel/core/clock.h"
#include "ambrel/core/drift.h"
#include "ambrel/core/json.h"
#include "ambrel/core/policy.h"
#include "ambrel/core/policy_evaluator.h"
#include "ambrel/core/verdict.h"
#include "fuzz_fixtures.h"

namespace {

using namespace ambrel;
using fuzz::fixture_failure;
using json::Value;

// A member's value, false when it has a type the command line refuses.
// Absent and null members leave `out` empty.
bool read_text(const Value* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (value->kind() != Value::Kind::kString) return false;
  out = value->as_string();
  return true;
}

bool read_number(const Value* value, std::optional<double>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_number()) {
    out = value->number_as_double();
    return true;
  }
  if (value->kind() != Value::Kind::kString) return false;
  const std::string& text = value->as_string();
  if (text == "NaN") out = std::numeric_limits<double>::quiet_NaN();
  else if (text == "Infinity") out = std::numeric_limits<double>::infinity();
  else if (text == "-Infinity") out = -std::numeric_limits<double>::infinity();
  else return false;
  return true;
}

// An object with only `keys`, the first `required` of them present.
bool is_record(const Value& value, std::initializer_list<std::string_view> keys, std::size_t required) {
  if (value.kind() != Value::Kind::kObject) return false;
  for (const auto& [key, member] : value.as_object()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (value.find(*(keys.begin() + i)) == nullptr) return false;
  }
  return true;
}

bool read_geo(const Value* value, std::optional<GeoLocation>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!is_record(*value, {"country_code", "region", "city", "latitude", "longitude"}, 1)) return false;
  std::optional<std::string> country;
  GeoLocation geo;
  if (!read_text(value->find("country_code"), country) || !country || !read_text(value->find("region"), geo.region) ||
      !read_text(value->find("city"), geo.city) || !read_number(value->find("latitude"), geo.latitude) ||
      !read_number(value->find("longitude"), geo.longitude)) {
    return false;
  }
  geo.country_code = std::move(*country);
  out = std::move(geo);
  return true;
}

bool read_device(const Value* value, std::optional<DeviceFingerprint>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!is_record(*value, {"hash", "description"}, 1)) return false;
  std::optional<std::string> hash;
  DeviceFingerprint device;
  if (!read_text(value->find("hash"), hash) || !hash || !read_text(value->find("description"), device.description)) {
    return false;
  }
  device.hash = std::move(*hash);
  out = std::move(device);
  return true;
}

// Integers as Python has them: any size, so a value beyond the field's type
// is refused (OverflowError) before the core sees it.
template <typename T>
bool read_integer(const Value* value, std::optional<T>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (value->kind() == Value::Kind::kUint && value->as_uint() <= std::uint64_t{std::numeric_limits<T>::max()}) {
    out = static_cast<T>(value->as_uint());
    return true;
  }
  if (value->kind() == Value::Kind::kInt && std::numeric_limits<T>::is_signed) {
    out = static_cast<T>(value->as_int());
    return true;
  }
  return false;
}

bool read_input(const Value& request, ContextInput& input) {
  if (!is_record(request,
                 {"principal_id", "principal_kind", "action_name", "roles", "resource", "params", "ip", "session_id",
                  "current_geo", "origin_geo", "origin_ip", "device", "origin_device", "session_started_at",
                  "action_count"},
                 3)) {
    return false;
  }
  std::optional<std::string> principal_id, principal_kind, action_name;
  if (!read_text(request.find("principal_id"), principal_id) || !principal_id ||
      !read_text(request.find("principal_kind"), principal_kind) || !principal_kind ||
      !read_text(request.find("action_name"), action_name) || !action_name) {
    return false;
  }
  input.principal_id = std::move(*principal_id);
  input.principal_kind = std::move(*principal_kind);
  input.action_name = std::move(*action_name);
  if (const Value* roles = request.find("roles"); roles != nullptr && !roles->is_null()) {
    if (roles->kind() != Value::Kind::kArray) return false;
    for (const Value& role : roles->as_array()) {
      if (role.kind() != Value::Kind::kString) return false;
      input.roles.push_back(role.as_string());
    }
  }
  return read_text(request.find("resource"), input.resource) && read_text(request.find("ip"), input.ip) &&
         read_text(request.find("session_id"), input.session_id) &&
         read_text(request.find("origin_ip"), input.origin_ip) &&
         read_geo(request.find("current_geo"), input.current_geo) &&
         read_geo(request.find("origin_geo"), input.origin_geo) && read_device(request.find("device"), input.device) &&
         read_device(request.find("origin_device"), input.origin_device) &&
         read_integer(request.find("session_started_at"), input.session_started_at) &&
         read_integer(request.find("action_count"), input.action_count);
}

// What the builder's error must start with, by the core's own readers: the
// first failing check in the documented order; nullopt when all pass.
std::optional<std::string_view> first_refusal(const ContextInput& input) {
  if (!parse_principal_kind(input.principal_kind)) return "unknown principal kind: ";
  if (input.session_started_at && !UtcTime::from_unix(*input.session_started_at)) return "session_started_at: ";
  if (input.ip && !IpAddr::parse(*input.ip)) return "ip not an IP address: ";
  if (input.session_id && !Uuid::parse(*input.session_id)) return "session_id not a UUID: ";
  if (input.origin_ip && !IpAddr::parse(*input.origin_ip)) return "origin_ip not an IP address: ";
  return std::nullopt;
}

// Equal, a NaN coordinate being equal to a NaN one.
bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  return a == b || (a && b && std::isnan(*a) && std::isnan(*b));
}
bool same_geo(const std::optional<GeoLocation>& a, const std::optional<GeoLocation>& b) {
  if (!a || !b) return !a && !b;
  return a->country_code == b->country_code && a->region == b->region && a->city == b->city &&
         same_number(a->latitude, b->latitude) && same_number(a->longitude, b->longitude);
}
// The session as JSON keeps it: a coordinate that is not finite (outside
// what the engine supports) is written as null and reads back absent.
SessionState as_stored(SessionState session) {
  if (session.origin_geo) {
    for (std::optional<double>* coordinate : {&session.origin_geo->latitude, &session.origin_geo->longitude}) {
      if (*coordinate && !std::isfinite(**coordinate)) coordinate->reset();
    }
  }
  return session;
}

void check_built(const ActionContext& context, const ContextInput& input) {
  const bool same = context.principal_id == input.principal_id && context.action_name == input.action_name &&
                    context.roles == input.roles && context.resource == input.resource &&
                    context.ip == (input.ip ? IpAddr::parse(*input.ip) : std::nullopt) &&
                    context.session.origin_ip == (input.origin_ip ? IpAddr::parse(*input.origin_ip) : std::nullopt) &&
                    (!input.session_id || context.session.session_id == *Uuid::parse(*input.session_id)) &&
                    (!input.session_started_at ||
                     context.session.started_at == *UtcTime::from_unix(*input.session_started_at)) &&
                    context.session.action_count == input.action_count.value_or(0) &&
                    same_geo(context.current_geo, input.current_geo) && same_geo(context.session.origin_geo, input.origin_geo) &&
                    context.device == input.device && context.session.origin_device == input.origin_device;
  if (!same) fixture_failure("the built context does not hold the request's values");
}

// The parameters, as the command line sets them one by one: numbers (a
// boolean as 1 or 0) and texts; false for any other value.
bool set_params(const Value* params, ActionContext& context) {
  if (params == nullptr || params->is_null()) return true;
  if (params->kind() != Value::Kind::kObject) return false;
  for (const auto& [key, value] : params->as_object()) {
    if (value.kind() == Value::Kind::kBool) {
      (void)set_param(context, std::string(key), value.as_bool() ? 1.0 : 0.0);
      continue;
    }
    std::optional<double> number;
    if (value.kind() == Value::Kind::kString && !read_number(&value, number)) {
      set_param(context, std::string(key), std::string(value.as_string()));
      continue;
    }
    if (!read_number(&value, number) || !number) return false;
    const Params before = context.params;
    const auto set = set_param(context, std::string(key), *number);
    if (set.has_value() != std::isfinite(*number)) fixture_failure("set_param took a number that is not finite");
    if (!set && !(context.params == before)) fixture_failure("a refused parameter changed the context");
    if (!set && !set.error().message.starts_with("parameter '" + key + "' must be")) {
      fixture_failure("a refused parameter's error: " + set.error().message);
    }
  }
  return true;
}

void evaluate_once(const ActionContext& context) {
  static const auto clock = std::make_shared<FixedClock>(*UtcTime::from_unix(1767268800));
  static const PolicySet* const policies = [] {
    auto loaded = policy_set_from_json(R"({"policies": [
      {"name": "big", "effect": "refuse", "conditions": [{"param_min": {"field": "amount", "min": 1000}}]},
      {"name": "eu", "effect": "permit", "conditions": [{"param_in": {"field": "region", "values": ["eu", "fr"]}},
                                                        {"param_max": {"field": "amount", "max": 500}},
                                                        {"session_age_max": "1h"}]},
      {"name": "agents", "effect": "permit", "conditions": [{"identity_kind": "agent"}, {"action": "files.*"},
                                                            {"rate_limit": {"max": 3, "window": "1m"}}]}]})");
    if (!loaded) fixture_failure("the fixed policy set does not load: " + loaded.error().to_string());
    return new PolicySet(std::move(*loaded));
  }();
  static const PolicyEvaluator evaluator(*policies, nullptr, clock);
  static const auto drift = DriftEvaluator::standard(250.0, clock);
  (void)evaluator.evaluate(context);
  (void)drift->evaluate(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = json::parse(fuzz::text_of(data, size));
  if (!request) return 0;
  ContextInput input;
  if (!read_input(*request, input)) return 0;
  const ContextInput given = input;
  const std::optional<std::string_view> expected = first_refusal(given);
  auto built = build_context(std::move(input));
  if (built.has_value() != !expected.has_value()) {
    fixture_failure(built ? "the builder took a request that a core reader refuses: " + std::string(*expected)
                          : "the builder refused a request that the core readers take: " + built.error().message);
  }
  if (!built) {
    if (!built.error().message.starts_with(*expected)) {
      fixture_failure("refused with \"" + built.error().message + "\", expected \"" + std::string(*expected) + "...\"");
    }
    return 0;
  }
  check_built(*built, given);
  if (!set_params(request->find("params"), *built)) return 0;

  const std::string stored = session_state_to_json_text(built->session);
  const auto read_back = session_state_from_json_text(stored);
  if (!read_back) fixture_failure("a built session does not read back: " + read_back.error() + ": " + stored);
  if (!(*read_back == as_stored(built->session))) fixture_failure("a built session changed when read back: " + stored);
  evaluate_once(*built);
  return 0;
}
