#include "ambrel/core/verdict.h"

#include <cmath>
#include <cstdio>

namespace ambrel {
namespace {

// Appends `text` in double quotes, escaping backslash, quote and controls.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(c));
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_le64(std::vector<std::uint8_t>& out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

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

PermitToken PermitToken::make(const Uuid& evaluation_id, std::string_view action_name, UtcTime now) {
  PermitToken token;
  token.token_id = Uuid::new_v4();
  token.evaluation_id = evaluation_id;
  token.issued_at = now;
  // Clamped at the end of the representable range, which no real clock reaches.
  token.expires_at = now.plus_seconds(kLifetimeSeconds).value_or(now);
  token.action_name = std::string(action_name);
  return token;
}

std::vector<std::uint8_t> PermitToken::canonical_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(48 + action_name.size());
  out.insert(out.end(), token_id.bytes().begin(), token_id.bytes().end());
  out.insert(out.end(), evaluation_id.bytes().begin(), evaluation_id.bytes().end());
  append_le64(out, issued_at.unix_seconds());
  append_le64(out, expires_at.unix_seconds());
  out.insert(out.end(), action_name.begin(), action_name.end());
  return out;
}

std::string_view to_string(RefuseCode code) {
  switch (code) {
    case RefuseCode::kIdentityFailed: return "IDENTITY_FAILED";
    case RefuseCode::kPolicyDenied: return "POLICY_DENIED";
    case RefuseCode::kNoPolicyMatch: return "NO_POLICY_MATCH";
    case RefuseCode::kRateLimitExceeded: return "RATE_LIMIT_EXCEEDED";
    case RefuseCode::kSessionInvalid: return "SESSION_INVALID";
    case RefuseCode::kInvariantViolation: return "INVARIANT_VIOLATION";
    case RefuseCode::kDriftDetected: return "DRIFT_DETECTED";
    case RefuseCode::kPermitExpired: return "PERMIT_EXPIRED";
  }
  return "?";
}

std::string InvalidationTarget::to_string() const {
  std::string out;
  switch (kind) {
    case Kind::kSession:
      return "Session(" + session.to_string() + ")";
    case Kind::kPrincipal:
      out = "Principal(";
      break;
    case Kind::kRole:
      out = "Role(";
      break;
  }
  append_quoted(out, id);
  out.push_back(')');
  return out;
}

std::string InvalidationScope::to_string() const {
  return "invalidate " + target.to_string() + " by " + evaluator + ": " + reason;
}

std::string Refuse::to_string() const {
  std::string out = "[";
  out += ambrel::to_string(code);
  out += "] ";
  out += evaluator;
  out += ": ";
  out += reason;
  return out;
}

AuditEntry audit_entry_of(const ActionContext& context, const Verdict& verdict) {
  AuditEntry entry;
  entry.id = Uuid::new_v4();
  entry.evaluation_id = context.evaluation_id;
  entry.timestamp = context.timestamp;
  entry.principal_id = context.principal_id;
  entry.action_name = context.action_name;
  entry.resource = context.resource;
  entry.session_id = context.session.session_id;
  if (context.ip) entry.ip = context.ip->to_string();
  if (const auto* permit = std::get_if<Permit>(&verdict)) {
    entry.verdict = "permit";
    entry.verdict_detail = "token_id=" + permit->token.token_id.to_string();
  } else if (const auto* refuse = std::get_if<Refuse>(&verdict)) {
    entry.verdict = "refuse";
    entry.verdict_detail = "[" + std::string(to_string(refuse->code)) + "] " + refuse->reason;
    entry.decided_by = refuse->evaluator;
  } else {
    const auto& scope = std::get<Invalidate>(verdict).scope;
    entry.verdict = "invalidate";
    entry.verdict_detail = scope.to_string();
    entry.decided_by = scope.evaluator;
  }
  return entry;
}

// ---------------------------------------------------------------- JSON forms
// (below: to_json / *_from_json for GeoLocation, DeviceFingerprint,
// SessionState and InvalidationScope)

}  // namespace ambrel
