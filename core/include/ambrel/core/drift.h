// Drift detection: four detectors compare the current ActionContext with
// what its SessionState recorded, and the DriftEvaluator (name "drift",
// priority 100) turns their signals into a verdict: a violation invalidates
// the session, `warning_threshold` simultaneous warnings refuse the action
// (DRIFT_DETECTED), anything else permits.
//
// Thread safety: detectors and the evaluator are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/core/clock.h"
#include "ambrel/core/evaluator.h"

namespace ambrel {

struct DriftSignal {
  enum class Kind : std::uint8_t { kNoDrift, kWarning, kViolation };
  Kind kind = Kind::kNoDrift;
  std::string detector;
  std::string message;

  static DriftSignal none() { return {}; }
  static DriftSignal warning(std::string_view detector, std::string message) {
    return {Kind::kWarning, std::string(detector), std::move(message)};
  }
  static DriftSignal violation(std::string_view detector, std::string message) {
    return {Kind::kViolation, std::string(detector), std::move(message)};
  }
};

class DriftDetector {
 public:
  virtual ~DriftDetector() = default;
  virtual std::string_view name() const = 0;
  virtual DriftSignal check(const ActionContext& context) const = 0;
  // check() as if `now` were the time; detectors that read no clock ignore it.
  virtual DriftSignal check_at(const ActionContext& context, UtcTime /*now*/) const { return check(context); }
  // What the detector measures, with its thresholds, for explanations:
  // "session age 120 s (warns above 10800 s, violates above 14400 s)".
  virtual std::string figures(const ActionContext& context, UtcTime now) const = 0;
};

// "geo_drift": an IP change mid-session. Strict mode (no max distance)
// violates on any change; tolerant mode warns within the distance, violates
// beyond it or when the distance cannot be computed.
class GeoLocationDrift final : public DriftDetector {
 public:
  explicit GeoLocationDrift(std::optional<double> max_distance_km) : max_distance_km_(max_distance_km) {}
  std::string_view name() const override { return "geo_drift"; }
  DriftSignal check(const ActionContext& context) const override;
  std::string figures(const ActionContext& context, UtcTime now) const override;

 private:
  std::optional<double> max_distance_km_;
};

// "session_age_drift": warns past 3/4 of the maximum age, violates past it.
class SessionAgeDrift final : public DriftDetector {
 public:
  static constexpr std::int64_t kDefaultMaxAgeSecs = 14400;
  explicit SessionAgeDrift(std::int64_t max_age_secs = kDefaultMaxAgeSecs,
                           std::shared_ptr<const Clock> clock = system_clock())
      : max_age_secs_(max_age_secs), clock_(std::move(clock)) {}
  std::string_view name() const override { return "session_age_drift"; }
  DriftSignal check(const ActionContext& context) const override { return check_at(context, clock_->now()); }
  DriftSignal check_at(const ActionContext& context, UtcTime now) const override;
  std::string figures(const ActionContext& context, UtcTime now) const override;

 private:
  std::int64_t max_age_secs_;
  std::shared_ptr<const Clock> clock_;
};

// "device_drift": the device differs from the session's origin device.
class DeviceDrift final : public DriftDetector {
 public:
  std::string_view name() const override { return "device_drift"; }
  DriftSignal check(const ActionContext& context) const override;
  std::string figures(const ActionContext& context, UtcTime now) const override;
};

// "behavior_drift": actions per minute of session age above thresholds.
class BehaviorDrift final : public DriftDetector {
 public:
  static constexpr std::uint64_t kDefaultWarningRate = 30;
  static constexpr std::uint64_t kDefaultViolationRate = 100;
  BehaviorDrift(std::uint64_t warning_rate = kDefaultWarningRate,
                std::uint64_t violation_rate = kDefaultViolationRate,
                std::shared_ptr<const Clock> clock = system_clock())
      : warning_rate_(warning_rate), violation_rate_(violation_rate), clock_(std::move(clock)) {}
  std::string_view name() const override { return "behavior_drift"; }
  DriftSignal check(const ActionContext& context) const override { return check_at(context, clock_->now()); }
  DriftSignal check_at(const ActionContext& context, UtcTime now) const override;
  std::string figures(const ActionContext& context, UtcTime now) const override;

 private:
  std::uint64_t warning_rate_;
  std::uint64_t violation_rate_;
  std::shared_ptr<const Clock> clock_;
};

class DriftEvaluator final : public Evaluator {
 public:
  static constexpr std::uint32_t kPriority = 100;
  static constexpr std::uint64_t kDefaultWarningThreshold = 3;

  DriftEvaluator(std::vector<std::shared_ptr<const DriftDetector>> detectors,
                 std::uint64_t warning_threshold = kDefaultWarningThreshold)
      : detectors_(std::move(detectors)), warning_threshold_(warning_threshold) {}

  // The four detectors in their fixed order with the system's parameters:
  // geo (the given max distance), session age 14400 s, device, behavior 30/100.
  static std::shared_ptr<DriftEvaluator> standard(std::optional<double> geo_max_distance_km,
                                                  std::shared_ptr<const Clock> clock = system_clock());

  std::string_view name() const override { return "drift"; }
  std::uint32_t priority() const override { return kPriority; }
  Verdict evaluate(const ActionContext& context) const override;
  Verdict explain(const ActionContext& context, UtcTime now, Trace& trace) const override;

 private:
  std::vector<std::shared_ptr<const DriftDetector>> detectors_;
  std::uint64_t warning_threshold_;
};

}  // namespace ambrel
