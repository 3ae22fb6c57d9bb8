/*
 * Checks the banner and the shortener at the widths where their behaviour changes. Banner output
 * is split back into lines, the frame is checked on each text line, and the padding is trimmed off
 * so that the cases can list bare text. The shortener runs over a table of text, limit and
 * expected result, with the limit also checked as an upper bound.
 */
#include "varnit/log/log_utils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace varnit {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  // `getline` also delivers the last border, which has no line feed after it.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Banner, FramesCentredTextInEightyColumns) {
  const std::string border(80, '+');
  std::string framed = banner("Clean Information");
  // The 17 characters leave 59 of the 76 inner columns: 29 before and 30 after, plus the blank
  // beside each bar, hence 30 and 31.
  EXPECT_EQ(framed, border + "\n|" + std::string(30, ' ') + "Clean Information" +
                        std::string(31, ' ') + "|\n" + border);
  EXPECT_NE(framed.back(), '\n');
}

TEST(Banner, EveryLineIsEightyWideAndLongTextWraps) {
  struct Case {
    std::string text;
    std::vector<std::string> body;  // the text lines, trimmed
  };
  const std::string long_word(100, 'x');
  // The first 76 characters end right before the blank in front of "gamma", the latest break that
  // fits.
  const std::string words = "alpha " + std::string(70, 'b') + " gamma delta";
  const Case cases[] = {
      {"", {""}},
      {"two\nlines", {"two", "lines"}},
      {words, {"alpha " + std::string(70, 'b'), "gamma delta"}},
      {long_word, {std::string(76, 'x'), std::string(24, 'x')}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = lines_of(banner(c.text));
    ASSERT_EQ(lines.size(), c.body.size() + 2) << c.text;
    EXPECT_EQ(lines.front(), std::string(80, '+'));
    EXPECT_EQ(lines.back(), std::string(80, '+'));
    for (size_t i = 0; i < c.body.size(); ++i) {
      const std::string& line = lines[i + 1];
      EXPECT_EQ(line.size(), 80u) << line;
      EXPECT_EQ(line.front(), '|');
      EXPECT_EQ(line.back(), '|');
      std::string inner = line.substr(1, 78);
      // An empty banner line is all blanks; the search then gives npos, which `substr` would
      // reject by throwing.
      size_t first = inner.find_first_not_of(' ');
      std::string trimmed = first == std::string::npos
                                ? ""
                                : inner.substr(first, inner.find_last_not_of(' ') - first + 1);
      EXPECT_EQ(trimmed, c.body[i]);
    }
  }
}

TEST(StrShortener, KeepsTheStartAndEndsWithDotsWithinTheLimit) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  // Limit 70 shows both sides of the boundary: 70 bytes stay as they are, 71 become 67 plus the
  // dots. In the two-byte case limit 6 leaves 3 bytes to keep, which falls inside the character,
  // so 2 are kept and the result has 5 bytes.
  const Case cases[] = {
      {"short", 70, "short"},
      {std::string(70, 'a'), 70, std::string(70, 'a')},
      {std::string(71, 'a'), 70, std::string(67, 'a') + "..."},
      {"1: task.section", 10, "1: task..."},
      {"abcdef", 4, "a..."},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      // A two-byte character is never split: the text is shortened before it.
      {"ab\xc3\xa9"
       "cdef",
       6, "ab..."},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str_shortener(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    EXPECT_LE(str_shortener(c.text, c.limit).size(), c.limit);
  }
}

}  // namespace
}  // namespace varnit
