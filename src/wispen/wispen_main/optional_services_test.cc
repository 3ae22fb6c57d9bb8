/*
 * Checks the binding against plug-in trees found through the plug-in path variable: empty
 * directories, prepared trees and files that are no libraries. Each test sets the variable for its
 * own scope, binds through a registry of its own and looks at the returned value, so the
 * process-wide services play no part.
 */
#include "wispen/wispen_main/optional_services.h"

#include <gtest/gtest.h>

#include <string>

#include "varnit/core/runtime_facts.h"
#include "varnit/testing/test_helpers.h"

namespace wispen::wispen_main {
namespace {

std::string plugin_tree(const char* tree) { return std::string(WISPEN_TEST_PLUGINS) + "/" + tree; }

TEST(OptionalServices, AbsentWhenNoPluginIsInstalled) {
  wispen_test::TempDir empty;
  wispen_test::ScopedEnv path(varnit::kPluginPathVariable, empty.path.string());
  varnit::Registry registry;
  OptionalServices services = bind_optional_services(registry);
  EXPECT_FALSE(services.INTERNAL);
  EXPECT_FALSE(services.upload_via_rest.has_value());
  EXPECT_EQ(services.start_servers, nullptr);
}

TEST(OptionalServices, BoundFromTheirPlugins) {
  wispen_test::ScopedEnv path(varnit::kPluginPathVariable, plugin_tree("recording"));
  varnit::Registry registry;
  OptionalServices services = bind_optional_services(registry);
  EXPECT_TRUE(services.INTERNAL);
  ASSERT_TRUE(services.upload_via_rest.has_value());
  ASSERT_NE(services.start_servers, nullptr);
  // The bound starter is really called; it hands back two servers even for a null test bed.
  EXPECT_EQ(services.start_servers->start_servers(nullptr, "/runs/x").size(), 2u);
}

TEST(OptionalServices, ModulesWithoutTheOperationCountAsAbsent) {
  wispen_test::ScopedEnv path(varnit::kPluginPathVariable, plugin_tree("empty"));
  varnit::Registry registry;
  OptionalServices services = bind_optional_services(registry);
  EXPECT_FALSE(services.INTERNAL);
  EXPECT_EQ(services.start_servers, nullptr);
}

TEST(OptionalServices, UnloadableLibrariesCountAsAbsent) {
  wispen_test::TempDir dir;
  // The dots of a module name become directories: varnit.orvane.uploadlirra is looked for as
  // varnit/orvane/uploadlirra.so under the plug-in path.
  dir.write("varnit/orvane/uploadlirra.so", "not a library");
  dir.write("oskera/libs/filetransferutils/fileserver/plugin.so", "not a library");
  wispen_test::ScopedEnv path(varnit::kPluginPathVariable, dir.path.string());
  varnit::Registry registry;
  OptionalServices services = bind_optional_services(registry);
  EXPECT_FALSE(services.INTERNAL);
  EXPECT_EQ(services.start_servers, nullptr);
}

TEST(OptionalServices, UploaderFailingToLoadIsAbsentButFileServerFailureStops) {
  wispen_test::TempDir dir;
  // Only the uploader fails: the program loads without it.
  std::filesystem::create_directories(dir.path / "varnit/orvane");
  // Copied alone, so this tree has no file-server module; that one counts as absent and cannot be
  // the one that throws.
  std::filesystem::copy_file(plugin_tree("failing") + "/varnit/orvane/uploadlirra.so",
                             dir.path / "varnit/orvane/uploadlirra.so");
  {
    wispen_test::ScopedEnv path(varnit::kPluginPathVariable, dir.path.string());
    varnit::Registry registry;
    EXPECT_FALSE(bind_optional_services(registry).INTERNAL);
  }
  // A companion module that fails for another reason than a missing piece stops the load, even
  // when its failure is an OsError like that of a library the loader refuses.
  wispen_test::ScopedEnv path(varnit::kPluginPathVariable, plugin_tree("failing"));
  varnit::Registry registry;
  // The uploader of this tree is bound first and its failure is absorbed, so the OsError that
  // arrives comes from the file-server module.
  EXPECT_THROW(bind_optional_services(registry), varnit::OsError);
}

TEST(OptionalServices, ConfiguredLogArchiveAddressGivesTheInstallationsUploader) {
  wispen_test::TempDir empty;
  wispen_test::ScopedEnv path(varnit::kPluginPathVariable, empty.path.string());
  wispen_test::ScopedEnv url(varnit::kLogArchiveUrlVariable, "http://127.0.0.1:9/upload");
  varnit::Registry registry;
  // The plug-in path is empty, so this registration is the only source of the uploader module; it
  // has to come before the binding.
  register_configured_uploader(registry);
  OptionalServices services = bind_optional_services(registry);
  EXPECT_TRUE(services.INTERNAL);
  EXPECT_TRUE(services.upload_via_rest.has_value());
}

}  // namespace
}  // namespace wispen::wispen_main
