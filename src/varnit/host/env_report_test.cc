#include "varnit/host/env_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "varnit/core/runtime_facts.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

TEST(SecretVariableName, MarkersInAnyCaseAndPlace) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"API_TOKEN", true}, {"github_token", true}, {"DB_PASSWORD", true},     {"MY_SECRET_X", true},
      {"SSH_KEY", true},   {"KEYRING", true},      {"AWS_CREDENTIALS", true}, {"AUTH_HEADER", true},
      {"OAUTHX", true},    {"HOME", false},        {"PATH", false},           {"USER", false},
      {"PASS", false},     {"LANG", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_variable_name(c.name), c.secret) << c.name;
}

TEST(EnvVariables, WritesSortedAndMasksSecrets) {
  wispen_test::ScopedEnv token("WISPEN_TEST_TOKEN", "s3cr3t-value");
  wispen_test::ScopedEnv plain("WISPEN_TEST_PLAIN", "visible=value");
  std::ostringstream out;
  write_env_variables(out);
  std::string text = out.str();
  EXPECT_NE(text.find("WISPEN_TEST_TOKEN=***\n"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos);
  EXPECT_NE(text.find("WISPEN_TEST_PLAIN=visible=value\n"), std::string::npos);
  EXPECT_LT(text.find("WISPEN_TEST_PLAIN="), text.find("WISPEN_TEST_TOKEN="));
}

TEST(RuntimeValues, NameHostUserAndVersion) {
  RuntimeEnv env = get_runtime_env();
  std::ostringstream out;
  write_runtime_values(out, env);
  EXPECT_NE(out.str().find("host                : " + env.host.name + "\n"), std::string::npos);
  EXPECT_NE(out.str().find("user                : " + env.user + "\n"), std::string::npos);
  EXPECT_NE(out.str().find(kVarnitVersion), std::string::npos);
}

TEST(InstalledPackages, ListsPluginLibrariesByModuleName) {
  wispen_test::TempDir dir;
  dir.write("acme/clean.so", "not really a library");
  dir.write("acme/notes.txt", "ignored");
  wispen_test::ScopedEnv path(kPluginPathVariable, dir.path.string());
  std::ostringstream out;
  write_installed_packages(out);
  EXPECT_NE(out.str().find("acme.clean "), std::string::npos);
  EXPECT_NE(out.str().find((dir.path / "acme/clean.so").string()), std::string::npos);
  EXPECT_EQ(out.str().find("notes"), std::string::npos);
}

TEST(TclPackages, DirectoriesWithAPackageIndex) {
  wispen_test::TempDir dir;
  dir.write("tcllib1.21/pkgIndex.tcl", "");
  dir.write("other/readme", "");
  EXPECT_EQ(find_tcl_packages({dir.path.string(), "/no/such/dir"}),
            std::vector<std::string>{(dir.path / "tcllib1.21").string()});
}

}  // namespace
}  // namespace varnit
