/*
 * Exercises TemporaryDirectory against the real file system: where the directory lands, removal by
 * cleanup() and by scope exit, and the error for an area that takes no new directories.
 */
#include "varnit/host/temp_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "varnit/core/error.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryDirectory, PrefixedInTmpdirAndRemovedWithContent) {
  wispen_test::TempDir area;
  // Must precede the TemporaryDirectory, whose constructor reads TMPDIR.
  wispen_test::ScopedEnv tmpdir("TMPDIR", area.path.string());
  TemporaryDirectory dir("wispen");
  EXPECT_EQ(fs::path(dir.name()).parent_path(), area.path);
  EXPECT_EQ(fs::path(dir.name()).filename().string().rfind("wispen", 0), 0u);
  fs::create_directories(fs::path(dir.name()) / "sub");
  std::ofstream(fs::path(dir.name()) / "sub" / "Wispen.log") << "log";
  dir.cleanup();
  EXPECT_TRUE(dir.removed());
  EXPECT_FALSE(fs::exists(dir.name()));
  dir.cleanup();  // a second call does nothing
}

TEST(TemporaryDirectory, DestructorRemovesIt) {
  // Copied out because the object is gone when the path is checked.
  std::string name;
  {
    TemporaryDirectory dir("wispen");
    name = dir.name();
    EXPECT_TRUE(fs::is_directory(name));
  }
  EXPECT_FALSE(fs::exists(name));
}

TEST(TemporaryDirectory, UnusableAreaIsAnOsError) {
  // /proc is a directory, so temporary_area() accepts it and the failure comes from mkdtemp.
  wispen_test::ScopedEnv tmpdir("TMPDIR", "/proc");
  EXPECT_THROW(TemporaryDirectory("wispen"), OsError);
}

}  // namespace
}  // namespace varnit
