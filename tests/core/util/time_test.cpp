#include "util/time.hpp"

#include <gtest/gtest.h>

namespace tarnwell::util {
namespace {

using namespace std::chrono;

// 2025-03-01T10:15:42 UTC
Timestamp base() { return Timestamp{sys_days{2025y / March / 1} + 10h + 15min + 42s}; }

TEST(TimeFormat, FractionUsesFewestOfThreeSixNineDigits) {
  struct Case {
    nanoseconds frac;
    const char* plus;
    const char* z;
  };
  const Case cases[] = {
      {0ns, "2025-03-01T10:15:42+00:00", "2025-03-01T10:15:42Z"},
      {123ms, "2025-03-01T10:15:42.123+00:00", "2025-03-01T10:15:42.123Z"},
      {100ms, "2025-03-01T10:15:42.100+00:00", "2025-03-01T10:15:42.100Z"},
      {123456us, "2025-03-01T10:15:42.123456+00:00", "2025-03-01T10:15:42.123456Z"},
      {1us, "2025-03-01T10:15:42.000001+00:00", "2025-03-01T10:15:42.000001Z"},
      {123456789ns, "2025-03-01T10:15:42.123456789+00:00", "2025-03-01T10:15:42.123456789Z"},
      {1ns, "2025-03-01T10:15:42.000000001+00:00", "2025-03-01T10:15:42.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base() + c.frac), c.plus);
    EXPECT_EQ(format_rfc3339_z(base() + c.frac), c.z);
  }
}

TEST(TimeFormat, LogAndStoreForms) {
  EXPECT_EQ(format_rfc3339_micros_z(base()), "2025-03-01T10:15:42.000000Z");
  EXPECT_EQ(format_rfc3339_micros_z(base() + 123456789ns), "2025-03-01T10:15:42.123456Z");
  EXPECT_EQ(format_sql_datetime(base() + 999ms), "2025-03-01 10:15:42");
  EXPECT_EQ(format_rfc3339(Timestamp{}), "1970-01-01T00:00:00+00:00");
  // Before the epoch the day and the time of day must not go negative.
  EXPECT_EQ(format_rfc3339_z(Timestamp{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeFormat, FixedOffset) {
  EXPECT_EQ(format_rfc3339_offset(base(), 7200, false), "2025-03-01T12:15:42+02:00");
  EXPECT_EQ(format_rfc3339_offset(base() + 5ms, -(5 * 3600 + 30 * 60)), "2025-03-01T04:45:42.005-05:30");
  EXPECT_EQ(format_rfc3339_offset(base(), 0, false), "2025-03-01T10:15:42+00:00");
}

TEST(TimeParse, AcceptsSeparatorsOffsetsAndFractions) {
  struct Case {
    const char* text;
    Timestamp utc;
    int32_t offset;
  };
  const Case cases[] = {
      {"2025-03-01T10:15:42Z", base(), 0},
      {"2025-03-01t10:15:42z", base(), 0},
      {"2025-03-01 10:15:42+00:00", base(), 0},
      {"2025-03-01T12:15:42+02:00", base(), 7200},
      {"2025-03-01T04:45:42-05:30", base(), -19800},
      {"2025-03-01T10:15:42-00:00", base(), 0},
      {"2025-03-01T10:15:42.5Z", base() + 500ms, 0},
      {"2025-03-01T10:15:42.123456789Z", base() + 123456789ns, 0},
      {"2025-03-01T10:15:42.1234567891234Z", base() + 123456789ns, 0},
      {"2025-03-02T00:15:42+14:00", base(), 14 * 3600},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->utc, c.utc) << c.text;
    EXPECT_EQ(r->offset_seconds, c.offset) << c.text;
  }
}

TEST(TimeParse, RoundTripsItsOwnForms) {
  for (nanoseconds frac : {nanoseconds(0), nanoseconds(1), nanoseconds(120ms), nanoseconds(7us)}) {
    Timestamp t = base() + frac;
    EXPECT_EQ(*parse_rfc3339_utc(format_rfc3339(t)), t);
    EXPECT_EQ(*parse_rfc3339_utc(format_rfc3339_z(t)), t);
  }
}

TEST(TimeParse, RefusesMalformedAndOutOfRange) {
  const char* bad[] = {
      "",
      "2025-03-01",
      "2025-03-01T10:15:42",        // no offset
      "2025-03-01X10:15:42Z",       // wrong separator
      "2025-03-01T10:15Z",          // no seconds
      "2025-3-01T10:15:42Z",        // one-digit month
      "2025-03-01T10:15:42.Z",      // empty fraction
      "2025-03-01T10:15:42Z ",      // trailing blank
      "2025-03-01T10:15:42+0200",   // offset without colon
      "2025-03-01T10:15:42+24:00",  // offset hours
      "2025-02-29T10:15:42Z",       // not a leap year
      "2025-04-31T10:15:42Z",
      "2025-13-01T10:15:42Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T10:60:00Z",
      "2025-03-01T10:15:61Z",
      " 2025-03-01T10:15:42Z",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text)) << text;
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z"));
}

TEST(TimeFormat, WideRangeFromSeconds) {
  sys_seconds far{sys_days{9999y / December / 31} + 23h + 59min + 59s};
  EXPECT_EQ(format_rfc3339(far, 500'000'000), "9999-12-31T23:59:59.500+00:00");
  EXPECT_EQ(format_rfc3339_z(sys_seconds{sys_days{1y / January / 1}}, 0), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_sql_datetime(far), "9999-12-31 23:59:59");
}

TEST(TimeParse, InstantsOutsideTheTimestampRangeAreRefused) {
  EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z"));
  EXPECT_FALSE(parse_rfc3339("0001-01-01T00:00:00Z"));
  EXPECT_TRUE(parse_rfc3339("2200-01-01T00:00:00Z"));
  EXPECT_TRUE(parse_rfc3339("1700-01-01T00:00:00+14:00"));
}

TEST(TimeParse, LeapSecondReadsAsNextSecond) {
  auto r = parse_rfc3339_utc("2016-12-31T23:59:60Z");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Timestamp{sys_days{2017y / January / 1}});
}

TEST(TimeParse, StoreForm) {
  EXPECT_EQ(*parse_sql_datetime("2025-03-01 10:15:42"), base());
  EXPECT_EQ(*parse_sql_datetime("2025-03-01 10:15:42.250"), base() + 250ms);
  EXPECT_FALSE(parse_sql_datetime("2025-03-01T10:15:42"));
  EXPECT_FALSE(parse_sql_datetime("2025-03-01 10:15:42Z"));
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(base());
  EXPECT_EQ(clock.now(), base());
  auto m0 = clock.monotonic();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), base() + 1500ms);
  EXPECT_EQ(clock.monotonic() - m0, 1500ms);
  clock.set(base() - 1h);  // wall clock stepped back: monotonic does not follow
  EXPECT_EQ(clock.now(), base() - 1h);
  EXPECT_EQ(clock.monotonic() - m0, 1500ms);
  clock.advance(-5s);
  EXPECT_EQ(clock.monotonic() - m0, 1500ms);
}

TEST(Clock, SystemClockIsUtcNow) {
  // Only compares against the standard clock read around it; no sleeping.
  auto before = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  auto t = util::system_clock().now();
  auto after = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

}  // namespace
}  // namespace tarnwell::util
