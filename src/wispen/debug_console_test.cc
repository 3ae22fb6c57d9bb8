/*
 * Drives the debugging console through temporary files in place of a terminal and compares its
 * whole output. The worker list, the banner and the command loop are each checked, the first and
 * last with stub workers put in the process-wide registry. The registry holds weak pointers, so a
 * test must keep a stub's shared pointer for as long as the stub should count as present.
 */
#include "wispen/debug_console.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "varnit/traceback.h"
#include "wispen/support/bringup_globals.h"

namespace wispen::topology_signals {
namespace {

// A worker whose state is fixed when it is made and whose teardown does nothing, so listing it has
// no side effects.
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

  // Copied while the fixture is constructed, before the test body can clear or extend the
  // registry.
  std::vector<std::weak_ptr<utils::BringUpInstance>> saved_ =
      utils::bringup_globals().bringup_instances;
};

// Rewinds first, because writing leaves the position at the end and a read from there would find
// nothing.
std::string file_text(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

// Rewound so that the console reads from the first byte and ftell later counts what it consumed.
// The caller closes the file.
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
  // The only shared pointer is a temporary that dies with this statement. The slot stays, so the
  // next worker is listed as [2], not [1].
  utils::register_bringup_instance(std::make_shared<StateInstance>(false));  // gone at once
  utils::register_bringup_instance(stopping);
  const std::string type = "wispen::topology_signals::(anonymous namespace)::StateInstance";
  EXPECT_EQ(describe_bringup_instances(),
            (std::vector<std::string>{"[0] " + type + ": running", "[1] (gone)",
                                      "[2] " + type + ": shutting down"}));
}

TEST_F(DebugConsoleTest, BannerKeepsTheEscapedLineBreaksAndTheStackFollowsTheSecond) {
  std::vector<varnit::FrameSummary> stack{{"a.cc", 3, "outer", "inner();"},
                                          {"b.cc", 7, "inner", ""}};
  // The heading's breaks are a backslash and an n, two characters each, while the frames end in
  // real newlines. The second frame has no source text and so takes one line instead of two.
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
  // Captured once and used for both the expected text and the console, so the two stacks agree.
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
  // End of input ends the console with a newline after the prompt. In the second case spaces
  // around a command are dropped and a blank line only brings a new prompt. Its lines take 9, 1,
  // 6, 10 and 9 bytes, so `continue` stops reading at 35 and the last `where` stays unread.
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
    // Shows that leaving the console consumes nothing beyond the line of the command that ended
    // it.
    EXPECT_EQ(std::ftell(in), c.read_up_to) << c.input;
    std::fclose(in);
    std::fclose(out);
  }
}

}  // namespace
}  // namespace wispen::topology_signals
