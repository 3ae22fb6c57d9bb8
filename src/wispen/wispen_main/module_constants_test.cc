#include "wispen/wispen_main/module_constants.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "varnit/cli/process_argv.h"
#include "varnit/core/runtime_facts.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/wispen_main/optional_services.h"

namespace wispen::wispen_main {
namespace {

// The module is loaded once per process and what the load sets stays; a repeated run of the test
// finds the values of the first load.
TEST(WispenMainModule, LoadComputesTheDefaultsAndBindsTheServices) {
  wispen_test::ScopedEnv path(varnit::kPluginPathVariable,
                              std::string(WISPEN_TEST_PLUGINS) + "/recording");
  wispen_test::ScopedRestore saved_argv(varnit::process_argv());
  const char* argv[] = {"/usr/bin/wispen"};
  varnit::set_process_argv(1, argv);
  load_wispen_main_module();
  EXPECT_EQ(DEFAULT_DIR_LOG,
            (std::filesystem::path(varnit::installation_prefix()) / "users" / varnit::login_name())
                .string());
  EXPECT_NE(CLI_DESCRIPTION.find("%(prog)s -testbed_file="), std::string::npos);
  EXPECT_TRUE(optional_services().INTERNAL);
  EXPECT_NE(optional_services().start_servers, nullptr);

  // Loaded once: a later program path changes nothing.
  const char* other[] = {"/usr/bin/x_bringup"};
  varnit::set_process_argv(1, other);
  load_wispen_main_module();
  EXPECT_NE(CLI_DESCRIPTION.find("%(prog)s -testbed_file="), std::string::npos);
}

}  // namespace
}  // namespace wispen::wispen_main
