// What `varnit clean` makes of what a user types: arguments no parser of the run takes, the
// single-dash log level of its help's example, and errors that name the option or file given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "example_fixture.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

// Every file under `dir` (relative path -> content): a device's state, cleaned or not.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    }
  }
  return files;
}

// A run without an orchestrator reads every option in its own process: an argument none of its
// parsers takes (a mistyped option, a single-dash form of an option it takes double-dashed) ends
// it as an argument parser ends, before anything starts: no run directory, no device touched.
TEST_F(ExampleRun, ArgumentsNoParserTakesEndACleanOnlyRunBeforeItStarts) {
  const std::map<std::string, std::string> devices_before = files_under(work / "devices");
  const std::vector<std::vector<std::string>> cases = {
      {"--clean-device", "R1"},
      {"--no-mial"},
      {"-result_postback_url", "http://127.0.0.1:9/results"},
  };
  for (const auto& unknown : cases) {
    std::string joined;
    for (const auto& word : unknown) joined += (joined.empty() ? "" : " ") + word;
    SCOPED_TRACE(joined);
    Outcome outcome = varnit_clean(unknown);
    EXPECT_EQ(outcome.exit_code, 2) << outcome.out << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("usage: varnit clean [--testbed-file FILE]"))
        << outcome.err;
    EXPECT_TRUE(
        outcome.err.ends_with("\nvarnit clean: error: unrecognized arguments: " + joined + "\n"))
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(fs::exists(work / "runinfo"));
    EXPECT_EQ(tmp_entries(), std::vector<std::string>());
  }
  EXPECT_EQ(files_under(work / "devices"), devices_before);
}

// In a run without an orchestrator the bring-up options are taken unread and said once to be
// ignored, so that one command line serves clean files with a bring-up and without one; a bare
// "--" after the device selection ends the options and is no argument.
TEST_F(ExampleRun, ACleanOnlyRunIgnoresTheBringupOptionsAndTakesABareOptionsEnd) {
  Outcome outcome = varnit_clean(
      {"-interactive", "False", "-bringup_log_level=LOUD", "--clean-devices", "R1", "--"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::string said =
      "no bring-up in this run: ignoring -interactive False -bringup_log_level LOUD\n";
  const size_t at = outcome.out.find(said);
  EXPECT_NE(at, std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find(said, at + 1), std::string::npos) << "said more than once";
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{{"R1", "passed"}}));
}

// What follows the options end is refused as arguments, named alone, a help option too; a
// bring-up option misspelt is refused as any mistyped option is.
TEST_F(ExampleRun, WordsAfterTheOptionsEndAndMisspeltBringupOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  for (const Case& c :
       {Case{{"--", "extra"}, "extra"},
        Case{{"-interactive", "False", "--", "-topology_name", "t"}, "-topology_name t"},
        Case{{"--interactive", "False"}, "--interactive False"}, Case{{"--", "--help"}, "--help"},
        Case{{"--", "-help"}, "-help"}, Case{{"--", "-h"}, "-h"}, Case{{"--", "-pdb"}, "-pdb"},
        Case{{"--", "--", "--help"}, "-- --help"}}) {
    SCOPED_TRACE(c.named);
    Outcome outcome = varnit_clean(c.args);
    EXPECT_EQ(outcome.exit_code, 2) << outcome.out << outcome.err;
    EXPECT_TRUE(
        outcome.err.ends_with("\nvarnit clean: error: unrecognized arguments: " + c.named + "\n"))
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(fs::exists(work / "runinfo"));
  }
}

// A bring-up option without the value it takes, in a run without a bring-up, is a command line
// refused like any other: exit code 2 before anything is made, the option named.
TEST_F(ExampleRun, AMalformedBringupOptionEndsACleanOnlyRunBeforeItStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c :
       {Case{{"-interactive"}, "argument -interactive: expected one argument"},
        Case{{"-topology_name", "--no-mail"}, "argument -topology_name: expected one argument"},
        Case{{"-interactive", "--", "False"}, "argument -interactive: expected one argument"}}) {
    SCOPED_TRACE(c.error);
    Outcome outcome = varnit_clean(c.args);
    EXPECT_EQ(outcome.exit_code, 2) << outcome.out << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("usage: varnit clean [--testbed-file FILE]"))
        << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("\nvarnit clean: error: " + c.error + "\n")) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(fs::exists(work / "runinfo"));
    EXPECT_EQ(tmp_entries(), std::vector<std::string>());
  }
}

// A bring-up entry that a markup turns empty is told only once the clean information is loaded:
// the run, clean-only after all, ends there, before any device is cleaned.
TEST_F(ExampleRun, ACleanOnlyRunToldLateEndsBeforeAnyDeviceIsCleaned) {
  const std::map<std::string, std::string> devices_before = files_under(work / "devices");
  std::string clean = read_file(examples_dir() / "clean.yaml") +
                      "\nno_orchestrator: ''\nbringup:\n  Nothing: \"%{no_orchestrator}\"\n";
  std::vector<std::string> args = example_args();
  args[3] = write("markup_clean.yaml", clean).string();
  args.insert(args.end(), {"--clean-device", "R1"});
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  EXPECT_EQ(outcome.exit_code, 2) << outcome.out << outcome.err;
  EXPECT_TRUE(
      outcome.err.ends_with("\nvarnit clean: error: unrecognized arguments: --clean-device R1\n"))
      << outcome.err;
  EXPECT_FALSE(fs::exists(runinfo() / "results.yaml"));
  EXPECT_EQ(files_under(work / "devices"), devices_before);
}

// The help's example of the log level, -loglevel='INFO', is taken as typed; a level that does not
// exist is refused naming the option the user typed.
TEST_F(ExampleRun, TheLogLevelIsTakenInBothFormsAndAWrongOneNamedAsTyped) {
  Outcome quiet = varnit_clean({"-loglevel=WARNING"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out.find("Clean Information"), std::string::npos) << quiet.out;
  fs::remove_all(work / "runinfo");

  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  for (const Case& c :
       {Case{{"--loglevel", "LOUD"}, "--loglevel"}, Case{{"-loglevel=LOUD"}, "-loglevel"}}) {
    SCOPED_TRACE(c.named);
    Outcome outcome = varnit_clean(c.args);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.out.find(c.named + ": unknown level 'LOUD' (use DEBUG, INFO, WARNING, ERROR "
                                         "or CRITICAL)"),
              std::string::npos)
        << outcome.out << outcome.err;
  }
}

// An installation under a directory such as /opt, run by a user who cannot write there: the
// default run directory cannot be made, and the error says how to choose another.
TEST_F(ExampleRun, ADefaultRunDirectoryTheUserCannotWriteSaysHowToChooseAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  Launch launch = with_build_copied(
      varnit_clean_launch({"--testbed-file", write("testbed.yaml", "devices: {}\n").string(),
                           "--clean-file", write("clean.yaml", "devices: {}\n").string(),
                           "--no-mail"}),
      work.parent_path() / "installation");
  // The installation stays root's; the user owns only the working directory.
  const std::string other = std::to_string(1500000000 + static_cast<uid_t>(::getpid()));
  fs::permissions(work.parent_path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const fs::path& own : {work, outputs, tmp}) {
    ASSERT_EQ(::chown(own.c_str(), std::stoul(other), std::stoul(other)), 0);
  }
  launch.argv.insert(launch.argv.begin(), {"/usr/bin/setpriv", "--reuid=" + other,
                                           "--regid=" + other, "--clear-groups", "--"});
  launch.environment["USER"] = launch.environment["LOGNAME"] = "newcomer";
  Outcome outcome = run(launch, outputs);
  EXPECT_EQ(outcome.exit_code, 1);
  const std::string made =
      "cannot make the run-information directory " +
      (work.parent_path() / "installation" / "users" / "newcomer" / "runinfo").string() + "/";
  EXPECT_NE(outcome.out.find(made), std::string::npos) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find(": Permission denied (choose a directory you can write with "
                             "--runinfo-dir DIR, and one for the results archive with "
                             "--archive-dir DIR)"),
            std::string::npos)
      << outcome.out;
}

}  // namespace
}  // namespace wispen_e2e
