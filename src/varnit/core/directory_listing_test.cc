/*
 * Lists a temporary directory holding a file, a directory and a link, and checks the kind flags
 * and the failure for a missing path.
 */
#include "varnit/core/directory_listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "varnit/core/os_error.h"
#include "varnit/host/temp_directory.h"

namespace varnit {
namespace {

TEST(DirectoryListing, NamesEachEntryWithItsKindAndNotTheDots) {
  TemporaryDirectory directory("listing");
  const std::string root = directory.name();
  std::ofstream(root + "/file").close();
  std::filesystem::create_directory(root + "/sub");
  // The target is relative to the link's own directory, so it resolves to the real "sub"; a
  // listing that followed links would report is_directory here.
  ASSERT_EQ(::symlink("sub", (root + "/link").c_str()), 0);
  std::vector<DirectoryEntry> entries = list_directory_entries(root);
  // The listing keeps the system's order, which is unspecified, so the indexed checks below need a
  // sort first.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "file");
  EXPECT_FALSE(entries[0].is_directory || entries[0].is_symlink);
  EXPECT_EQ(entries[1].name, "link");
  EXPECT_TRUE(entries[1].is_symlink);
  EXPECT_FALSE(entries[1].is_directory) << "a link is not followed";
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_TRUE(entries[2].is_directory);
  EXPECT_THROW(list_directory_entries(root + "/missing"), OsError);
}

}  // namespace
}  // namespace varnit
