/*
 * Runs the include checker on small source trees written to disk and on the project's own sources.
 * Each table entry holds the files of a tree and the exact messages expected for it; the
 * parameterised test writes the tree, checks it and compares the two lists. The last test has no
 * table entry: it expects no message at all for the real tree, so a forbidden include added
 * anywhere under it fails here.
 */
#include "include_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace wispen::layout {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A source tree of its own, "src" in a fresh temporary directory, removed at the end.
class FixtureTree {
 public:
  explicit FixtureTree(const std::map<std::string, std::string>& files) {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string that
    // ends with them.
    std::string pattern = (fs::temp_directory_path() / "include_layout_XXXXXX").string();
    top_ = ::mkdtemp(pattern.data());
    for (const auto& [path, text] : files) {
      // A file stream creates no directories, so the parents come first; this also creates "src"
      // itself with the first file.
      fs::create_directories((root() / path).parent_path());
      // The temporary stream is closed at the end of the statement, so the text is on disk before
      // the checker reads it.
      std::ofstream(root() / path) << text;
    }
  }
  ~FixtureTree() { fs::remove_all(top_); }
  // The last component matters: messages start with the root's own name, which is why the expected
  // ones begin with "src/".
  fs::path root() const { return top_ / "src"; }

 private:
  // The parent of the root, so removing it leaves nothing behind in the temporary directory.
  fs::path top_;
};

struct LayoutCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  // Path relative to the root, mapped to the file's whole text.
  std::map<std::string, std::string> files;
  // The complete messages in the order the checker returns them, by file and then line; empty
  // would mean that the layout holds.
  std::vector<std::string> faults;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase; without it a parameter is printed as raw bytes.
void PrintTo(const LayoutCase& tree, std::ostream* out) { *out << tree.name; }

const LayoutCase kCases[] = {
    {"AllowedFoldersPassAndOthersAreNamedWithFileAndLine",
     {{"app/README.md",
       "# app\n\nThe program. May include `lib/`, `rt`. Opens\n`plugin/` at run time."},
      {"lib/README.md", "# lib\n\nMay include `rt`."},
      {"rt/README.md", "# rt\n\nMay include nothing else."},
      {"plugin/README.md", "# plugin\n\nMay include `lib/`."},
      {"app/main.cc",
       "#include \"app/main.h\"\n#include \"lib/lib.h\"\n#include <vector>\n"
       "#include \"fmt/format.h\"\n#include \"plugin/plugin.h\"\n"},
      {"app/main.h", "#include \"rt/rt.h\"\n"},
      {"lib/lib.h", "#include \"rt/rt.h\"\n"},
      {"lib/lib.cc", "// lib\n#include \"lib/lib.h\"\n  #  include \"app/main.h\"\n"},
      {"rt/rt.h", "#include \"rt.h\"\n"},
      {"plugin/plugin.h", "#include \"lib/lib.h\"\n"}},
     {"src/app/main.cc:5: plugin/plugin.h - app may not include plugin",
      "src/lib/lib.cc:3: app/main.h - lib may not include app"}},
    {"OneFileAndEveryFolderHereButOne",
     {{"w/top/README.md", "May include every folder here except `w/bad/`."},
      {"w/mid/README.md", "May include `base/contract.h`."},
      {"w/base/README.md", "May include nothing."},
      {"w/bad/README.md", "May include nothing."},
      {"w/top/top.cc",
       "#include \"w/mid/mid.h\"\n#include \"w/base/base.h\"\n#include \"w/bad/bad.h\"\n"},
      {"w/mid/mid.h", "#include \"w/base/contract.h\"\n#include \"w/base/base.h\"\n"},
      {"w/base/contract.h", ""},
      {"w/base/base.h", ""},
      {"w/bad/bad.h", ""}},
     {"src/w/mid/mid.h:2: w/base/base.h - w/mid may not include w/base",
      "src/w/top/top.cc:3: w/bad/bad.h - w/top may not include w/bad"}},
    {"AnAreaIncludesOnlyTheAreasBeforeIt",
     {{"rt/README.md", "Areas in order: `low` < `mid` < `high`."},
      {"rt/mid/README.md", "May include every folder here."},
      {"rt/low/low.h", ""},
      {"rt/mid/mid.h", "#include \"rt/low/low.h\"\n#include \"rt/mid/more/deep.h\"\n"},
      {"rt/mid/more/deep.h", "#include \"rt/high/high.h\"\n"},
      {"rt/high/high.h", "#include \"rt/mid/mid.h\"\n"},
      {"rt/other/other.h", ""},
      {"rt/low/low.cc", "#include \"rt/mid/mid.h\"\n"}},
     {"src/rt/low/low.cc:1: rt/mid/mid.h - rt/low may not include rt/mid",
      "src/rt/mid/more/deep.h:1: rt/high/high.h - rt/mid may not include rt/high"}},
    {"TestSupportIsIncludedByTestsAloneWhichIncludeAnything",
     {{"rt/README.md", "`core` < `testing`"},
      {"rt/testing/README.md", "Test helpers. May include any area; only tests include it."},
      {"app/README.md", "May include `rt`."},
      {"rt/testing/helpers.h", "#include \"rt/core/core.h\"\n"},
      {"rt/core/core.h", ""},
      {"rt/core/core_test.cc", "#include \"rt/testing/helpers.h\"\n"},
      {"rt/core/core.cc", "#include \"rt/testing/helpers.h\"\n"},
      {"app/app_test.cc", "#include \"rt/testing/helpers.h\"\n#include \"lib/lib.h\"\n"},
      {"lib/lib.h", ""},
      {"app/app_test_support.h", "#include \"rt/testing/helpers.h\"\n"},
      {"app/app.cc", "#include \"rt/core/core.h\"\n#include \"rt/testing/helpers.h\"\n"}},
     {"src/app/app.cc:2: rt/testing/helpers.h - app may not include rt/testing (test support: "
      "only tests do)",
      "src/rt/core/core.cc:1: rt/testing/helpers.h - rt/core may not include rt/testing (test "
      "support: only tests do)"}},
    {"RulesThatCannotBeFollowedAreNamed",
     {{"app/README.md", "May include `gone/` and `lib/`."},
      {"lib/lib.h", ""},
      {"app/app.cc", "#include \"lib/lib.h\"\n"},
      {"loose/loose.cc", "#include \"lib/lib.h\"\n#include <string>\n"}},
     {"src/app/README.md: `gone/` names nothing under src",
      "src/loose/loose.cc:1: lib/lib.h - no README above loose says what it may include"}},
};

class IncludeLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(IncludeLayoutTest, NamesEachIncludeTheReadmesDoNotAllow) {
  FixtureTree tree(GetParam().files);
  // Order and count are compared too, so a superfluous message fails the case just as a missing
  // one does.
  EXPECT_THAT(check_include_layout(tree.root()), ElementsAreArray(GetParam().faults));
}

// The table must be defined above this point: ValuesIn copies it during static initialisation,
// which runs from top to bottom within a file.
INSTANTIATE_TEST_SUITE_P(Trees, IncludeLayoutTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The project's own tree keeps the layout its READMEs describe.
TEST(ProjectLayoutTest, EveryIncludeUnderSrcIsAllowed) {
  // The build has to define WISPEN_SOURCE_DIR as the directory that holds "src".
  std::vector<std::string> faults = check_include_layout(fs::path(WISPEN_SOURCE_DIR) / "src");
  std::string report;
  // One fault per line keeps a long list readable and whole, since GoogleTest shortens large
  // containers when it prints them.
  for (const std::string& fault : faults) report += fault + "\n";
  EXPECT_THAT(faults, IsEmpty()) << report;
}

}  // namespace
}  // namespace wispen::layout
