// Tokens given on the command line stay out of every process's command line, which any local user
// can read, and out of the files the run keeps, while the result service still gets the real one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "example_fixture.h"
#include "varnit/testing/secret_spellings_test_support.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/testing/test_servers.h"
#include "varnit/yaml/yaml.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

struct TokenForm {
  const char* name;
  std::vector<std::string> args;        // as the user wrote them; "{port}": the result service's
  std::vector<std::string> secrets;     // what must show nowhere
  std::optional<std::string> uploaded;  // the Authorization the result service gets, if any
  int exit_code = 0;     // 2: no parser of the run takes them, it ends before it starts
  std::string logged{};  // a line part the run's log holds (refused: its error output)
  std::map<std::string, std::string> environment{};  // besides every run's
};

void PrintTo(const TokenForm& form, std::ostream* os) { *os << form.name; }

// Secrets of the environment every run is given: none shows in env.txt or the archive.
struct EnvironmentSecret {
  const char* name;
  const char* value;
  const char* secret;
};
constexpr EnvironmentSecret kEnvironmentSecrets[] = {
    {"GITHUB_PAT", "env-pat-1", "env-pat-1"},
    {"CI_JOB_JWT", "env-jwt-2", "env-jwt-2"},
    {"MYSQL_PWD", "env-pwd-3", "env-pwd-3"},
    {"SMTP_PASS", "env-pass-4", "env-pass-4"},
    {"DATABASE_URL", "postgres://u:env-db-5@db", "env-db-5"},
    {"SLACK_WEBHOOK_URL", "https://hooks.example/env-hook-6", "env-hook-6"},
    {"SENTRY_DSN", "https://env-dsn-7.example/1", "env-dsn-7"},
    {"HTTP_PROXY", "http://u:env-proxy-8@p:3128", "env-proxy-8"},
    {"AZURE_CREDS", "env-creds-9", "env-creds-9"},
    {"SLACK_HOOK_URL", "https://hooks.example/env-hook-10", "env-hook-10"},
    {"CI_BEARER", "env-bearer-11", "env-bearer-11"},
    {"DB_CONNECTION", "Server=db;User Id=u;Password=env-cs-12;", "env-cs-12"},
    {"GIT_REMOTE", "https://env-user-13@git.example/r", "env-user-13"},
    // Secret fields and credentials in values whose names say nothing.
    {"DB_CONN", "Server=db; Password = env-cs-14;", "env-cs-14"},
    {"APP_JSON", "{\"password\": \"env-json-15\"}", "env-json-15"},
    {"EXTRA_HEADERS", "Authorization: Bearer env-hdr-16", "env-hdr-16"},
    {"SAS_URL", "https://b.example/c?sv=1&sig=env-sig-17", "env-sig-17"},
    {"S3_URL", "https://b.example/o?X-Amz-Signature=env-sig-18&X-Amz-Date=1", "env-sig-18"},
    {"NOSCHEME", "u:env-ns-19@h:5432/db", "env-ns-19"},
    {"TLS_BUNDLE", "-----BEGIN PRIVATE KEY-----\nenv-pem-20\n-----END PRIVATE KEY-----",
     "env-pem-20"},
};

// Values of the environment every run is given that hold no secret: env.txt shows them whole.
constexpr std::pair<const char*, const char*> kEnvironmentReadable[] = {
    {"NOTIFY_URL", "https://hooks.example.com/notify?channel=ops&user=bob@example.com"},
    {"JAVA_OPTS", "-Dhttp.auth.preference=basic -Dsession.timeout=30"},
};

class TokenExposure : public ExampleRun, public ::testing::WithParamInterface<TokenForm> {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    environment["WISPEN_PLUGIN_PATH"] +=
        ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
    result_service = varnit::testing::start_http_server({R"(json:{"log_viewer_link": "x"})"});
    for (const auto& variable : kEnvironmentSecrets) environment[variable.name] = variable.value;
    for (const auto& [name, value] : kEnvironmentReadable) environment[name] = value;
    environment["NO_PROXY"] = "127.0.0.1";  // the result service is reached directly
  }

  // R1 and R2 are cleaned side by side by the probe, each writing what it sees to probe_<name>.
  fs::path probe_clean_file() const {
    return write("probe.yaml",
                 "cleaners:\n  ProbeClean:\n    module: wispen_tests.probe\n"
                 "    devices: [R1, R2]\n"
                 "devices:\n  R1: {report: " +
                     (work / "probe_R1").string() +
                     "}\n  R2: {report: " + (work / "probe_R2").string() + "}\n");
  }

  std::unique_ptr<varnit::testing::ScriptServer> result_service;
};

TEST_P(TokenExposure, NoProcessAndNoKeptFileShowsTheToken) {
  const TokenForm& form = GetParam();
  std::vector<std::string> args = {"--testbed-file",
                                   (examples_dir() / "testbed.yaml").string(),
                                   "--clean-file",
                                   probe_clean_file().string(),
                                   "--clean-devices",
                                   "R1",
                                   "R2",
                                   "--runinfo-dir",
                                   (work / "runinfo").string(),
                                   "--archive-dir",
                                   (work / "archive").string(),
                                   "--no-mail",
                                   "--result-postback-url",
                                   result_service->url("/results")};
  for (std::string arg : form.args) {
    if (size_t port = arg.find("{port}"); port != std::string::npos) {
      arg.replace(port, 6, std::to_string(result_service->port()));
    }
    args.push_back(std::move(arg));
  }
  for (const auto& [name, value] : form.environment) environment[name] = value;
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  std::vector<std::string> secrets = form.secrets;
  for (const auto& variable : kEnvironmentSecrets) secrets.emplace_back(variable.secret);
  auto expect_no_secret = [&](const std::string& text, const std::string& where) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' in " << where;
    }
  };
  if (form.exit_code == 2) {
    // The refusal names what it does not take, the tokens masked; the run kept nothing.
    EXPECT_EQ(outcome.exit_code, 2) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find("varnit clean: error: unrecognized arguments: "), std::string::npos)
        << outcome.err;
    expect_no_secret(outcome.out + outcome.err, "the program's output");
    EXPECT_NE(outcome.err.find(form.logged), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(work / "runinfo"));
    EXPECT_TRUE(result_service->records("request").empty());
    return;
  }
  ASSERT_EQ(outcome.exit_code, form.exit_code) << outcome.out << outcome.err;

  // What each worker read: its own command line, the main process's and its siblings'.
  for (const char* device : {"R1", "R2"}) {
    std::string seen = read_file(work / (std::string("probe_") + device));
    ASSERT_NE(seen.find("\nmain "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" clean --testbed-file "), std::string::npos) << seen;
    // Its own, the main process's and at least the report server's (the other worker may have
    // ended already).
    EXPECT_GE(std::count(seen.begin(), seen.end(), '\n'), 3) << seen;
    expect_no_secret(seen, std::string("the command lines seen by the worker of ") + device);
  }
  for (const auto& entry : fs::recursive_directory_iterator(runinfo())) {
    if (entry.is_regular_file()) expect_no_secret(read_file(entry.path()), entry.path());
  }
  if (!form.logged.empty()) {
    EXPECT_NE(read_file(runinfo() / "Wispen.log").find(form.logged), std::string::npos)
        << form.logged;
  }
  // The rest of a URL stays readable.
  std::string env_text = read_file(runinfo() / "env.txt");
  EXPECT_NE(env_text.find("\nDATABASE_URL=postgres://u:***@db\n"), std::string::npos);
  for (const auto& [name, value] : kEnvironmentReadable) {
    EXPECT_NE(env_text.find(fmt::format("\n{}={}\n", name, value)), std::string::npos) << name;
  }
  ASSERT_EQ(archives().size(), 1u);
  for (const auto& entry :
       wispen::wispen_main::testing::read_zip_file(archives().front().string())) {
    expect_no_secret(entry.data, "the archived " + entry.name);
  }
  expect_no_secret(outcome.out + outcome.err, "the program's output");

  std::vector<varnit::Value> posts = result_service->records("request");
  if (form.uploaded) {
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(varnit::testing::recorded_headers(posts.front())["authorization"], *form.uploaded);
  } else {
    EXPECT_TRUE(posts.empty())
        << "a misspelt option is no token option, a malformed URL no address";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TokenExposure,
    ::testing::Values(
        TokenForm{"separate", {"--result-postback-token", "tok-sep-1"}, {"tok-sep-1"}, "tok-sep-1"},
        TokenForm{"equals",
                  {"--result-postback-token=tok-eq-2", "--liveview-callback-token=lv-eq-2"},
                  {"tok-eq-2", "lv-eq-2"},
                  "tok-eq-2"},
        TokenForm{"multi_word",
                  {"--result-postback-token", "Bearer", "tok-multi-3"},
                  {"tok-multi-3", "Bearer"},
                  "Bearer tok-multi-3"},
        TokenForm{"abbreviated",
                  {"--result-postback-tok", "tok-abbr-4", "--liveview-callback=lv-abbr-4"},
                  {"tok-abbr-4", "lv-abbr-4"},
                  std::nullopt,
                  2},
        // Misspelt token options: no parser takes them, so the run refuses them; the mask still
        // hides them in its message.
        TokenForm{"misspelt",
                  {"--result_postback_token", "tok-mis-5", "-result-postback-token", "tok-mis-6",
                   "--RESULT-POSTBACK-TOKEN=tok-mis-7", "--Liveview-Callback-Token", "lv-mis-8"},
                  {"tok-mis-5", "tok-mis-6", "tok-mis-7", "lv-mis-8"},
                  std::nullopt,
                  2},
        // Joined without "=": refused as well, and masked.
        TokenForm{"joined",
                  {"-result_postback_tokentok-join-10", "--api-token:tok-api-11"},
                  {"tok-join-10", "tok-api-11"},
                  std::nullopt,
                  2},
        TokenForm{"url_password",
                  {"--result-postback-url", "http://u:url-pw-12@127.0.0.1:{port}/results",
                   "--result-postback-token", "tok-url-13"},
                  {"url-pw-12", "tok-url-13"},
                  "tok-url-13"},
        // A blank in the value of the "=" form: the parsers take it whole.
        TokenForm{"equals_blank",
                  {"--result-postback-token=Bearer tok-blank-14",
                   "--liveview-callback-token=Bearer lv-blank-15"},
                  {"tok-blank-14", "lv-blank-15"},
                  "Bearer tok-blank-14"},
        // Shortened and joined to its value: refused, and masked.
        TokenForm{"joined_shortened",
                  {"--result-postback-toktok-js-16", "-liveview_callbacklv-js-17"},
                  {"tok-js-16", "lv-js-17"},
                  std::nullopt,
                  2},
        // URLs not well formed keep their passwords, and a token may stand as a URL's user; the
        // upload of the last address fails, its warnings naming it.
        TokenForm{
            "malformed_urls",
            {"--liveview-callback-url", "https://url-user-18@127.0.0.1/x", "--result-postback-url",
             "http://u:url/pw-19@127.0.0.1:{port}/results", "--result-postback-url",
             "http:/u:url-pw-20@127.0.0.1:{port}/results", "--result-postback-url",
             "//u:url-pw-21@127.0.0.1:{port}/results", "--result-postback-token", "tok-url-22"},
            {"url-user-18", "pw-19", "url-pw-20", "url-pw-21", "tok-url-22"},
            std::nullopt,
            1,
            "upload attempt #1 failed : The request address '//u:***@127.0.0.1:"},
        // Options whose names mark a secret, spaced, and tokens the shell split off their
        // option's "=": no parser of a clean-only run takes them; the refusal shows the options
        // as typed and hides the values, also those whose option a parser took.
        TokenForm{
            "secret_options_and_split_values",
            {"-db_password", "sec-db-30", "--api-key", "sec-api-31", "-db_secret", "sec-db-32",
             "--result-postback-tokens=tok-pl-33", "--result-postback-token=Bearer", "tok-split-34",
             "--liveview-callback-token=", "lv-blank-35"},
            {"sec-db-30", "sec-api-31", "sec-db-32", "tok-pl-33", "tok-split-34", "lv-blank-35"},
            std::nullopt,
            2,
            "unrecognized arguments: -db_password *** --api-key *** -db_secret *** "
            "--result-postback-tokens=*** *** ***\n"},
        // Addresses that no URL parser takes, with no scheme or slashes or with a blank or a
        // quote in the password, for the result service (no token: no upload, no retries) and
        // for the log archive, whose refusal names it without its password.
        TokenForm{"unparsed_urls",
                  {"--result-postback-url", "http:u:url-pw-36@127.0.0.1:{port}/results",
                   "--result-postback-url", "http:\\\\u:url-pw-37@127.0.0.1:{port}/results",
                   "--result-postback-url", "http://u:p url-pw-38@127.0.0.1:{port}/results",
                   "--result-postback-url", "http://u:p'url-pw-39@127.0.0.1:{port}/results",
                   "--result-postback-url", "u:url-pw-40@127.0.0.1:{port}/results"},
                  {"url-pw-36", "url-pw-37", "url-pw-38", "url-pw-39", "url-pw-40", "url-la-41"},
                  std::nullopt,
                  0,
                  "Lirra log archive upload attempt failed: The request address "
                  "'u:***@127.0.0.1:1/logs' is not an http:// or https:// address",
                  {{"WISPEN_LOG_ARCHIVE_URL", "u:url-la-41@127.0.0.1:1/logs"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run whose environment, clean data, command line and result service carry secrets built around
// every punctuation mark, in every spelling: none comes out of any sink of the program (its
// output, every file of its run-information directory and archive but the faithful copies of its
// inputs, the command lines its workers see), a reply's control characters forge nothing, and the
// files holding the 0600 test bed's content are no more readable than it.
class SecretSinksRun : public ExampleRun {};

TEST_F(SecretSinksRun, NoGeneratedSecretLeavesTheRunAndNoCopyIsMoreReadableThanItsSource) {
  using namespace varnit::testing;
  struct Case {
    std::string written, frame;
  };
  std::vector<Case> cases;
  varnit::List logged;
  varnit::Map extras;
  size_t n = 0;
  for (const SecretSpelling& spelling : secret_spellings()) {
    for (const SecretValue& value : secret_values()) {
      if (!writes(spelling, value)) continue;
      std::string written = encoded(value.text, spelling.encoding);
      std::string text = spelt(spelling, written);
      cases.push_back({written, spelt(spelling, "")});
      environment[fmt::format("SPELT_{}", n)] = text;
      logged.push_back(varnit::Value(text));
      extras.set(fmt::format("login_password_{}", n), varnit::Value(value.text));
      ++n;
    }
  }
  // The token upload's refusal echoes the token, with a screen clear and a forged record.
  const std::string token = "tok&Qv7;X'z\"9`Kw|~";
  auto result_service = varnit::testing::start_http_server(
      {"status:400:\x1b[2Jyou sent Authorization: Bearer " + token +
       "\n2026-01-01T00:00:00: %root-INFO: Device 'R9' clean passed"});
  environment["NO_PROXY"] = "127.0.0.1";
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
  varnit::Map device;
  device.set("report", varnit::Value((work / "probe_R1").string()));
  device.set("log", varnit::Value(std::move(logged)));
  device.set("report_extras", varnit::Value(std::move(extras)));
  varnit::Map devices;
  devices.set("R1", varnit::Value(std::move(device)));
  varnit::Map cleaner;
  cleaner.set("module", varnit::Value("wispen_tests.probe"));
  cleaner.set("devices", varnit::Value(varnit::List{varnit::Value("R1")}));
  varnit::Map cleaners;
  cleaners.set("ProbeClean", varnit::Value(std::move(cleaner)));
  varnit::Map clean;
  clean.set("cleaners", varnit::Value(std::move(cleaners)));
  clean.set("devices", varnit::Value(std::move(devices)));
  fs::path clean_file = write("secrets.yaml", varnit::dump_yaml(varnit::Value(std::move(clean))));
  fs::path testbed = write("testbed.yaml", read_file(examples_dir() / "testbed.yaml"));
  fs::permissions(testbed, fs::perms::owner_read | fs::perms::owner_write);

  Outcome outcome =
      run(varnit_clean_launch({"--testbed-file", testbed.string(), "--clean-file",
                               clean_file.string(), "--clean-devices", "R1", "--runinfo-dir",
                               (work / "runinfo").string(), "--archive-dir",
                               (work / "archive").string(), "--no-mail", "--result-postback-url",
                               result_service->url("/results"), "--result-postback-token", token}),
          outputs);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.err;  // the upload was refused
  ASSERT_FALSE(result_service->records("request").empty()) << outcome.err;

  // Every output, but the inputs' faithful copies: they hold what the inputs hold.
  const std::vector<std::string> faithful = {"testbed.static.yaml", "testbed.clean.yaml",
                                             "testbed.clean.extended.yaml"};
  auto is_faithful = [&](const std::string& name) {
    return std::find(faithful.begin(), faithful.end(), fs::path(name).filename()) != faithful.end();
  };
  std::vector<std::pair<std::string, std::string>> shown = {
      {"the program's output", outcome.out + outcome.err},
      {"the command lines seen by a worker", read_file(work / "probe_R1")}};
  for (const auto& entry : fs::recursive_directory_iterator(runinfo())) {
    if (entry.is_regular_file() && !is_faithful(entry.path().string())) {
      shown.emplace_back(entry.path().string(), read_file(entry.path()));
    }
  }
  ASSERT_EQ(archives().size(), 1u);
  for (const auto& entry :
       wispen::wispen_main::testing::read_zip_file(archives().front().string())) {
    if (!is_faithful(entry.name)) shown.emplace_back("the archived " + entry.name, entry.data);
  }
  EXPECT_NE(read_file(runinfo() / "Wispen.log").find("non-OK response 400 : \\x1b[2Jyou sent"),
            std::string::npos);
  EXPECT_NE(read_file(runinfo() / "env.txt").find("SPELT_0="), std::string::npos);
  for (const auto& [where, text] : shown) {
    for (const Case& c : cases) {
      EXPECT_EQ(shown_piece(text, c.written, c.frame), "") << c.written << " in " << where;
    }
    EXPECT_EQ(shown_piece(text, token, ""), "") << "the token in " << where;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a raw ESC in " << where;
    EXPECT_EQ(text.find("\n2026-01-01T00:00:00: %root-INFO: Device 'R9'"), std::string::npos)
        << "a forged record in " << where;
  }
  // The copies hold the inputs as given.
  EXPECT_EQ(read_file(runinfo() / "testbed.clean.yaml"), read_file(clean_file));
  EXPECT_EQ(read_file(runinfo() / "testbed.static.yaml"), read_file(testbed));
  // No more readable than the test bed they hold; the rest follow the umask.
  auto mode_of = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
  };
  mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(mode_of(runinfo() / "testbed.static.yaml"), 0600u);
  EXPECT_EQ(mode_of(runinfo() / "testbed.clean.extended.yaml"), 0600u);
  EXPECT_EQ(mode_of(archives().front()), 0600u);
  EXPECT_EQ(mode_of(runinfo() / "results.yaml"), 0666u & ~umask_now);
  EXPECT_EQ(mode_of(runinfo() / "testbed.clean.yaml"), 0666u & ~umask_now);
}

// The program's own command line loses its tokens before any library initialiser runs, so a
// process list does not show them while the libraries load and initialise: a preloaded library
// records what its initialiser reads of /proc/self/cmdline.
TEST(TokenExposureAtStart, LibraryInitialisersSeeNoToken) {
  // A scratch directory of this test's own, removed with what the programs left in it.
  const wispen_test::TempDir scratch;
  const fs::path& work = scratch.path;
  // The sanitizer runtime, if any, is then not the first library loaded: it must not mind.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  std::string preload_options =
      std::string(sanitizer_options ? sanitizer_options : "") + ":verify_asan_link_order=0";
  for (const char* name : {"wispen", "varnit"}) {
    SCOPED_TRACE(name);
    fs::path seen = work / (std::string(name) + ".cmdline");
    Launch launch;
    launch.argv = {program(name).string(), "--result-postback-token", "tok-start-1",
                   "-result_postback_token=tok-start-2", "--Liveview_Callback_Token", "lv-start-3",
                   // The parsers refuse it, but it shows until they run.
                   "-result_postback_token", "-tok-start-4",
                   // Split by the shell from its "=", and the value of another secret option.
                   "--result-postback-token=Bearer", "tok-start-5", "--api-key", "sec-start-6",
                   "--no-mail"};
    launch.cwd = work;
    launch.environment = {{"LD_PRELOAD", WISPEN_CMDLINE_PROBE},
                          {"WISPEN_CMDLINE_PROBE_FILE", seen.string()},
                          {"ASAN_OPTIONS", preload_options},
                          {"TMPDIR", work.string()}};
    RunningProgram running(launch, work);
    // `wispen` waits 10 s before it starts; what matters happened before its main function.
    bool recorded = eventually([&] { return fs::exists(seen); });
    ::kill(running.pid(), SIGKILL);
    running.wait();
    ASSERT_TRUE(recorded) << running.stderr_text();
    std::string line = read_file(seen);
    // Read whole, and overwritten where the tokens stood.
    EXPECT_NE(line.find(std::string("--result-postback-token") + '\0' + "xxxxxxxxxxx" + '\0'),
              std::string::npos)
        << line;
    for (const char* secret : {"tok-start-1", "tok-start-2", "lv-start-3", "tok-start-4",
                               "tok-start-5", "sec-start-6"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
}

}  // namespace
}  // namespace wispen_e2e
