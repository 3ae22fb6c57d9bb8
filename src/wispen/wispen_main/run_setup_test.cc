/*
 * Constructs whole WispenMain runs against real files in a temporary directory and checks what the
 * set-up leaves behind: the run directory, the copied inputs, the device selection, the log and
 * the exit code. The tests write their inputs through the fixture, replace the process's command
 * line and only then build the run, because the constructor does the set-up and reads that command
 * line. A failed set-up or a request for help therefore shows as an exception from the
 * constructor. Messages are read back through a handler that the fixture attaches to the module's
 * logger.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varnit/cli/process_argv.h"
#include "varnit/log/logging.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/yaml/yaml.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/wispen_main/cli_options.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_state_test_support.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {
namespace {

namespace fs = std::filesystem;
using varnit::Value;

// Only R1 has an alias, so a test can select it as "core" and see whether the selection keeps the
// name as given.
constexpr const char* kTestbed =
    "testbed:\n  name: lab\ndevices:\n  R1:\n    alias: core\n  R2: {}\n  R3: {}\n";
// Ends in a newline at the top level of the YAML, so a test can append further top-level keys to
// it.
constexpr const char* kCleaner =
    "cleaners:\n  BaseCleaner:\n    module: varnit.wispen.bases\n    devices: [R1, R2]\n";
// The images of R1 and R2 lie in separate files, so a value found in the loaded clean data shows
// which file it came from.
constexpr const char* kImagesR1 = "devices:\n  R1:\n    images: [/img/r1.bin]\n";
constexpr const char* kImagesR2 = "devices:\n  R2:\n    images: [/img/r2.bin]\n";

// Sets up whole runs; what a set-up changes process-wide is put back after each test.
class RunSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    load_bases_module();
    // A run that names no directory of its own falls back to this default, so it is pointed into
    // the temporary directory before any run is built.
    DEFAULT_DIR_LOG = (dir_.path / "defaults").string();
    testbed_ = write("testbed.yaml", kTestbed);
    varnit::get_logger(kModuleLoggerName).add_handler(capture_);
  }
  void TearDown() override { varnit::get_logger(kModuleLoggerName).remove_handler(capture_); }

  std::string write(const std::string& name, const std::string& text) {
    dir_.write(name, text);
    return (dir_.path / name).string();
  }
  // Puts the program path in front of `args`, so an empty list gives a command line of one word.
  // The insertion must come before the pointers are gathered, since it moves the strings they
  // point into.
  void command_line(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/wispen");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    varnit::set_process_argv(static_cast<int>(argv.size()), argv.data());
  }
  // Matches a whole message; a mere part of one does not count.
  bool logged(const std::string& message) const {
    auto messages = capture_->messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // Declared first, so that it saves the process-wide state before SetUp changes it and restores
  // it after the other members are gone.
  testing::ScopedRunState run_state_;
  wispen_test::TempDir dir_;
  std::string testbed_;
  std::shared_ptr<varnit::CaptureHandler> capture_ = std::make_shared<varnit::CaptureHandler>();
};

TEST_F(RunSetup, CommandLineFilesAreCopiedInOrderAndTheSelectionJoined) {
  std::string c1 = write("c1.yaml", kCleaner), c2 = write("c2.yaml", kImagesR1),
              c3 = write("c3.yaml", kImagesR2);
  command_line({"-testbed_file", testbed_, "-clean_file", c1, c2, c3, "-runinfo_dir",
                (dir_.path / "runs").string(), "-clean_devices", "core", "R2", "-no_mail"});
  WispenMain run({.commandline = true});
  fs::path runinfo = run.runinfo_dir.as_text();
  EXPECT_EQ(runinfo.parent_path(), dir_.path / "runs");
  EXPECT_TRUE(runinfo.filename().string().starts_with("Wispen_"));
  EXPECT_EQ(varnit::load_yaml_file((runinfo / "testbed.clean1.yaml").string()),
            varnit::load_yaml_file(c1));
  EXPECT_EQ(varnit::load_yaml_file((runinfo / "testbed.clean3.yaml").string()),
            varnit::load_yaml_file(c3));
  // The name without a number is the one a single clean file gets; several files are numbered from
  // 1 in the order given.
  EXPECT_FALSE(fs::exists(runinfo / "testbed.clean.yaml"));
  for (const char* name : {"testbed.static.yaml", "env.txt", "Wispen.log"}) {
    EXPECT_TRUE(fs::exists(runinfo / name)) << name;
  }
  // The words after -clean_devices form one group inside the outer list, and the alias stays
  // "core" rather than turning into R1.
  EXPECT_EQ(run.clean_devices, Value::list({Value::list({"core", "R2"})}));
  // The cleaner came from the first file and these images from the third, so the files were
  // merged.
  EXPECT_EQ(run.cleaninfo["devices"]["R2"]["images"], Value::list({"/img/r2.bin"}));
  EXPECT_EQ(run.bringup, nullptr);
  EXPECT_EQ(run.tmplogdir, nullptr);
  ASSERT_NE(run.reporter, nullptr);
}

TEST_F(RunSetup, NoLogdirKeepsTheLogInATemporaryDirectoryAndWritesNothingElse) {
  command_line({"-testbed_file", testbed_, "-clean_file", write("c.yaml", kCleaner), "-runinfo_dir",
                (dir_.path / "runs").string(), "-no_logdir"});
  WispenMain run({.commandline = true});
  EXPECT_TRUE(run.runinfo_dir.is_none());
  ASSERT_NE(run.tmplogdir, nullptr);
  // A copy of the path, since it is still needed after cleanup() has removed the directory.
  std::string tmp = run.tmplogdir->name();
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with("wispen"));
  EXPECT_TRUE(fs::exists(fs::path(tmp) / "Wispen.log"));
  // -no_logdir wins over the -runinfo_dir given beside it: not even the parent directory is made.
  EXPECT_FALSE(fs::exists(dir_.path / "runs"));
  EXPECT_FALSE(fs::exists(fs::path(tmp) / "env.txt"));
  run.cleanup();
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(RunSetup, DeprecatedLogdirAndPdbRequest) {
  // Both directory options are given on purpose, to show that the deprecated one decides where the
  // run directory goes.
  command_line({"-testbed_file", testbed_, "-logdir", (dir_.path / "old").string(), "-runinfo_dir",
                (dir_.path / "ignored").string(), "-pdb"});
  WispenMain run({.commandline = true});
  EXPECT_TRUE(logged("DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead"));
  EXPECT_EQ(fs::path(run.runinfo_dir.as_text()).parent_path(), dir_.path / "old");
  EXPECT_EQ(run.debug, Value(true));
  EXPECT_FALSE(fs::exists(dir_.path / "ignored"));
}

TEST_F(RunSetup, ConstructorArgumentsHoldWithoutCommandLineOptions) {
  // The same bare command line asks for help when `commandline` is set; here it is not, so the run
  // goes ahead.
  command_line({});
  WispenMain run({.testbed_file = testbed_,
                  .clean_files = Value::list({write("c.yaml", kCleaner)}),
                  .clean_devices = Value::list({"R1"}),
                  .loglevel = "debug"});
  EXPECT_FALSE(run.help_requested);
  EXPECT_EQ(run.testbed->name(), "lab");
  EXPECT_EQ(run.clean_devices, Value::list({Value::list({"R1"})}));
  EXPECT_EQ(varnit::get_logger("").level(), varnit::kDebug);
  // The option defaults still apply: the run-information default under DEFAULT_DIR_LOG.
  EXPECT_EQ(fs::path(run.runinfo_dir.as_text()).parent_path(), dir_.path / "defaults" / "runinfo");
}

TEST_F(RunSetup, SelectionFromTheCleanFileIsHandedOnAsText) {
  // Mixes a group with a bare name: R3 comes out as a group of its own, giving [[R1, R2], [R3]].
  std::string clean = write("c.yaml", std::string(kCleaner) + "clean_devices: [[R1, R2], R3]\n");
  command_line({"-testbed_file", testbed_, "-clean_file", clean, "-no_logdir"});
  WispenMain run({.commandline = true});
  EXPECT_EQ(run.clean_devices, Value::list({Value::list({"R1", "R2"}), Value::list({"R3"})}));
}

TEST_F(RunSetup, FailedLoadIsReportedAndEndsWithOneKeepingWhatWasWritten) {
  // A list stands where a mapping is needed, so the inputs can be read and copied before the load
  // fails.
  std::string clean = write("c.yaml", "cleaners: [not, a, mapping]\n");
  command_line({"-testbed_file", testbed_, "-clean_file", clean, "-runinfo_dir",
                (dir_.path / "runs").string()});
  try {
    WispenMain run({.commandline = true});
    FAIL() << "the set-up should have ended the process";
  } catch (const varnit::ExitRequest& request) {
    EXPECT_EQ(request.code, 1);
  }
  // The temporary directory is new for each test and this one builds a single run, so the first
  // entry is that run's directory.
  fs::path runinfo = *fs::directory_iterator(dir_.path / "runs");
  for (const char* name : {"Wispen.log", "env.txt", "testbed.static.yaml", "testbed.clean.yaml"}) {
    EXPECT_TRUE(fs::exists(runinfo / name)) << name;
  }
  EXPECT_FALSE(fs::exists(runinfo / "testbed.clean.extended.yaml"));
  auto messages = capture_->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().starts_with("Wispen has failed at an early stage (main)"));
}

// A missing input is reported as the input the user gave (not as the run's copy of it), with its
// kind and the trace of where it arose.
TEST_F(RunSetup, MissingInputIsNamedAsWhatTheUserGaveWithItsTrace) {
  std::string clean = write("c.yaml", kCleaner);
  std::string missing = (dir_.path / "no-such.yaml").string();
  struct Case {
    std::string testbed, clean, named;
  };
  // Each case swaps one input for the missing path and keeps the other valid, so the message can
  // only be about the swapped one.
  for (const Case& c :
       {Case{testbed_, missing, "clean file"}, Case{missing, clean, "test-bed file"}}) {
    SCOPED_TRACE(c.named);
    command_line({"-testbed_file", c.testbed, "-clean_file", c.clean, "-runinfo_dir",
                  (dir_.path / "runs").string(), "-no_mail"});
    EXPECT_THROW(WispenMain run({.commandline = true}), varnit::ExitRequest);
    // The handler stays attached across both cases, so the last message is the one that belongs to
    // this case.
    auto messages = capture_->messages();
    ASSERT_FALSE(messages.empty());
    const std::string error =
        "cannot read the " + c.named + " '" + missing + "': No such file or directory\n";
    EXPECT_TRUE(messages.back().starts_with(
        "Wispen has failed at an early stage (main) with the following error:\r\n\r\n" + error))
        << messages.back();
    EXPECT_NE(messages.back().find("Traceback (most recent call last):\n"), std::string::npos);
    // The error's text stands in the message twice: after the heading, and again at the end of the
    // trace behind its kind.
    EXPECT_NE(messages.back().find("\nOsError: " + error), std::string::npos);
  }
}

// The parser of the `varnit clean` caller: the run's options in their double-dash forms.
std::shared_ptr<varnit::ArgumentParser> caller_parser() {
  auto parser = std::make_shared<utils::ArgvQuotingParser>(
      varnit::ArgumentParser::Settings{.prog = "varnit clean", .add_help = false});
  add_parser_arguments(*parser, true, false);
  return parser;
}

// Failures of the options the user gave name them in the form of the program that took them.
TEST_F(RunSetup, OptionFailuresNameTheOptionsInTheProgramsForm) {
  // The default run directory lies where the user cannot make it (an installation of another's).
  write("installation", "a file, no directory");
  DEFAULT_DIR_LOG = (dir_.path / "installation" / "users" / "alice").string();
  struct Case {
    bool caller;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string unmade =
      "cannot make the run-information directory " + DEFAULT_DIR_LOG + "/runinfo/Wispen_";
  const std::string runs = (dir_.path / "runs").string();
  // The first two cases name a usable directory, so that only the level can fail; the last two
  // name none and so meet the default that cannot be made.
  for (const Case& c : {
           Case{false,
                {"-runinfo_dir", runs, "-loglevel", "LOUD"},
                "-loglevel: unknown level 'LOUD'"},
           Case{true,
                {"--runinfo-dir", runs, "--loglevel=LOUD"},
                "--loglevel: unknown level 'LOUD'"},
           Case{false,
                {"-no_mail"},
                "(choose a directory you can write with -runinfo_dir DIR, "
                "and one for the results archive with -archive_dir DIR)"},
           Case{true,
                {"--no-mail"},
                "(choose a directory you can write with --runinfo-dir DIR, "
                "and one for the results archive with --archive-dir DIR)"},
       }) {
    SCOPED_TRACE(c.error);
    command_line(c.args);
    WispenMainArgs args{.commandline = true};
    // With the caller's parser the same failures must name the options with two dashes; without
    // it, with one.
    if (c.caller) args.parser = caller_parser();
    try {
      WispenMain run(args);
      FAIL() << "the set-up went on";
    } catch (const varnit::Error& failure) {
      EXPECT_NE(failure.message().find(c.error), std::string::npos) << failure.message();
      // Only the cases without a directory option have a single argument, and only they fail at
      // making the directory.
      if (c.args.size() == 1) {
        EXPECT_TRUE(failure.message().starts_with(unmade)) << failure.message();
      }
    }
  }
}

TEST_F(RunSetup, HelpModeCreatesNothingAndEndsWithZero) {
  command_line({});  // the program path alone asks for help
  ::testing::internal::CaptureStdout();
  // Starts at a value other than zero, so a constructor that returns without an exit request fails
  // the check below.
  int code = -1;
  try {
    WispenMain run({.commandline = true});
  } catch (const varnit::ExitRequest& request) {
    code = request.code;
  }
  std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_NE(help.find("usage: wispen"), std::string::npos);
  EXPECT_NE(help.find("-clean_file FILE"), std::string::npos);
  // The default run directory would lie under this path, so its absence shows that help came
  // before any directory was made.
  EXPECT_FALSE(fs::exists(dir_.path / "defaults"));
}

}  // namespace
}  // namespace wispen::wispen_main
