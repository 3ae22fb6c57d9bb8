#include "varnit/core/clock.h"

#include <gtest/gtest.h>

#include <string>

#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

using wispen_test::ScopedTimeZone;

TimePoint at(long long epoch_seconds, long long microseconds) {
  return TimePoint(std::chrono::seconds(epoch_seconds) + std::chrono::microseconds(microseconds));
}

constexpr long long k2026Dec17_040850 = 1797480530;  // UTC
constexpr long long k2024Mar05_140709 = 1709647629;  // UTC

TEST(FormatTime, Directives) {
  ScopedTimeZone utc("UTC0");
  struct Case {
    TimePoint time;
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      {at(k2026Dec17_040850, 123456), "Wispen_%Y%b%d_%H:%M:%S.%f",
       "Wispen_2026Dec17_04:08:50.123456"},
      {at(k2024Mar05_140709, 123456), "Wispen_%Y%b%d_%H:%M:%S.%f",
       "Wispen_2024Mar05_14:07:09.123456"},
      // Microseconds are zero-padded to six digits.
      {at(k2024Mar05_140709, 42), "%S.%f", "09.000042"},
      {at(k2024Mar05_140709, 0), "%f", "000000"},
      {at(k2024Mar05_140709, 0), "%y-%m", "24-03"},
      {at(k2024Mar05_140709, 0), "%Y%b%d_%H:%M:%S.%f", "2024Mar05_14:07:09.000000"},
      // "%%f" is a literal "%f", not microseconds.
      {at(k2024Mar05_140709, 7), "%%f %%%f", "%f %000007"},
      {at(k2024Mar05_140709, 0), "", ""},
      {at(k2024Mar05_140709, 0), "no directives", "no directives"},
      // A result much longer than the format still comes out whole.
      {at(k2024Mar05_140709, 0), "%c", "Tue Mar  5 14:07:09 2024"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_time(c.time, c.format), c.expected) << "format: " << c.format;
  }
}

TEST(FormatTime, UsesLocalTime) {
  ScopedTimeZone east("XST-02:30");  // two and a half hours east of UTC
  EXPECT_EQ(format_time(at(k2026Dec17_040850, 5), "%Y%b%d_%H:%M:%S.%f"),
            "2026Dec17_06:38:50.000005");
  ScopedTimeZone west("XST+05");
  EXPECT_EQ(format_time(at(k2026Dec17_040850, 0), "%d %H"), "16 23");
}

TEST(FormatTime, LocalTimeIsRightAcrossAnOffsetChangeAndForOffsetsWithSeconds) {
  // Times of one minute and the next, formatted in turn, as log lines are.
  constexpr long long k2024Mar31_005959 = 1711846799;  // UTC: summer time starts a second later
  {
    ScopedTimeZone central("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(format_time(at(k2024Mar31_005959 - 29, 0), "%H:%M:%S"), "01:59:30");
    EXPECT_EQ(format_time(at(k2024Mar31_005959, 0), "%H:%M:%S"), "01:59:59");
    EXPECT_EQ(format_time(at(k2024Mar31_005959 + 1, 0), "%H:%M:%S"), "03:00:00");
    EXPECT_EQ(format_time(at(k2024Mar31_005959 + 31, 0), "%H:%M:%S %Z"), "03:00:30 CEST");
  }
  {
    // An offset of 19 min 32 s: seconds of the minute past 27 fall into the next local minute.
    ScopedTimeZone odd("XST-0:19:32");
    EXPECT_EQ(format_time(at(k2024Mar31_005959 - 59, 0), "%H:%M:%S"), "01:18:32");
    EXPECT_EQ(format_time(at(k2024Mar31_005959 - 31, 0), "%H:%M:%S"), "01:19:00");
    EXPECT_EQ(format_time(at(k2024Mar31_005959, 0), "%H:%M:%S"), "01:19:31");
  }
}

TEST(GetTime, IsTheCurrentTime) {
  TimePoint first = get_time();
  TimePoint second = get_time();
  EXPECT_LE(first, second);
  auto delta = std::chrono::abs(
      second.time_since_epoch() -
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()));
  EXPECT_LT(delta, std::chrono::seconds(5));
}

}  // namespace
}  // namespace varnit
