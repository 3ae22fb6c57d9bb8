/*
 * Checks the report's sections by writing them into a string and searching it for exact pieces of
 * text. The environment tests set variables with known secrets, look for the masked lines, then
 * search the whole text again for the secrets themselves. The file tests build small directory
 * trees, so that what must be listed and what must be left out are both known.
 */
#include "varnit/host/env_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "varnit/core/runtime_facts.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

// The names marked false include near misses: PATH, PATTERN_DIR and DISPATCH_MODE all contain
// "PAT", which must not count inside a longer word, while KEYRING and OAUTHX do count.
// DATABASE_URL is no secret by name; a password in such a value is masked by looking at the value.
TEST(SecretVariableName, MarkersInAnyCaseAndPlace) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"API_TOKEN", true},
      {"github_token", true},
      {"DB_PASSWORD", true},
      {"MY_SECRET_X", true},
      {"SSH_KEY", true},
      {"KEYRING", true},
      {"AWS_CREDENTIALS", true},
      {"AZURE_CREDS", true},
      {"SLACK_HOOK_URL", true},
      {"CI_BEARER", true},
      {"AUTH_HEADER", true},
      {"OAUTHX", true},
      {"GITHUB_PAT", true},
      {"PAT", true},
      {"pat_for_ci", true},
      {"CI_JOB_JWT", true},
      {"MYSQL_PWD", true},
      {"SMTP_PASS", true},
      {"PASS", true},
      {"SLACK_WEBHOOK_URL", true},
      {"SENTRY_DSN", true},
      {"SIGNING_PRIVATE_PEM", true},
      {"Session_Cookie", true},
      {"WEB_SESSION_ID", true},
      {"HOME", false},
      {"PATH", false},
      {"LD_LIBRARY_PATH", false},
      {"PATTERN_DIR", false},
      {"DISPATCH_MODE", false},
      {"PWD", false},
      {"OLDPWD", false},
      {"USER", false},
      {"LANG", false},
      {"DATABASE_URL", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_variable_name(c.name), c.secret) << c.name;
}

TEST(EnvVariables, WritesSortedAndMasksSecrets) {
  wispen_test::ScopedEnv token("WISPEN_TEST_TOKEN", "s3cr3t-value");
  wispen_test::ScopedEnv pat("WISPEN_TEST_PAT", "ghp-pat-value");
  // The value has an equals sign of its own and must come back whole, which shows that the entry
  // is split at the first one.
  wispen_test::ScopedEnv plain("WISPEN_TEST_PLAIN", "visible=value");
  // A URL password is masked whatever the variable's name; the rest of the URL stays.
  wispen_test::ScopedEnv database("WISPEN_TEST_DATABASE_URL", "postgres://u:s5-db@db/x");
  wispen_test::ScopedEnv proxy("WISPEN_TEST_HTTP_PROXY", "http://u:s8-proxy@p:3128");
  // So are a connection string's password and a token standing as a URL's user.
  wispen_test::ScopedEnv connection("WISPEN_TEST_DB_CONN", "Server=db;User Id=u;Password=s9-cs;");
  wispen_test::ScopedEnv repository("WISPEN_TEST_REPO", "https://s10-user@git.example/r");
  std::ostringstream out;
  write_env_variables(out);
  std::string text = out.str();
  EXPECT_NE(text.find("WISPEN_TEST_TOKEN=***\n"), std::string::npos);
  EXPECT_NE(text.find("WISPEN_TEST_PAT=***\n"), std::string::npos);
  EXPECT_NE(text.find("WISPEN_TEST_PLAIN=visible=value\n"), std::string::npos);
  EXPECT_NE(text.find("WISPEN_TEST_DATABASE_URL=postgres://u:***@db/x\n"), std::string::npos);
  EXPECT_NE(text.find("WISPEN_TEST_HTTP_PROXY=http://u:***@p:3128\n"), std::string::npos);
  EXPECT_NE(text.find("WISPEN_TEST_DB_CONN=Server=db;User Id=u;Password=***;\n"),
            std::string::npos);
  EXPECT_NE(text.find("WISPEN_TEST_REPO=https://***@git.example/r\n"), std::string::npos);
  // The searches above prove that the masked lines exist; this one proves that no secret appears
  // anywhere else in the report.
  for (const char* secret :
       {"s3cr3t-value", "ghp-pat-value", "s5-db", "s8-proxy", "s9-cs", "s10-user"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  // TOKEN is set before PLAIN but must be written after it, so the order comes from sorting by
  // name.
  EXPECT_LT(text.find("WISPEN_TEST_PLAIN="), text.find("WISPEN_TEST_TOKEN="));
}

// An option spelt "--name value" inside a value is masked as on the command line; a value's mark
// ends nothing that its word goes on past; a line feed or an escape sequence stays in its line.
TEST(EnvVariables, MasksOptionsInValuesAndKeepsEachVariableOnItsLine) {
  wispen_test::ScopedEnv addopts("WISPEN_TEST_ADDOPTS", "--db-password h-s1 --token h-s2 -v");
  wispen_test::ScopedEnv java("WISPEN_TEST_JAVA_OPTS",
                              "-Djavax.net.ssl.keyStorePassword=Xy7&h-s3 -Dsession.timeout=30");
  wispen_test::ScopedEnv conn("WISPEN_TEST_CONN", "Server=db;Password=ab\"h-s4;");
  // Printed raw, the line feed would start a second line that reads as a variable of its own. It
  // must come out as a backslash and an "n", with the token after it masked as well.
  wispen_test::ScopedEnv forged("WISPEN_TEST_FORGED", "x\nWISPEN_TEST_TOKEN=fake");
  // The hexadecimal escape ends at "[", which is no hexadecimal digit, so the value holds the
  // escape character followed by "[2J".
  wispen_test::ScopedEnv screen("WISPEN_TEST_SCREEN", "a\x1b[2J\tb");
  std::ostringstream out;
  write_env_variables(out);
  std::string text = out.str();
  // The leading line feed ties the match to the start of a line. It works for the first variable
  // too, since the title's underline comes before it.
  EXPECT_NE(text.find("\nWISPEN_TEST_ADDOPTS=--db-password *** --token *** -v\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nWISPEN_TEST_JAVA_OPTS=-Djavax.net.ssl.keyStorePassword=*** "
                      "-Dsession.timeout=30\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nWISPEN_TEST_CONN=Server=db;Password=***;\n"), std::string::npos);
  EXPECT_NE(text.find("\nWISPEN_TEST_FORGED=x\\nWISPEN_TEST_TOKEN=***\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nWISPEN_TEST_SCREEN=a\\x1b[2J\\tb\n"), std::string::npos) << text;
  // Both option values and the tails of the Java and connection passwords carry "h-s", so one
  // search finds a leak of any of them, including a mask that stopped at the "&" or the quote.
  EXPECT_EQ(text.find("h-s"), std::string::npos) << text;
  // This test sets no variable of that name, so such a line could come only from the forged value.
  EXPECT_EQ(text.find("\nWISPEN_TEST_TOKEN="), std::string::npos);
}

TEST(RuntimeValues, NameHostUserAndVersion) {
  RuntimeEnv env = get_runtime_env();
  std::ostringstream out;
  write_runtime_values(out, env);
  // The label fills 20 columns: four letters and 16 spaces before the colon.
  EXPECT_NE(out.str().find("host                : " + env.host.name + "\n"), std::string::npos);
  EXPECT_NE(out.str().find("user                : " + env.user + "\n"), std::string::npos);
  EXPECT_NE(out.str().find(kVarnitVersion), std::string::npos);
}

TEST(InstalledPackages, ListsPluginLibrariesByModuleName) {
  wispen_test::TempDir dir;
  // The listing goes by extension and file type and loads nothing, so plain text will do as
  // content.
  dir.write("acme/clean.so", "not really a library");
  dir.write("acme/notes.txt", "ignored");
  wispen_test::ScopedEnv path(kPluginPathVariable, dir.path.string());
  std::ostringstream out;
  write_installed_packages(out);
  // The space after the name shows that ".so" was dropped: it is the padding of the 40-column
  // module field.
  EXPECT_NE(out.str().find("acme.clean "), std::string::npos);
  EXPECT_NE(out.str().find((dir.path / "acme/clean.so").string()), std::string::npos);
  EXPECT_EQ(out.str().find("notes"), std::string::npos);
}

TEST(TclPackages, DirectoriesWithAPackageIndex) {
  wispen_test::TempDir dir;
  dir.write("tcllib1.21/pkgIndex.tcl", "");
  dir.write("other/readme", "");
  // Only the directory with an index is expected, and an empty index file is enough because just
  // its existence is tested. The missing root adds nothing and does not throw.
  EXPECT_EQ(find_tcl_packages({dir.path.string(), "/no/such/dir"}),
            std::vector<std::string>{(dir.path / "tcllib1.21").string()});
}

}  // namespace
}  // namespace varnit
