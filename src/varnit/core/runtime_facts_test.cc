/*
 * Checks the runtime facts against the system's own answers and the build directory, and the
 * plug-in search order against a table of variable values.
 */
#include "varnit/core/runtime_facts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeFactsTest, HostAndLoginNameComeFromTheSystem) {
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(host_name(), uts.nodename);
  // Without a password entry the check is skipped. `entry` stays valid across login_name, which
  // uses getpwuid_r with its own buffer.
  if (const passwd* entry = getpwuid(getuid())) {
    wispen_test::ScopedEnv logname("LOGNAME", "someone-else");
    EXPECT_EQ(login_name(), entry->pw_name);  // the password entry wins over the environment
  }
}

// Moving the test program out of a bin directory would make the code take its configured prefix
// and fail here.
TEST(RuntimeFactsTest, InstallationPrefixIsAboveTheProgramsBinDirectory) {
  // The test program runs from <build>/bin.
  EXPECT_EQ(fs::path(installation_prefix()), fs::path(WISPEN_BINARY_DIR));
  EXPECT_EQ(installation_plugin_directory(),
            std::string(WISPEN_BINARY_DIR) + "/lib/wispen/plugins");
}

TEST(RuntimeFactsTest, PluginDirectoriesTakeAbsoluteEntriesOfThePathFirst) {
  std::string installed = installation_plugin_directory();
  struct Case {
    const char* path;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {installed}},
      {"/a:/b", {"/a", "/b", installed}},
      {"/a/:/a::/b/../c",
       {"/a", "/c", installed}},                // normalised, empty entries and repeats dropped
      {".:rel/dir:/abs", {"/abs", installed}},  // never relative to the working directory
  };
  for (const auto& c : cases) {
    // Must be set before the call, since plugin_directories reads the variable each time. For
    // "/a/:/a::/b/../c" the pieces become /a, a repeat, an empty one and /c.
    wispen_test::ScopedEnv env(kPluginPathVariable, c.path);
    std::vector<std::string> expected = c.expected;
    EXPECT_EQ(plugin_directories(), expected) << c.path;
  }
}

}  // namespace
}  // namespace varnit
