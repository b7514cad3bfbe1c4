#include "ambrel/core/drift.h"

#include <charconv>
#include <cmath>

#include "ambrel/core/explain.h"
#include "ambrel/core/log.h"

namespace ambrel {
namespace {

constexpr std::string_view kTarget = "ambrel_core::drift";
constexpr std::string_view kArrow = " \u2192 ";
constexpr std::int64_t kSecondsPerMinute = 60;

// One digit after the point, rounded as printf's "%.1f" does.
std::string one_decimal(double value) {
  // Fixed notation of the largest double needs 309 integer digits.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr);
}

// "{origin} → {current}" followed by " (current geo: FR/Paris)" when the
// context knows where it is. The region is never shown.
std::string ip_change(const IpAddr& origin, const IpAddr& current, const std::optional<GeoLocation>& geo) {
  std::string out = origin.to_string();
  out += kArrow;
  out += current.to_string();
  if (geo) {
    out += " (current geo: ";
    out += geo->country_code;
    if (geo->city) {
      out += '/';
      out += *geo->city;
    }
    out += ')';
  }
  return out;
}

// The Haversine distance from the session's origin to where the action
// comes from now; absent when a location or a coordinate is missing.
std::optional<double> travelled_km(const ActionContext& context) {
  if (!context.session.origin_geo || !context.current_geo) return std::nullopt;
  return context.session.origin_geo->distance_km(*context.current_geo);
}

// 3/4 of `max`, truncated toward zero, without overflowing 3 * max.
// Exact because max / 4 and max % 4 never have opposite signs.
std::int64_t three_quarters(std::int64_t max) {
  return 3 * (max / 4) + (3 * (max % 4)) / 4;
}

}  // namespace

DriftSignal GeoLocationDrift::check(const ActionContext& context) const {
  const auto& origin = context.session.origin_ip;
  const auto& current = context.ip;
  if (!origin || !current || *origin == *current) return DriftSignal::none();

  if (!max_distance_km_) {
    return DriftSignal::violation(
        name(), "IP changed mid-session: " + ip_change(*origin, *current, context.current_geo));
  }
  const double limit = *max_distance_km_;
  const std::optional<double> distance = travelled_km(context);
  // Coordinates that are not finite give no usable distance: fail closed.
  if (!distance || !std::isfinite(*distance)) {
    return DriftSignal::violation(name(), "IP changed mid-session and geo distance is unverifiable: " +
                                              ip_change(*origin, *current, context.current_geo));
  }
  // Written as !(d <= D) so that a NaN limit violates instead of tolerating.
  if (!(*distance <= limit)) {
    return DriftSignal::violation(name(), "IP changed mid-session and moved " + one_decimal(*distance) +
                                              "km (> " + one_decimal(limit) + "km threshold): " +
                                              ip_change(*origin, *current, context.current_geo));
  }
  return DriftSignal::warning(name(), "IP changed mid-session but within " + one_decimal(limit) +
                                          "km threshold (" + one_decimal(*distance) +
                                          "km): " + ip_change(*origin, *current, context.current_geo));
}

[[gnu::cold]] std::string GeoLocationDrift::figures(const ActionContext& context, UtcTime /*now*/) const {
  const auto& origin = context.session.origin_ip;
  const auto& current = context.ip;
  if (!origin || !current) {
    return std::string("no IP change to look at: ") + (origin ? "" : "no origin IP") +
           (!origin && !current ? ", " : "") + (current ? "" : "no current IP");
  }
  if (*origin == *current) return "IP unchanged: " + origin->to_string();
  std::string out = "IP changed: " + ip_change(*origin, *current, context.current_geo);
  if (!max_distance_km_) return out + " (strict: any change violates)";
  const std::optional<double> distance = travelled_km(context);
  out += " (tolerates up to " + one_decimal(*max_distance_km_) + " km; ";
  return out + (distance ? "moved " + one_decimal(*distance) + " km)" : "no distance without both locations' coordinates)");
}

[[gnu::cold]] std::string SessionAgeDrift::figures(const ActionContext& context, UtcTime now) const {
  return "session age " + std::to_string(now.whole_seconds_since(context.session.started_at)) + " s (warns above " +
         std::to_string(three_quarters(max_age_secs_)) + " s, violates above " + std::to_string(max_age_secs_) + " s)";
}

[[gnu::cold]] std::string DeviceDrift::figures(const ActionContext& context, UtcTime /*now*/) const {
  const auto& origin = context.session.origin_device;
  const auto& current = context.device;
  if (!origin || !current) return "no device change to look at";
  return *origin == *current ? "device unchanged: " + origin->hash : "device changed: " + origin->hash + std::string(kArrow) + current->hash;
}

DriftSignal SessionAgeDrift::check_at(const ActionContext& context, UtcTime now) const {
  const std::int64_t age = now.whole_seconds_since(context.session.started_at);
  if (age > max_age_secs_) {
    return DriftSignal::violation(name(), "session age (" + std::to_string(age) + "s) exceeds maximum (" +
                                              std::to_string(max_age_secs_) + "s)");
  }
  if (age > three_quarters(max_age_secs_)) {
    return DriftSignal::warning(name(), "session approaching max age (" + std::to_string(age) + "s / " +
                                            std::to_string(max_age_secs_) + "s)");
  }
  return DriftSignal::none();
}

DriftSignal DeviceDrift::check(const ActionContext& context) const {
  const auto& origin = context.session.origin_device;
  const auto& current = context.device;
  if (!origin || !current || *origin == *current) return DriftSignal::none();
  return DriftSignal::violation(name(), "device fingerprint changed mid-session");
}

// Young sessions (and those starting in the future) count as one minute,
// so a burst right after login is measured against a full minute.
static std::int64_t session_minutes(const ActionContext& context, UtcTime now) {
  const std::int64_t age = now.whole_seconds_since(context.session.started_at);
  return age / kSecondsPerMinute < 2 ? 1 : age / kSecondsPerMinute;
}

[[gnu::cold]] std::string BehaviorDrift::figures(const ActionContext& context, UtcTime now) const {
  const std::int64_t minutes = session_minutes(context, now);
  return std::to_string(context.session.action_count) + " actions over " + std::to_string(minutes) + " min: " +
         std::to_string(context.session.action_count / static_cast<std::uint64_t>(minutes)) +
         "/min (warns above " + std::to_string(warning_rate_) + ", violates above " +
         std::to_string(violation_rate_) + ")";
}

DriftSignal BehaviorDrift::check_at(const ActionContext& context, UtcTime now) const {
  const std::int64_t minutes = session_minutes(context, now);
  const std::uint64_t rate = context.session.action_count / static_cast<std::uint64_t>(minutes);
  if (rate > violation_rate_) {
    return DriftSignal::violation(name(), "action rate (" + std::to_string(rate) +
                                              "/min) exceeds violation threshold (" +
                                              std::to_string(violation_rate_) + ")");
  }
  if (rate > warning_rate_) {
    return DriftSignal::warning(name(), "elevated action rate: " + std::to_string(rate) + "/min");
  }
  return DriftSignal::none();
}

std::shared_ptr<DriftEvaluator> DriftEvaluator::standard(std::optional<double> geo_max_distance_km,
                                                         std::shared_ptr<const Clock> clock) {
  std::vector<std::shared_ptr<const DriftDetector>> detectors{
      std::make_shared<GeoLocationDrift>(geo_max_distance_km),
      std::make_shared<SessionAgeDrift>(SessionAgeDrift::kDefaultMaxAgeSecs, clock),
      std::make_shared<DeviceDrift>(),
      std::make_shared<BehaviorDrift>(BehaviorDrift::kDefaultWarningRate, BehaviorDrift::kDefaultViolationRate,
                                      std::move(clock)),
  };
  return std::make_shared<DriftEvaluator>(std::move(detectors));
}

namespace {

// Runs the detectors in order and turns their signals into the verdict:
// the first violation invalidates the session, enough warnings refuse.
// `signal_of` runs one detector; `observe` sees each signal (evaluate() logs
// it, explain() adds it to a trace). Only the number of warnings matters, so
// none are kept: the common path (no signal at all) must not allocate.
template <typename SignalOf, typename Observe>
Verdict drift_verdict(const std::vector<std::shared_ptr<const DriftDetector>>& detectors,
                      std::uint64_t warning_threshold, std::string_view evaluator,
                      const ActionContext& context, UtcTime now, SignalOf&& signal_of, Observe&& observe) {
  std::uint64_t warnings = 0;
  for (const auto& detector : detectors) {
    DriftSignal signal = signal_of(*detector);
    observe(*detector, signal);
    if (signal.kind == DriftSignal::Kind::kWarning) ++warnings;
    if (signal.kind == DriftSignal::Kind::kViolation) {
      return Invalidate{InvalidationScope{std::move(signal.message), std::string(evaluator),
                                          InvalidationTarget::for_session(context.session.session_id)}};
    }
  }
  if (warnings >= warning_threshold) {
    return Refuse{std::string(evaluator),
                  std::to_string(warnings) + " concurrent drift warnings (threshold: " +
                      std::to_string(warning_threshold) + ")",
                  RefuseCode::kDriftDetected};
  }
  return Verdict(std::in_place_type<Permit>, PermitToken::make(context.evaluation_id, context.action_name, now));
}

}  // namespace

Verdict DriftEvaluator::evaluate(const ActionContext& context) const {
  return drift_verdict(
      detectors_, warning_threshold_, name(), context, UtcTime::now(),
      [&](const DriftDetector& detector) { return detector.check(context); },
      [](const DriftDetector&, const DriftSignal& signal) {
        if (signal.kind == DriftSignal::Kind::kWarning) {
          AMBREL_LOG(kWarn, kTarget, "drift warning", {"detector", signal.detector}, {"message", signal.message});
        } else if (signal.kind == DriftSignal::Kind::kViolation) {
          AMBREL_LOG(kError, kTarget, "drift violation", {"detector", signal.detector},
                     {"message", signal.message});
        }
      });
}

[[gnu::cold]] Verdict DriftEvaluator::explain(const ActionContext& context, UtcTime now, Trace& trace) const {
  return drift_verdict(
      detectors_, warning_threshold_, name(), context, now,
      [&](const DriftDetector& detector) { return detector.check_at(context, now); },
      [&](const DriftDetector& detector, const DriftSignal& signal) {
        std::string reason = detector.figures(context, now);
        if (signal.kind == DriftSignal::Kind::kWarning) reason = "warning: " + signal.message + "; " + reason;
        if (signal.kind == DriftSignal::Kind::kViolation) reason = "violation: " + signal.message + "; " + reason;
        trace.add(ExplainStep{ExplainStep::Kind::kDetector, std::string(name()), std::nullopt,
                              std::string(detector.name()), signal.kind == DriftSignal::Kind::kNoDrift,
                              std::move(reason)});
      });
}

}  // namespace ambrel
