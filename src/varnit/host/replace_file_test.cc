#include "varnit/host/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

// What the directory holds midway through replacing "results.yaml": name and content per file.
std::map<std::string, std::string> midway_files;

void look_midway(const std::string& path) {
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    midway_files[entry.path().filename().string()] = read_file(entry.path());
  }
}

TEST(ReplaceFile, MidwayTheOldFileIsWholeBesideARecognisedTemporaryFile) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "results.yaml";
  { std::ofstream(target) << "old\n"; }
  midway_files.clear();
  set_replace_file_midway_hook_for_testing(look_midway);
  replace_file(target.string(), "0123456789");
  set_replace_file_midway_hook_for_testing(nullptr);

  ASSERT_EQ(midway_files.size(), 2u);
  EXPECT_EQ(midway_files["results.yaml"], "old\n");
  for (const auto& [name, content] : midway_files) {
    if (name == "results.yaml") continue;
    EXPECT_TRUE(is_replacement_temporary(name, "results.yaml")) << name;
    EXPECT_EQ(content, "01234");
  }
  EXPECT_EQ(read_file(target), "0123456789");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, OnlyItsOwnTemporaryNamesAreRecognised) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".results.yaml.Ab3xYz", true},  {".results.yaml.000000", true},
      {"results.yaml", false},         {"results.yaml.Ab3xYz", false},
      {".results.yaml.Ab3xY", false},  {".results.yaml.Ab3xYz1", false},
      {".results.yaml.Ab3x-z", false}, {".results.yamlxAb3xYz", false},
      {".Wispen.log.Ab3xYz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_replacement_temporary(c.name, "results.yaml"), c.temporary) << c.name;
  }
}

}  // namespace
}  // namespace varnit
