/*
 * Formats one fixed record through various formats and compares whole strings, then checks the
 * errors for malformed formats and the escape codes for each level. Every test builds its input
 * with sample(), so expected texts differ only by format, level and decoration.
 */
#include "varnit/log/log_formatters.h"

#include <gtest/gtest.h>

#include "varnit/core/error.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

// 2024-03-05 14:07:09.123456 UTC: tests that show its time run in UTC.
LogRecord sample(int level = kInfo) {
  TimePoint time{std::chrono::seconds(1709647629) + std::chrono::microseconds(123456)};
  return LogRecord{level, "varnit.wispen.bases", "Launching dynamic topology ...", time, 4242};
}

TEST(Formatter, Fields) {
  // Set before any formatting, because the expected stamps are written out in UTC.
  wispen_test::ScopedTimeZone utc("UTC0");
  struct Case {
    const char* format;
    const char* date_format;
    const char* expected;
  };
  // The rows with an empty date format show no {asctime}, so it has no effect on their output. The
  // brace row mixes escapes and a field: "{{" gives "{", "{name}" the logger, and each later pair
  // a single brace.
  const Case cases[] = {
      {"{asctime}: %{name}-{levelname}: {message}", "%Y-%m-%dT%H:%M:%S",
       "2024-03-05T14:07:09: %varnit.wispen.bases-INFO: Launching dynamic topology ..."},
      {"{levelno}|{process}|{message}", "", "20|4242|Launching dynamic topology ..."},
      {"{asctime}", "%H:%M:%S.%f", "14:07:09.123456"},
      {"{{{name}}} }}{{", "", "{varnit.wispen.bases} }{"},
      {"plain text", "", "plain text"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Formatter(c.format, c.date_format).format(sample(), false), c.expected) << c.format;
  }
  // The base formatter adds no colour even when told the text goes to a terminal.
  EXPECT_EQ(Formatter().format(sample(), true), "Launching dynamic topology ...");
}

TEST(Formatter, DefaultFormatIsTheFrameworkFormat) {
  wispen_test::ScopedTimeZone utc("UTC0");
  EXPECT_EQ(Formatter(kDefaultLogFormat).format(sample(kWarning), false),
            "2024-03-05T14:07:09: %varnit.wispen.bases-WARNING: Launching dynamic topology ...");
}

TEST(Formatter, RejectsBadFormatsNamingThem) {
  // In order: an unknown field, a brace never closed, a closing brace never opened, and an empty
  // field name.
  for (const char* bad : {"{nope}", "{message", "message}", "{}"}) {
    try {
      Formatter formatter(bad);
      // Records the failure without leaving the loop, so the remaining formats are still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

TEST(ColouredScreenFormatter, ColoursByLevelOnlyOnATerminal) {
  ColouredScreenFormatter formatter;
  const std::string plain = Formatter(kDefaultLogFormat).format(sample(kError), false);
  EXPECT_EQ(formatter.format(sample(kError), false), plain);
  EXPECT_EQ(formatter.format(sample(kError), true), "\x1b[31m" + plain + "\x1b[0m");

  struct Case {
    int level;
    std::string prefix;
  };
  const Case cases[] = {{kDebug, "\x1b[90m"},
                        {kInfo, ""},
                        {kWarning, "\x1b[33m"},
                        {kError, "\x1b[31m"},
                        {kCritical, "\x1b[1;31m"}};
  // No time zone is fixed here, since both strings are formatted in the same one. The kInfo row
  // expects no reset code either, as nothing was coloured.
  for (const Case& c : cases) {
    std::string text = formatter.format(sample(c.level), true);
    std::string bare = Formatter(kDefaultLogFormat).format(sample(c.level), false);
    if (c.prefix.empty()) {
      EXPECT_EQ(text, bare);
    } else {
      EXPECT_EQ(text, c.prefix + bare + "\x1b[0m") << c.level;
    }
  }
}

}  // namespace
}  // namespace varnit
