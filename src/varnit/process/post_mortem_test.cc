#include "varnit/process/post_mortem.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace varnit {
namespace {

TEST(PostMortem, WithoutATerminalPrintsTheTraceAndAsksNothing) {
  std::FILE* input = std::tmpfile();  // not a terminal; "y" must never be read from it
  ASSERT_NE(input, nullptr);
  std::fputs("y\n", input);
  std::rewind(input);
  ::testing::internal::CaptureStderr();
  post_mortem("Traceback (most recent call last):\nInvalidValueError: bad", input);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Traceback (most recent call last):\nInvalidValueError: bad\n");
  EXPECT_EQ(std::ftell(input), 0);
  std::fclose(input);
}

}  // namespace
}  // namespace varnit
