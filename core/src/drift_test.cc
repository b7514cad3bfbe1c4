#include "ambrel/core/drift.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <ostream>

#include "testing/allocation_watch.h"  // the hot path is shown to allocate nothing
#include "testing/log_capture.h"

namespace ambrel {

// Readable failures for signal kinds (found by argument-dependent lookup).
void PrintTo(DriftSignal::Kind kind, std::ostream* out) {
  constexpr const char* kNames[] = {"NoDrift", "Warning", "Violation"};
  *out << kNames[static_cast<int>(kind)];
}

namespace {

using testing::LogCapture;
using Kind = DriftSignal::Kind;

const UtcTime kNow = *UtcTime::from_unix(1'700'000'000);
constexpr std::int64_t kHour = 3600;

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

GeoLocation paris() { return {"FR", "Ile-de-France", "Paris", 48.8566, 2.3522}; }
GeoLocation lyon() { return {"FR", "Auvergne-Rhone-Alpes", "Lyon", 45.764, 4.8357}; }
GeoLocation new_york() { return {"US", "NY", "New York", 40.7128, -74.0060}; }

// A session started `age_secs` before kNow (plus `extra_nanos` later), with
// nothing else known.
ActionContext context_aged(std::int64_t age_secs, std::uint32_t extra_nanos = 0) {
  ActionContext context;
  context.principal_id = "agent-7";
  context.action_name = "files.read";
  context.evaluation_id = Uuid::new_v4();
  context.timestamp = kNow;
  context.session.session_id = Uuid::new_v4();
  context.session.started_at = *UtcTime::from_unix(kNow.unix_seconds() - age_secs, extra_nanos);
  return context;
}

std::shared_ptr<const Clock> fixed_clock() { return std::make_shared<FixedClock>(kNow); }

// ------------------------------------------------------------------ geo

TEST(GeoLocationDrift, ANaNDistanceLimitToleratesNothing) {
  ActionContext context = context_aged(0);
  context.session.origin_ip = ip("10.0.0.1");
  context.ip = ip("10.0.0.2");
  context.session.origin_geo = paris();
  context.current_geo = lyon();
  EXPECT_EQ(GeoLocationDrift(std::nan("")).check(context).kind, Kind::kViolation);
  EXPECT_EQ(GeoLocationDrift(1000.0).check(context).kind, Kind::kWarning);
}

TEST(GeoLocationDrift, ComparesAddressesAndDistances) {
  struct Case {
    const char* name;
    std::optional<double> max_km;
    std::optional<IpAddr> origin_ip;
    std::optional<IpAddr> current_ip;
    std::optional<GeoLocation> origin_geo;
    std::optional<GeoLocation> current_geo;
    Kind kind;
    std::string message;
  };
  GeoLocation no_city = paris();
  no_city.city.reset();
  GeoLocation no_coordinates{"FR", std::nullopt, "Lyon", std::nullopt, std::nullopt};
  GeoLocation no_longitude = paris();
  no_longitude.longitude.reset();
  const auto v4 = ip("10.0.0.1");
  const auto v4b = ip("10.0.0.2");

  const Case cases[] = {
      {"no current ip", std::nullopt, v4, std::nullopt, paris(), new_york(), Kind::kNoDrift, ""},
      {"no origin ip", 500.0, std::nullopt, v4b, paris(), new_york(), Kind::kNoDrift, ""},
      {"same ip far away", 500.0, v4, v4, paris(), new_york(), Kind::kNoDrift, ""},
      {"strict, no geo", std::nullopt, v4, v4b, std::nullopt, std::nullopt, Kind::kViolation,
       "IP changed mid-session: 10.0.0.1 \u2192 10.0.0.2"},
      {"strict, current geo with city", std::nullopt, v4, v4b, std::nullopt, paris(), Kind::kViolation,
       "IP changed mid-session: 10.0.0.1 \u2192 10.0.0.2 (current geo: FR/Paris)"},
      {"strict, region but no city", std::nullopt, v4, v4b, std::nullopt, no_city, Kind::kViolation,
       "IP changed mid-session: 10.0.0.1 \u2192 10.0.0.2 (current geo: FR)"},
      {"strict, origin geo only gives no suffix", std::nullopt, v4, v4b, paris(), std::nullopt,
       Kind::kViolation, "IP changed mid-session: 10.0.0.1 \u2192 10.0.0.2"},
      {"ipv4 to its ipv6-mapped form", std::nullopt, v4, ip("::ffff:10.0.0.1"), std::nullopt, std::nullopt,
       Kind::kViolation, "IP changed mid-session: 10.0.0.1 \u2192 ::ffff:10.0.0.1"},
      {"ipv6 to ipv6", std::nullopt, ip("2001:db8::1"), ip("2001:db8::2"), std::nullopt, std::nullopt,
       Kind::kViolation, "IP changed mid-session: 2001:db8::1 \u2192 2001:db8::2"},
      {"tolerant, paris to lyon", 500.0, v4, v4b, paris(), lyon(), Kind::kWarning,
       "IP changed mid-session but within 500.0km threshold (391.5km): 10.0.0.1 \u2192 10.0.0.2 "
       "(current geo: FR/Lyon)"},
      {"tolerant, paris to new york", 500.0, v4, v4b, paris(), new_york(), Kind::kViolation,
       "IP changed mid-session and moved 5837.2km (> 500.0km threshold): 10.0.0.1 \u2192 10.0.0.2 "
       "(current geo: US/New York)"},
      {"tolerant, distance equal to the limit warns", 0.0, v4, v4b, paris(), paris(), Kind::kWarning,
       "IP changed mid-session but within 0.0km threshold (0.0km): 10.0.0.1 \u2192 10.0.0.2 "
       "(current geo: FR/Paris)"},
      {"tolerant, limit rounded to one decimal", 391.46, v4, v4b, paris(), lyon(), Kind::kViolation,
       "IP changed mid-session and moved 391.5km (> 391.5km threshold): 10.0.0.1 \u2192 10.0.0.2 "
       "(current geo: FR/Lyon)"},
      {"tolerant, current geo without coordinates", 500.0, v4, v4b, paris(), no_coordinates, Kind::kViolation,
       "IP changed mid-session and geo distance is unverifiable: 10.0.0.1 \u2192 10.0.0.2 "
       "(current geo: FR/Lyon)"},
      {"tolerant, no origin geo", 500.0, v4, v4b, std::nullopt, lyon(), Kind::kViolation,
       "IP changed mid-session and geo distance is unverifiable: 10.0.0.1 \u2192 10.0.0.2 "
       "(current geo: FR/Lyon)"},
      {"tolerant, origin lacks a longitude", 500.0, v4, v4b, no_longitude, lyon(), Kind::kViolation,
       "IP changed mid-session and geo distance is unverifiable: 10.0.0.1 \u2192 10.0.0.2 "
       "(current geo: FR/Lyon)"},
      {"tolerant, no current geo", 500.0, v4, v4b, paris(), std::nullopt, Kind::kViolation,
       "IP changed mid-session and geo distance is unverifiable: 10.0.0.1 \u2192 10.0.0.2"},
      {"tolerant, NaN coordinate", 500.0, v4, v4b, GeoLocation{"FR", {}, {}, std::nan(""), 2.0}, lyon(),
       Kind::kViolation,
       "IP changed mid-session and geo distance is unverifiable: 10.0.0.1 \u2192 10.0.0.2 "
       "(current geo: FR/Lyon)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionContext context = context_aged(0);
    context.session.origin_ip = c.origin_ip;
    context.ip = c.current_ip;
    context.session.origin_geo = c.origin_geo;
    context.current_geo = c.current_geo;
    const DriftSignal signal = GeoLocationDrift(c.max_km).check(context);
    EXPECT_EQ(signal.kind, c.kind);
    EXPECT_EQ(signal.message, c.message);
    EXPECT_EQ(signal.detector, c.kind == Kind::kNoDrift ? "" : "geo_drift");
  }
}

// ------------------------------------------------------------ session age

TEST(SessionAgeDrift, WarnsPastThreeQuartersAndViolatesPastTheMaximum) {
  struct Case {
    const char* name;
    std::int64_t max_age;
    std::int64_t age;
    std::uint32_t extra_nanos;  // added to the start, making the session younger
    Kind kind;
    std::string message;
  };
  constexpr std::int64_t kMax = SessionAgeDrift::kDefaultMaxAgeSecs;
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"fresh", kMax, 0, 0, Kind::kNoDrift, ""},
      {"exactly three hours", kMax, 3 * kHour, 0, Kind::kNoDrift, ""},
      {"three hours and a half second truncates", kMax, 3 * kHour + 1, 500'000'000, Kind::kNoDrift, ""},
      {"three hours and one second", kMax, 3 * kHour + 1, 0, Kind::kWarning,
       "session approaching max age (10801s / 14400s)"},
      {"exactly four hours", kMax, 4 * kHour, 0, Kind::kWarning, "session approaching max age (14400s / 14400s)"},
      {"four hours and one second", kMax, 4 * kHour + 1, 0, Kind::kViolation,
       "session age (14401s) exceeds maximum (14400s)"},
      {"start in the future", kMax, -5 * kHour, 0, Kind::kNoDrift, ""},
      {"3/4 of 5 truncates to 3", 5, 4, 0, Kind::kWarning, "session approaching max age (4s / 5s)"},
      {"huge maximum does not overflow", kHuge, 4 * kHour, 0, Kind::kNoDrift, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriftSignal signal =
        SessionAgeDrift(c.max_age, fixed_clock()).check(context_aged(c.age, c.extra_nanos));
    EXPECT_EQ(signal.kind, c.kind);
    EXPECT_EQ(signal.message, c.message);
    if (c.kind != Kind::kNoDrift) {
      EXPECT_EQ(signal.detector, "session_age_drift");
    }
  }
}

// ----------------------------------------------------------------- device

TEST(DeviceDrift, AnyDifferenceInHashOrDescriptionViolates) {
  struct Case {
    const char* name;
    std::optional<DeviceFingerprint> origin;
    std::optional<DeviceFingerprint> current;
    Kind kind;
  };
  const DeviceFingerprint laptop{"abc", "laptop"};
  const Case cases[] = {
      {"no origin device", std::nullopt, laptop, Kind::kNoDrift},
      {"no current device", laptop, std::nullopt, Kind::kNoDrift},
      {"same device", laptop, laptop, Kind::kNoDrift},
      {"same hash, no descriptions", DeviceFingerprint{"abc", {}}, DeviceFingerprint{"abc", {}}, Kind::kNoDrift},
      {"hash changed", laptop, DeviceFingerprint{"xyz", "laptop"}, Kind::kViolation},
      {"description changed", laptop, DeviceFingerprint{"abc", "phone"}, Kind::kViolation},
      {"description removed", laptop, DeviceFingerprint{"abc", {}}, Kind::kViolation},
      {"description added", DeviceFingerprint{"abc", {}}, laptop, Kind::kViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionContext context = context_aged(0);
    context.session.origin_device = c.origin;
    context.device = c.current;
    const DriftSignal signal = DeviceDrift().check(context);
    EXPECT_EQ(signal.kind, c.kind);
    if (c.kind == Kind::kViolation) {
      EXPECT_EQ(signal.detector, "device_drift");
      EXPECT_EQ(signal.message, "device fingerprint changed mid-session");
    }
  }
}

// --------------------------------------------------------------- behavior

TEST(BehaviorDrift, RatesActionsPerMinuteOfSessionAge) {
  struct Case {
    const char* name;
    std::int64_t age;
    std::uint64_t action_count;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"30 in 30 s", 30, 30, Kind::kNoDrift, ""},
      {"31 in 30 s counts as one minute", 30, 31, Kind::kWarning, "elevated action rate: 31/min"},
      {"100 in 30 s", 30, 100, Kind::kWarning, "elevated action rate: 100/min"},
      {"101 in 30 s", 30, 101, Kind::kViolation, "action rate (101/min) exceeds violation threshold (100)"},
      {"101 in 119 s is still one minute", 119, 101, Kind::kViolation,
       "action rate (101/min) exceeds violation threshold (100)"},
      {"100 over two minutes", 120, 100, Kind::kWarning, "elevated action rate: 50/min"},
      {"92 over three minutes rounds down to 30", 180, 92, Kind::kNoDrift, ""},
      {"93 over three minutes", 180, 93, Kind::kWarning, "elevated action rate: 31/min"},
      {"start in the future counts as one minute", -600, 31, Kind::kWarning, "elevated action rate: 31/min"},
      {"huge count", 3 * kHour, std::numeric_limits<std::uint64_t>::max(), Kind::kViolation,
       "action rate (102481911520608620/min) exceeds violation threshold (100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionContext context = context_aged(c.age);
    context.session.action_count = c.action_count;
    const DriftSignal signal = BehaviorDrift(30, 100, fixed_clock()).check(context);
    EXPECT_EQ(signal.kind, c.kind);
    EXPECT_EQ(signal.message, c.message);
    if (c.kind != Kind::kNoDrift) {
      EXPECT_EQ(signal.detector, "behavior_drift");
    }
  }
}

// -------------------------------------------------------------- evaluator

struct ExpectedEvent {
  log::Level level;
  std::string message;
  std::string detector;
  std::string signal;
};

void expect_drift_events(const LogCapture& capture, const std::vector<ExpectedEvent>& expected) {
  const auto events = capture.events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(events[i].level, expected[i].level);
    EXPECT_EQ(events[i].target, "ambrel_core::drift");
    EXPECT_EQ(events[i].message, expected[i].message);
    EXPECT_EQ(events[i].field("detector"), expected[i].detector);
    EXPECT_EQ(events[i].field("message"), expected[i].signal);
  }
}

constexpr char kGeoWarning[] =
    "IP changed mid-session but within 500.0km threshold (391.5km): 10.0.0.1 \u2192 10.0.0.2 "
    "(current geo: FR/Lyon)";
constexpr char kAgeWarning[] = "session approaching max age (10801s / 14400s)";
constexpr char kRateWarning[] = "elevated action rate: 31/min";

// Moves the context from Paris to Lyon on a new IP.
void move_to_lyon(ActionContext& context) {
  context.session.origin_ip = ip("10.0.0.1");
  context.session.origin_geo = paris();
  context.ip = ip("10.0.0.2");
  context.current_geo = lyon();
}

TEST(DriftEvaluator, StandardChainTurnsSignalsIntoVerdicts) {
  struct Case {
    const char* name;
    std::optional<double> geo_max_km;
    bool ip_change;
    std::int64_t age;
    std::uint64_t action_count;
    std::optional<DeviceFingerprint> device;  // the session's is {"abc", "laptop"}
    std::size_t verdict;  // index: Permit 0, Refuse 1, Invalidate 2
    std::string reason;
    std::vector<ExpectedEvent> events;
  };
  const auto warn = [](const char* detector, const char* message) {
    return ExpectedEvent{log::Level::kWarn, "drift warning", detector, message};
  };
  const auto violation = [](const char* detector, const char* message) {
    return ExpectedEvent{log::Level::kError, "drift violation", detector, message};
  };
  constexpr char kStrict[] = "IP changed mid-session: 10.0.0.1 \u2192 10.0.0.2 (current geo: FR/Lyon)";
  constexpr char kDevice[] = "device fingerprint changed mid-session";
  const DeviceFingerprint same{"abc", "laptop"};
  const DeviceFingerprint other{"abc", "desktop"};
  const std::int64_t warn_age = 3 * kHour + 1;  // 180 minutes: 31/min needs 5580 actions

  const Case cases[] = {
      {"nothing drifts", std::nullopt, false, 60, 5, same, 0, "", {}},
      {"three warnings refuse", 500.0, true, warn_age, 5580, same, 1,
       "3 concurrent drift warnings (threshold: 3)",
       {warn("geo_drift", kGeoWarning), warn("session_age_drift", kAgeWarning),
        warn("behavior_drift", kRateWarning)}},
      {"two warnings permit", 500.0, true, warn_age, 0, same, 0, "",
       {warn("geo_drift", kGeoWarning), warn("session_age_drift", kAgeWarning)}},
      {"strict geo violation stops the chain", std::nullopt, true, warn_age, 5580, other, 2, kStrict,
       {violation("geo_drift", kStrict)}},
      {"device violation after warnings", 500.0, true, warn_age, 5580, other, 2, kDevice,
       {warn("geo_drift", kGeoWarning), warn("session_age_drift", kAgeWarning),
        violation("device_drift", kDevice)}},
      {"session too old", std::nullopt, false, 4 * kHour + 1, 0, same, 2,
       "session age (14401s) exceeds maximum (14400s)",
       {violation("session_age_drift", "session age (14401s) exceeds maximum (14400s)")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionContext context = context_aged(c.age);
    if (c.ip_change) move_to_lyon(context);
    context.session.action_count = c.action_count;
    context.session.origin_device = same;
    context.device = c.device;

    LogCapture capture;
    const Verdict verdict = DriftEvaluator::standard(c.geo_max_km, fixed_clock())->evaluate(context);

    ASSERT_EQ(verdict.index(), c.verdict);
    if (const auto* permit = std::get_if<Permit>(&verdict)) {
      EXPECT_EQ(permit->token.evaluation_id, context.evaluation_id);
      EXPECT_EQ(permit->token.action_name, "files.read");
      EXPECT_FALSE(permit->token.signature.has_value());
    } else if (const auto* refuse = std::get_if<Refuse>(&verdict)) {
      EXPECT_EQ(*refuse, (Refuse{"drift", c.reason, RefuseCode::kDriftDetected}));
    } else {
      EXPECT_EQ(std::get<Invalidate>(verdict).scope,
                (InvalidationScope{c.reason, "drift", InvalidationTarget::for_session(context.session.session_id)}));
    }
    expect_drift_events(capture, c.events);
  }
}

// A detector that returns a fixed signal and counts its calls.
class FixedDetector final : public DriftDetector {
 public:
  explicit FixedDetector(DriftSignal signal) : signal_(std::move(signal)) {}
  std::string_view name() const override { return "fixed"; }
  DriftSignal check(const ActionContext&) const override {
    ++calls;
    return signal_;
  }
  std::string figures(const ActionContext&, UtcTime) const override { return "fixed figures"; }
  mutable std::atomic<int> calls{0};

 private:
  DriftSignal signal_;
};

TEST(DriftEvaluator, HonoursItsThresholdAndStopsAtTheFirstViolation) {
  auto warning = std::make_shared<FixedDetector>(DriftSignal::warning("fixed", "w"));
  auto violating = std::make_shared<FixedDetector>(DriftSignal::violation("fixed", "v"));
  auto later = std::make_shared<FixedDetector>(DriftSignal::warning("fixed", "never"));
  const ActionContext context = context_aged(0);

  const Verdict refused = DriftEvaluator({warning, warning}, 2).evaluate(context);
  EXPECT_EQ(refused,
            Verdict(Refuse{"drift", "2 concurrent drift warnings (threshold: 2)", RefuseCode::kDriftDetected}));

  const Verdict invalidated = DriftEvaluator({violating, later}, 1).evaluate(context);
  ASSERT_TRUE(is_invalidate(invalidated));
  EXPECT_EQ(std::get<Invalidate>(invalidated).scope.reason, "v");
  EXPECT_EQ(later->calls.load(), 0);
}

TEST(DriftEvaluator, NameAndPriority) {
  const auto evaluator = DriftEvaluator::standard(std::nullopt);
  EXPECT_EQ(evaluator->name(), "drift");
  EXPECT_EQ(evaluator->priority(), 100u);
}

// The drift evaluator runs on every gate evaluation: with no signal it must
// not touch the heap (a short action name keeps the token's copy inline).
TEST(DriftEvaluator, CleanEvaluationDoesNotAllocate) {
  const auto evaluator = DriftEvaluator::standard(500.0, fixed_clock());
  ActionContext context = context_aged(kHour);
  context.action_name = "read";
  context.session.action_count = 10;
  context.session.origin_ip = context.ip = ip("10.0.0.1");
  context.session.origin_device = context.device = DeviceFingerprint{"abc", "laptop"};
  context.session.origin_geo = context.current_geo = paris();
  (void)evaluator->evaluate(context);  // warms the random buffer

  const testing::AllocationWatch watch;
  const Verdict verdict = evaluator->evaluate(context);
  EXPECT_EQ(watch.allocations(), 0);
  EXPECT_TRUE(is_permit(verdict));
}

}  // namespace
}  // namespace ambrel
