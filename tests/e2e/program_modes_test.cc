// The console command, interrupts, the live log viewer and early failures, end to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "example_fixture.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

// The console command without arguments asks for help: it warns, says on standard error that it
// waits and how long, waits its 10 seconds, prints the help and creates nothing.
TEST_F(ExampleRun, ConsoleCommandWithoutArgumentsPrintsHelpAndCreatesNothing) {
  const std::string wait_line =
      "Waiting 10 seconds before the run starts (varnit clean starts at once).\n";
  const auto started = std::chrono::steady_clock::now();
  RunningProgram running(
      {.argv = {program("wispen").string()}, .cwd = work, .environment = environment}, outputs);
  ASSERT_TRUE(eventually([&] {
    return running.stderr_text().find(wait_line) != std::string::npos;
  })) << running.stderr_text();
  // Said before the wait: the help, which comes after it, is not there yet.
  EXPECT_EQ(running.stdout_text().find("usage: wispen"), std::string::npos);
  // Braced initialisers run in order: the texts are read once the program has ended.
  Outcome outcome{running.wait(), running.stdout_text(), running.stderr_text()};
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, wait_line);
  EXPECT_NE(outcome.out.find("DeprecationWarning: This command has been deprecated. Please use "
                             "varnit clean instead."),
            std::string::npos);
  EXPECT_NE(outcome.out.find("usage: wispen"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("-testbed_file FILE"), std::string::npos);
  EXPECT_NE(outcome.out.find("-help"), std::string::npos);
  EXPECT_TRUE(tmp_entries().empty());
  std::vector<std::string> in_work;
  for (const auto& entry : fs::directory_iterator(work)) {
    in_work.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(in_work.size(), 2u);  // devices and images only
}

// The stand-in command shows its usage, with its one subcommand, when asked for help (on standard
// output, 0) and when it cannot go on (on standard error, 2). After "--" nothing is an option: the
// word after it is the subcommand, whatever it looks like.
TEST_F(ExampleRun, HelpOfTheCleanSubcommandAndOtherSubcommands) {
  Outcome help = run(varnit_clean_launch({"--help"}), outputs);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--testbed-file FILE"), std::string::npos) << help.out;

  const std::string usage = "usage: varnit [-h] {clean} ...\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool usage_on_stdout;
    std::string error;  // expected on standard error after the usage
  };
  for (const Case& c :
       {Case{{"--help"}, 0, true, ""}, Case{{"-h"}, 0, true, ""}, Case{{}, 2, false, ""},
        Case{{"logs", "view"}, 2, false, "'logs' is not available here"},
        Case{{"--version"}, 2, false, "\nvarnit: error: unrecognized arguments: --version\n"},
        Case{{"--", "--version"},
             2,
             false,
             "\nvarnit: error: the subcommand '--version' is not available here (only 'clean' "
             "is)\n"},
        Case{{"--", "-h"}, 2, false, "the subcommand '-h' is not available here"},
        Case{{"--"}, 2, false, ""}}) {
    Launch launch{.argv = {program("varnit").string()}, .cwd = work};
    launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(launch.argv.size() > 1 ? launch.argv[1] : "no argument");
    Outcome outcome = run(launch, outputs);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.out << outcome.err;
    const std::string& shown = c.usage_on_stdout ? outcome.out : outcome.err;
    EXPECT_TRUE(shown.starts_with(usage)) << shown;
    EXPECT_EQ(c.usage_on_stdout ? outcome.err : outcome.out, "");
    if (c.usage_on_stdout) {
      EXPECT_NE(shown.find("\n  clean  "), std::string::npos) << shown;
    }
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("'--'"), std::string::npos) << outcome.err;
  }
  // "varnit -- clean WORDS": the words after "--" stay arguments, which clean refuses.
  const std::vector<std::string> args = {program("varnit").string(), "--", "clean", "--no-mail",
                                         "-h"};
  Outcome refused = run({.argv = args, .cwd = work, .environment = environment}, outputs);
  EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
  EXPECT_TRUE(refused.err.ends_with("varnit clean: error: unrecognized arguments: --no-mail -h\n"))
      << refused.err;
  EXPECT_EQ(refused.out, "");
}

// SIGINT during the clean: the clean step fails, and the later steps still run (file servers
// stopped after the mail attempt, the second one although the first fails to stop), exit code 1.
TEST_F(ExampleRun, InterruptDuringTheCleanEndsWithOneAfterTheLaterSteps) {
  fs::path record = work / "record.txt";
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "recording").string();
  environment["WISPEN_TEST_RECORD_FILE"] = record.string();
  environment["WISPEN_TEST_FILE_SERVER_FAIL_EXIT"] = "1";
  // The test bed asks for file servers; the cleaner waits 30 s before it cleans.
  std::string testbed_text = read_file(examples_dir() / "testbed.yaml");
  testbed_text.replace(testbed_text.find("  name: example\n"), 16,
                       "  name: example\n  servers:\n    scp: {address: 127.0.0.1}\n");
  fs::path testbed = write("testbed.yaml", testbed_text);
  std::string clean_text = read_file(examples_dir() / "clean.yaml");
  clean_text.replace(clean_text.find("    state_root: devices\n"), 24,
                     "    state_root: devices\n    delay: 30\n");
  fs::path clean = write("slow.yaml", clean_text);

  RunningProgram running(
      varnit_clean_launch({"--testbed-file", testbed.string(), "--clean-file", clean.string(),
                           "--runinfo-dir", (work / "runinfo").string(), "--archive-dir",
                           (work / "archive").string()}),
      outputs);
  ASSERT_TRUE(eventually([&] {
    return running.stdout_text().find("waiting 30 s") != std::string::npos;
  })) << running.stdout_text()
      << running.stderr_text();
  ASSERT_EQ(kill(running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(std::chrono::seconds(60)), 1) << running.stdout_text();

  std::string log = read_file(runinfo() / "Wispen.log");
  EXPECT_NE(log.find("KeyboardInterrupt"), std::string::npos) << log;
  EXPECT_NE(log.find("Clean finished!"), std::string::npos);
  EXPECT_LT(log.find("Clean finished!"), log.find("Failed to send email."));
  EXPECT_NE(log.find("WARNING: Issue stopping file server:\nTraceback (most recent call last):\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("OsError: file server 1 would not stop"), std::string::npos);
  // The results archive was made and uploaded after the interrupt, before the file servers stopped.
  std::vector<fs::path> zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_EQ(read_file(record), "start_servers example " + runinfo().string() +
                                   "\nupload_via_rest " + zips[0].string() +
                                   "\nfile server 1 exit\nfile server 2 exit\n");
  EXPECT_TRUE(fs::exists(work / "devices" / "R1" / "flash" / "old-1.0.bin"));
}

TEST_F(ExampleRun, LiveLogViewerCommandLineAndStop) {
  fs::path fake = work / "fakebin";
  fs::create_directories(fake);
  fs::path record = work / "viewer.txt";
  // Records its arguments ("|" after each) on one line, then "TERM" when asked to end.
  std::string script = R"(#!/bin/sh
{ printf '%s|' "$@"; echo; } > "$RECORD.tmp"
mv "$RECORD.tmp" "$RECORD"
trap 'echo TERM >> "$RECORD"; exit 0' TERM
while :; do sleep 0.05; done
)";
  std::ofstream(fake / "varnit") << script;
  environment["RECORD"] = record.string();
  fs::permissions(fake / "varnit", fs::perms::owner_all);
  environment["PATH"] = fake.string() + ":" + std::getenv("PATH");
  Outcome outcome =
      varnit_clean({"--liveview", "--liveview-port", "8123", "--liveview-callback-url",
                    "http://127.0.0.1:9/cb", "--liveview-callback-token", "view token"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  ASSERT_TRUE(eventually([&] { return read_file(record).find("TERM") != std::string::npos; }))
      << read_file(record);
  EXPECT_EQ(read_file(record),
            "logs|view|" + runinfo().string() +
                "|--liveview|--host|localhost|--port|8123|--callback-url|http://127.0.0.1:9/cb|"
                "--no-browser|--callback-token|view token|-q|\nTERM\n");
}

// A program started with standard descriptors closed (a job's `>&-`) still runs to its end: the
// files and sockets it opens first must not take those numbers, or what it writes to the screen
// goes into a worker's report socket, and both ends wait on each other.
struct ClosedDescriptors {
  const char* name;
  bool console;             // the deprecated `wispen` command, else `varnit clean`
  const char* redirection;  // what the starting shell closes
};

void PrintTo(const ClosedDescriptors& closed, std::ostream* os) { *os << closed.name; }

class ClosedStandardDescriptors : public ExampleRun,
                                  public ::testing::WithParamInterface<ClosedDescriptors> {};

TEST_P(ClosedStandardDescriptors, TheRunEndsWithEveryDeviceCleaned) {
  const ClosedDescriptors& closed = GetParam();
  Launch launch = varnit_clean_launch(example_args());
  if (closed.console) {  // the same options in their console form: "--runinfo-dir" "-runinfo_dir"
    launch.argv.erase(launch.argv.begin(), launch.argv.begin() + 2);
    for (std::string& arg : launch.argv) {
      if (arg.starts_with("--")) {
        arg.erase(0, 1);
        std::replace(arg.begin() + 1, arg.end(), '-', '_');
      }
    }
    launch.argv.insert(launch.argv.begin(), program("wispen").string());
  }
  launch.argv.insert(launch.argv.begin(),
                     {"/bin/sh", "-c", std::string("exec \"$@\" ") + closed.redirection, "sh"});
  RunningProgram running(launch, outputs);
  ASSERT_EQ(running.wait(std::chrono::seconds(90)), 0) << running.stderr_text();
  EXPECT_EQ(
      device_results(runinfo() / "results.yaml"),
      (std::map<std::string, std::string>{{"R1", "passed"}, {"R2", "passed"}, {"SW1", "passed"}}));
  EXPECT_NE(read_file(runinfo() / "Wispen.log").find("Clean finished!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedStandardDescriptors,
                         ::testing::Values(ClosedDescriptors{"varnit_output", false, ">&-"},
                                           ClosedDescriptors{"varnit_all_three", false,
                                                             "<&- >&- 2>&-"},
                                           ClosedDescriptors{"wispen_output", true, ">&-"}));

// A failure before logging is configured mails the user, unless -no_mail was given (before the
// options end: after it, it is no option, which a run with an orchestrator passes on unread). A
// mail that fails says why, as the README promises.
TEST_F(ExampleRun, EarlyFailureMailsOnlyWithoutNoMail) {
  std::vector<std::string> args = {"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                                   "--loglevel",     "LOUD",
                                   "--runinfo-dir",  (work / "runinfo").string()};
  for (const std::vector<std::string>& after :
       {std::vector<std::string>{},
        std::vector<std::string>{"--orchestrator", "some.Orchestrator", "--", "--no-mail"}}) {
    std::vector<std::string> mailing = args;
    mailing.insert(mailing.end(), after.begin(), after.end());
    SCOPED_TRACE(after.empty() ? "no --no-mail" : "--no-mail after --");
    Outcome mailed = run(varnit_clean_launch(mailing), outputs);
    EXPECT_EQ(mailed.exit_code, 1);
    EXPECT_NE(mailed.out.find("LOUD"), std::string::npos) << mailed.out << mailed.err;
    const std::string both = mailed.out + mailed.err;
    const size_t failed = both.find("Failed to send email.\n");
    ASSERT_NE(failed, std::string::npos) << both;
    // The next line is the reason: the relay that refused the mail, by its address.
    const size_t next = failed + std::string_view("Failed to send email.\n").size();
    const std::string reason = both.substr(next, both.find('\n', next) - next);
    EXPECT_NE(reason.find(environment.at("WISPEN_MAIL_RELAY")), std::string::npos) << both;
  }
  args.push_back("--no-mail");
  Outcome quiet = run(varnit_clean_launch(args), outputs);
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_NE(quiet.out.find("LOUD"), std::string::npos);
  EXPECT_EQ((quiet.out + quiet.err).find("Failed to send email."), std::string::npos);
}

// SIGUSR1 asks every process of the run for the debugging console. Without a controlling terminal
// (the run is a session of its own) the console's diagnostics go to the log, and the run goes on
// to its normal end: the main process, the clean workers and the report server all survive it.
TEST_F(ExampleRun, SigusrOneLogsTheConsoleDiagnosticsAndTheRunGoesOn) {
  std::string clean_text = read_file(examples_dir() / "clean.yaml");
  clean_text.replace(clean_text.find("    state_root: devices\n"), 24,
                     "    state_root: devices\n    delay: 1\n");
  std::vector<std::string> args = example_args();
  args[3] = write("slow.yaml", clean_text).string();  // the value of --clean-file
  Launch launch = varnit_clean_launch(args);
  launch.argv.insert(launch.argv.begin(), "/usr/bin/setsid");  // execs the program in its place
  RunningProgram running(launch, outputs);
  ASSERT_TRUE(eventually([&] {
    return running.stdout_text().find("waiting 1 s") != std::string::npos;
  })) << running.stdout_text()
      << running.stderr_text();

  std::string pid = std::to_string(running.pid());
  std::vector<pid_t> processes{running.pid()};
  std::istringstream children(read_file("/proc/" + pid + "/task/" + pid + "/children"));
  for (pid_t child; children >> child;) processes.push_back(child);
  ASSERT_GE(processes.size(), 3u) << "the run, its report server and at least one clean worker";
  for (pid_t process : processes) EXPECT_EQ(kill(process, SIGUSR1), 0) << process;

  EXPECT_EQ(running.wait(std::chrono::seconds(60)), 0)
      << running.stdout_text() << running.stderr_text();
  const std::string banner = "Signal recieved : entering wispen shell.\\nTraceback:\\n";
  auto consoles_in = [&banner](const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find(banner); at != std::string::npos; at = text.find(banner, at + 1)) {
      ++count;
    }
    return count;
  };
  std::string log = read_file(runinfo() / "Wispen.log");
  EXPECT_EQ(consoles_in(log), 1u) << log;
  EXPECT_NE(log.find("Bring-up workers:\n  (none)"), std::string::npos) << log;
  size_t in_workers = 0;
  for (const char* device : {"R1", "R2", "SW1"}) {
    in_workers += consoles_in(read_file(runinfo() / (std::string("Wispen_") + device + ".log")));
  }
  EXPECT_GE(in_workers, 1u);
}

}  // namespace
}  // namespace wispen_e2e
