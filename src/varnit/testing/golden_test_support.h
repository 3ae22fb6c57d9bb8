// Golden-text helpers shared by the tests that compare output with a stored file.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace varnit::testing {

/// The text of `path`; a missing or empty file fails the calling test.
inline std::string read_golden(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << path;
  return text.str();
}

/// Compares line by line first, so a failure names the first line that differs.
inline void expect_same_lines(const std::string& actual, const std::string& expected) {
  std::istringstream a(actual), e(expected);
  std::string la, le;
  for (int line = 1; std::getline(e, le); ++line) {
    ASSERT_TRUE(std::getline(a, la)) << "missing line " << line << ": " << le;
    EXPECT_EQ(la, le) << "line " << line;
  }
  EXPECT_FALSE(std::getline(a, la)) << "extra line: " << la;
  EXPECT_EQ(actual, expected);
}

}  // namespace varnit::testing
