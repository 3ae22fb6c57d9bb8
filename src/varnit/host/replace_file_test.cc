#include "varnit/host/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "varnit/core/error.h"
#include "varnit/testing/log_test_support.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

fs::perms permissions(const fs::path& path) { return fs::status(path).permissions(); }

TEST(ReplaceFile, WritesANewFileWithThePlainOpenMode) {
  test_support::TempDir dir;
  mode_t old_mask = umask(027);
  replace_file((dir.path() / "new.yaml").string(), "a: 1\n");
  umask(old_mask);
  EXPECT_EQ(read_file(dir.path() / "new.yaml"), "a: 1\n");
  EXPECT_EQ(permissions(dir.path() / "new.yaml"),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, ReplacesAnExistingFileKeepingItsModeAndWritesThroughALink) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "actual.yaml";
  { std::ofstream(target) << "old content that is longer\n"; }
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink("actual.yaml", dir.path() / "link.yaml");

  replace_file((dir.path() / "link.yaml").string(), "new\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.yaml"));
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(permissions(target),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
}

TEST(ReplaceFile, AFailedWriteLeavesNothingBehind) {
  test_support::TempDir dir;
  EXPECT_THROW(replace_file((dir.path() / "missing" / "x.yaml").string(), "a"), OsError);
  fs::create_directory(dir.path() / "taken");
  EXPECT_THROW(replace_file((dir.path() / "taken").string(), "a"), OsError);
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace varnit
