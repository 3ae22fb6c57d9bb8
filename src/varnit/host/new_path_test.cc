#include "varnit/host/new_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "varnit/testing/log_test_support.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;

// Two runs of one time stamp: the second takes the next free name, whatever holds the first (a
// directory or a file), and never reuses it.
TEST(NewPathTest, ATakenNameGivesTheNextFreeOne) {
  test_support::TempDir dir;
  const std::string run = (dir.path() / "Wispen_2026Dec18_12:00:00.000000").string();
  std::error_code error;
  EXPECT_EQ(make_new_directory(run, error), run);
  EXPECT_EQ(make_new_directory(run, error), run + "_2");
  std::ofstream(run + "_3") << "another run's file";
  EXPECT_EQ(make_new_directory(run, error), run + "_4");
  EXPECT_FALSE(error);
  EXPECT_TRUE(fs::is_directory(run + "_4"));
}

TEST(NewPathTest, AFailureOtherThanATakenNameIsGivenBack) {
  test_support::TempDir dir;
  const std::string missing = (dir.path() / "no-such-folder" / "run").string();
  std::error_code error;
  EXPECT_EQ(make_new_directory(missing, error), "");
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace varnit
