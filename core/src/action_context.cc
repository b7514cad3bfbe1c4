#include "ambrel/core/action_context.h"

#include <cmath>

namespace ambrel {

std::string_view to_string(PrincipalKind kind) {
  switch (kind) {
    case PrincipalKind::kUser: return "user";
    case PrincipalKind::kAgent: return "agent";
    case PrincipalKind::kService: return "service";
    case PrincipalKind::kScheduler: return "scheduler";
    case PrincipalKind::kExternal: return "external";
  }
  return "?";
}

std::optional<PrincipalKind> parse_principal_kind(std::string_view text) {
  for (const PrincipalKind kind : {PrincipalKind::kUser, PrincipalKind::kAgent, PrincipalKind::kService,
                                   PrincipalKind::kScheduler, PrincipalKind::kExternal}) {
    if (to_string(kind) == text) return kind;
  }
  return std::nullopt;
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double k = 0.017453292519943295;  // pi / 180
  constexpr double kEarthRadiusKm = 6371.0;
  const double dlat = (lat2 - lat1) * k;
  const double dlon = (lon2 - lon1) * k;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * k) * std::cos(lat2 * k) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * std::asin(std::sqrt(a)) * kEarthRadiusKm;
}

std::optional<double> GeoLocation::distance_km(const GeoLocation& other) const {
  if (!latitude || !longitude || !other.latitude || !other.longitude) return std::nullopt;
  return haversine_km(*latitude, *longitude, *other.latitude, *other.longitude);
}

SessionState SessionState::make_new() {
  SessionState state;
  state.session_id = Uuid::new_v4();
  state.started_at = UtcTime::now();
  return state;
}

ActionContext ActionContext::make(std::string principal_id, PrincipalKind principal_kind,
                                  std::vector<std::string> roles, std::string action_name,
                                  std::optional<std::string> resource, Params params,
                                  SessionState session, std::optional<IpAddr> ip,
                                  std::optional<GeoLocation> current_geo,
                                  std::optional<DeviceFingerprint> device) {
  ActionContext context;
  context.principal_id = std::move(principal_id);
  context.principal_kind = principal_kind;
  context.roles = std::move(roles);
  context.action_name = std::move(action_name);
  context.resource = std::move(resource);
  context.params = std::move(params);
  context.session = std::move(session);
  context.ip = ip;
  context.current_geo = std::move(current_geo);
  context.device = std::move(device);
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = UtcTime::now();
  return context;
}

Result<Uuid, InputError> uuid_argument(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return Uuid::new_v4();
  auto parsed = Uuid::parse(*text);
  if (!parsed) return Err(InputError{std::string(name) + " not a UUID: " + parsed.error()});
  return *parsed;
}

namespace {

Result<std::optional<IpAddr>, InputError> ip_argument(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return std::optional<IpAddr>();
  auto parsed = IpAddr::parse(*text);
  if (!parsed) return Err(InputError{std::string(name) + " not an IP address: '" + *text + "'"});
  return parsed;
}

InputError param_error(std::string_view key, std::string_view expected, std::string_view got) {
  return InputError{"parameter '" + std::string(key) + "' must be " + std::string(expected) + ", got " +
                    std::string(got)};
}

InputError not_finite(std::string_view key, double number) {
  return param_error(key, "a finite number", std::isnan(number) ? "nan" : number > 0 ? "inf" : "-inf");
}

// Why a parameter is refused, if it is.
std::optional<InputError> param_refusal(std::string_view key, const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kString:
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
      return std::nullopt;
    case json::Value::Kind::kFloat:
      if (std::isfinite(value.as_float())) return std::nullopt;
      return not_finite(key, value.as_float());
    default:
      return param_error(key, "a number or a text", json::kind_name(value.kind()));
  }
}

// Fills a default context from `input`; see build_context.
Result<void, InputError> fill_context(ActionContext& context, ContextInput&& input) {
  const auto kind = parse_principal_kind(input.principal_kind);
  if (!kind) return Err(InputError{"unknown principal kind: " + input.principal_kind});
  context.principal_kind = *kind;
  SessionState& session = context.session;
  if (input.session_started_at) {
    const auto started = UtcTime::from_unix(*input.session_started_at);
    if (!started) {
      return Err(InputError{"session_started_at: " + std::to_string(*input.session_started_at) +
                            " is not a valid unix timestamp"});
    }
    session.started_at = *started;
  } else {
    session.started_at = UtcTime::now();
  }
  for (const auto& [key, value] : input.params) {
    if (auto refused = param_refusal(key, value)) return Err(std::move(*refused));
  }
  context.params = std::move(input.params);
  AMBREL_ASSIGN_OR_RETURN(context.ip, ip_argument("ip", input.ip));
  AMBREL_ASSIGN_OR_RETURN(session.session_id, uuid_argument("session_id", input.session_id));
  AMBREL_ASSIGN_OR_RETURN(session.origin_ip, ip_argument("origin_ip", input.origin_ip));
  session.action_count = input.action_count.value_or(0);
  session.origin_device = std::move(input.origin_device);
  session.origin_geo = std::move(input.origin_geo);
  context.principal_id = std::move(input.principal_id);
  context.roles = std::move(input.roles);
  context.action_name = std::move(input.action_name);
  context.resource = std::move(input.resource);
  context.current_geo = std::move(input.current_geo);
  context.device = std::move(input.device);
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = UtcTime::now();
  return {};
}

}  // namespace

Result<ActionContext, InputError> build_context(ContextInput&& input) {
  // Filled in place and returned by one return statement, so that the
  // context is never moved here: each move of one shows in the cost of an
  // evaluation from Python.
  Result<ActionContext, InputError> built(std::in_place);
  if (auto filled = fill_context(*built, std::move(input)); !filled) built = Err(std::move(filled).error());
  return built;
}

Result<void, InputError> set_param(ActionContext& context, std::string&& key, double number) {
  if (!std::isfinite(number)) return Err(not_finite(key, number));
  context.params.insert_or_assign(std::move(key), json::Value(number));
  return {};
}

void set_param(ActionContext& context, std::string&& key, std::string&& text) {
  context.params.insert_or_assign(std::move(key), json::Value(std::move(text)));
}

}  // namespace ambrel
