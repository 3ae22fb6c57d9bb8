/*
 * Checks the debugging console at three depths: the text it composes, the command loop run over
 * temporary files, and the whole console on a real pseudo-terminal. The fixture saves the
 * process-wide worker registry and restores it, so tests clear and fill it freely. Because the
 * registry holds weak pointers, a test keeps a worker listed by holding its shared pointer. The
 * terminal test forks a session of its own, since owning a controlling terminal and being in its
 * foreground group are properties of a process.
 */
#include "wispen/topology_signals/debug_console.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "varnit/log/logging.h"
#include "varnit/log/traceback.h"
#include "varnit/process/fork.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/support/bringup_globals.h"
#include "wispen/topology_signals/topology_signals.h"

namespace wispen::topology_signals {
namespace {

// Gives a fixed answer to shutting_down(), the one state the listing shows. Its qualified type
// name is part of the expected output, so renaming or moving it changes the strings below.
class StateInstance : public utils::BringUpInstance {
 public:
  explicit StateInstance(bool shutting_down) : shutting_down_(shutting_down) {}
  bool shutting_down() const override { return shutting_down_; }
  void tear_down_topology() override {}

 private:
  bool shutting_down_;
};

// Lets a test register workers and puts the process's registry back afterwards.
class DebugConsoleTest : public ::testing::Test {
 protected:
  ~DebugConsoleTest() override { utils::bringup_globals().bringup_instances = saved_; }

  // Copied while the fixture is constructed, before a test body can clear the registry. The copies
  // are weak, so they do not prolong any worker's life.
  std::vector<std::weak_ptr<utils::BringUpInstance>> saved_ =
      utils::bringup_globals().bringup_instances;
};

// Rewinds first, because the writer leaves the position at the end of what it wrote. Reading by
// length keeps any bytes, and an empty file gives an empty string.
std::string file_text(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

// The rewind puts the text back in front of the reader and is also what allows a stream to switch
// from writing to reading. The caller closes the file.
std::FILE* input_of(const char* text) {
  std::FILE* file = std::tmpfile();
  std::fputs(text, file);
  std::rewind(file);
  return file;
}

TEST_F(DebugConsoleTest, ListsEveryRegistrySlotWithItsState) {
  utils::bringup_globals().bringup_instances.clear();
  EXPECT_EQ(describe_bringup_instances(), std::vector<std::string>{"(none)"});

  auto running = std::make_shared<StateInstance>(false);
  auto stopping = std::make_shared<StateInstance>(true);
  utils::register_bringup_instance(running);
  utils::register_bringup_instance(std::make_shared<StateInstance>(false));  // gone at once
  utils::register_bringup_instance(stopping);
  const std::string type = "wispen::topology_signals::(anonymous namespace)::StateInstance";
  // The number is the slot's position in the registry, so the dead slot keeps [1] and the stopping
  // worker stays [2].
  EXPECT_EQ(describe_bringup_instances(),
            (std::vector<std::string>{"[0] " + type + ": running", "[1] (gone)",
                                      "[2] " + type + ": shutting down"}));
}

TEST_F(DebugConsoleTest, BannerKeepsTheEscapedLineBreaksAndTheStackFollowsTheSecond) {
  std::vector<varnit::FrameSummary> stack{{"a.cc", 3, "outer", "inner();"},
                                          {"b.cc", 7, "inner", ""}};
  // The doubled backslashes stand for a literal backslash and n in the banner; real line breaks
  // come only with the stack. The second frame has no source text and therefore no indented line.
  EXPECT_EQ(console_banner(console_heading(), stack),
            "Signal recieved : entering wispen shell.\\nTraceback:\\n"
            "  File \"a.cc\", line 3, in outer\n    inner();\n"
            "  File \"b.cc\", line 7, in inner\n");
  EXPECT_EQ(console_banner("Heading", {}), "Heading\\nTraceback:\\n");
}

TEST_F(DebugConsoleTest, AnswersCommandsUntilTheUserLeaves) {
  utils::bringup_globals().bringup_instances.clear();
  auto running = std::make_shared<StateInstance>(false);
  utils::register_bringup_instance(running);
  // Captured once and used for both the console and the expected text, since a real stack differs
  // from build to build.
  SignalError::Frame frame = varnit::RawStack::capture();
  std::string stack;
  for (const auto& entry : varnit::summarize_stack(*frame)) stack += varnit::format_frame(entry);
  const std::string workers =
      "Bring-up workers:\n"
      "  [0] wispen::topology_signals::(anonymous namespace)::StateInstance: running\n";
  const std::string banner = "Heading\\nTraceback:\\n" + stack + "\n" + workers;

  struct Case {
    const char* input;
    std::string output;
    long read_up_to;  // the input after it is left unread
  };
  // Empty input ends the loop with a line break after the prompt. In the second case spaces around
  // a command are ignored and a blank line just prompts again; the lines up to "continue" take 9 +
  // 1 + 6 + 10 + 9 = 35 bytes, so the last "where" must stay unread.
  const Case cases[] = {
      {"", banner + "(wispen) \n", 0},
      {"  where \n\nbogus\ninstances\ncontinue\nwhere\n",
       banner + "(wispen) Traceback:\n" + stack + "(wispen) (wispen) " +
           "Unknown command 'bogus'; type help for the commands.\n(wispen) " + workers +
           "(wispen) ",
       35},
      {"q\n", banner + "(wispen) ", 2},
  };
  for (const Case& c : cases) {
    std::FILE* in = input_of(c.input);
    std::FILE* out = std::tmpfile();
    run_console(in, out, "Heading", frame);
    EXPECT_EQ(file_text(out), c.output) << c.input;
    EXPECT_EQ(std::ftell(in), c.read_up_to) << c.input;
    std::fclose(in);
    std::fclose(out);
  }
}

TEST_F(DebugConsoleTest, HandsTheProcessToGdbOnTheConsolesOwnStreams) {
  // A stand-in gdb that says how it was called, on its standard output.
  varnit::test_support::TempDir dir;
  std::filesystem::path gdb = dir.path() / "gdb";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is executed.
  std::ofstream(gdb) << "#!/bin/sh\necho \"gdb $*\"\n";
  std::filesystem::permissions(gdb, std::filesystem::perms::owner_all);
  wispen_test::ScopedEnv path("PATH", dir.path().string());  // the real gdb stays out of reach

  std::FILE* in = input_of("gdb\n");
  std::FILE* out = std::tmpfile();
  run_console(in, out, "Heading", std::nullopt);
  const std::string pid = std::to_string(::getpid());
  // The order matters: the console's own line must reach the file before the child's output. The
  // closing prompt and line break show that the loop resumed and then met the end of input.
  EXPECT_THAT(file_text(out), ::testing::EndsWith("(wispen) Attaching gdb to process " + pid +
                                                  " ...\ngdb -q -p " + pid + "\n(wispen) \n"));
  std::fclose(in);
  std::fclose(out);
}

TEST_F(DebugConsoleTest, OpensOnTheForegroundTerminalOnlyAndLogsInTheBackground) {
  // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string terminal = ::ptsname(master);
  termios raw{};
  ASSERT_EQ(::tcgetattr(master, &raw), 0);
  ::cfmakeraw(&raw);  // no echo, no line-end translation: the output reads as written
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &raw), 0);

  varnit::ChildProcess session = varnit::fork_child([&terminal] {
    ::setsid();
    int tty = ::open(terminal.c_str(), O_RDWR);  // the session's controlling terminal
    // Exit code 2 marks a failed terminal setup, and 3 below a failed background child, so the
    // parent's check tells them apart.
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) return 2;
    ::dup2(tty, STDERR_FILENO);
    utils::bringup_globals().bringup_instances.clear();
    varnit::Logger& logger = varnit::get_logger(kTopologySignalsLogger);
    // Without this the record could also reach handlers further up. The handler added next writes
    // to the terminal, so logged text arrives in the same output as the console's.
    logger.propagate = false;
    logger.add_handler(std::make_shared<varnit::StreamHandler>(stderr));
    open_console("In the foreground", std::nullopt);
    std::fputs("-- went on --\n", stderr);
    varnit::ChildProcess background = varnit::fork_child([] {
      ::setpgid(0, 0);  // a group of its own, not the terminal's foreground group
      open_console("In the background", std::nullopt);
      return 0;
    });
    background.reap_or_kill(std::chrono::seconds(60));
    return background.exit_code() == 0 ? 0 : 3;
  });
  // Typed ahead: the commands wait in the terminal until the console reads them.
  const std::string typed = "instances\ncontinue\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string output;
  for (bool ended = false; !ended;) {
    // Reaping comes before draining, so once the session has ended one last pass with a zero
    // timeout still collects what it wrote before exiting. Draining during the run keeps the child
    // from blocking on a full terminal.
    ended = session.try_reap();
    pollfd readable{master, POLLIN, 0};
    while (::poll(&readable, 1, ended ? 0 : 50) == 1) {
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, n);
    }
  }
  ::close(master);
  EXPECT_EQ(session.exit_code(), 0);
  const std::string workers = "Bring-up workers:\n  (none)\n";
  // The foreground part has a prompt for each of the two commands; the background part has the
  // same diagnostics and no prompt.
  EXPECT_EQ(output, "In the foreground\\nTraceback:\\n\n" + workers + "(wispen) " + workers +
                        "(wispen) -- went on --\nIn the background\\nTraceback:\\n\n" + workers);
}

}  // namespace
}  // namespace wispen::topology_signals
