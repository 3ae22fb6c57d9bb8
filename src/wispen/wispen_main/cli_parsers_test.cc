/*
 * Checks the main and local parsers, the help text gathered from several parsers, and the
 * functions that name options or list the arguments nobody takes. A test calls start to set the
 * process command line and the matching description, builds its parsers, and then looks at parsed
 * maps, at the formatter's shared lists or at the printed help. Those lists keep growing until
 * they are cleared, so SetUp empties them for each test and a test that gathers help repeatedly
 * has to clear them itself. The two full-help tests compare with golden files and need a fixed
 * width and fixed default directories.
 */
#include "wispen/wispen_main/cli_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "varnit/cli/extendable_formatter.h"
#include "varnit/cli/process_argv.h"
#include "varnit/testing/golden_test_support.h"
#include "wispen/bringup_options/bringup_broker_options.h"
#include "wispen/bringup_options/bringup_common_options.h"
#include "wispen/support/usage_help.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_state_test_support.h"

namespace wispen::wispen_main {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using utils::ArgvQuotingParser;
using varnit::ExtendableFormatter;
using varnit::Map;
using varnit::Value;

// Each test starts a fresh "process": its command line, module constants and the formatter's
// shared lists; all of them are put back afterwards.
class ParsersTest : public ::testing::Test {
 protected:
  // HelpModeEndsWithTheHelpPrintedOnce also calls this by hand, between the turns of its loop.
  void SetUp() override {
    DEFAULT_DIR_LOG = "/opt/tool/users/alice";
    CLI_DESCRIPTION.clear();
    ExtendableFormatter::usages().clear();
    ExtendableFormatter::helps().clear();
  }

  // `argv` must hold at least the program path, since its first word decides the description. The
  // store is filled first because the description is built from it.
  void start(std::vector<std::string> argv) {
    varnit::process_argv() = std::move(argv);
    // Assigned even when it is already set: configure_parser builds the text only if it is empty,
    // so a second start in one test would otherwise keep the description of the earlier program.
    CLI_DESCRIPTION = build_cli_description(varnit::process_argv().front());
  }

  testing::ScopedRunState run_state_;
  // Fixes the width at which help is wrapped, so that the golden files match on any terminal.
  wispen_test::ScopedEnv columns_{"COLUMNS", "80"};
};

// Reads an expected help text from the test data directory below the source root.
std::string golden(const std::string& name) {
  return varnit::testing::read_golden(std::string(WISPEN_SOURCE_DIR) +
                                      "/src/wispen/wispen_main/testdata/" + name);
}

// The first text is compared whole, including the four blanks on the line after the examples and
// the rule of 80 dashes, so a change in spacing fails here.
TEST_F(ParsersTest, DescriptionExamplesFollowTheProgramsBaseName) {
  const std::string both =
      "A tool to perform dynamic topology bringup and/or physical device clean.\n"
      "\n"
      "%(prog)s command line arguments follow.\n"
      "Non-recognized args will be ignored (passed-through)\n"
      "\n"
      "Examples:\n"
      "      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml\n"
      "      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
      "-clean_file=/path/to/clean.yaml -orchestrator=module.class\n"
      "    \n" +
      std::string(80, '-') + "\n";
  EXPECT_EQ(build_cli_description("/usr/bin/wispen"), both);
  EXPECT_EQ(build_cli_description("wispen"), both);
  // Near misses of the exact name: a suffix, an extension, another case, and the name in a
  // directory only.
  for (const char* other : {"/usr/bin/wispen-run", "wispen.sh", "Wispen", "/wispen/x"}) {
    SCOPED_TRACE(other);
    std::string single = build_cli_description(other);
    EXPECT_THAT(single, HasSubstr("Examples:\n      %(prog)s -logical_testbed_file="
                                  "/path/to/logical_testbed.yaml -clean_file=/path/to/clean.yaml"
                                  "\n    \n---"));
    EXPECT_THAT(single, ::testing::Not(HasSubstr("-orchestrator=")));
  }
}

// With nothing but the program path, configure_parser appends the flag to the store and then finds
// it there itself, which is why help_requested turns true without the user having typed anything.
TEST_F(ParsersTest, ProgramPathAloneAsksForHelp) {
  for (bool legacy : {true, false}) {
    // Needed in each turn, because the turn before left its help flag in the store and the command
    // line would no longer be the program path alone.
    start({"/usr/bin/wispen"});
    bool help_requested = false;
    auto parser = configure_parser(true, legacy, help_requested);
    const char* flag = legacy ? "-help" : "--help";
    EXPECT_THAT(varnit::process_argv(), ElementsAre("/usr/bin/wispen", flag));
    EXPECT_TRUE(help_requested);
    EXPECT_EQ(parser->prog, "wispen");
    EXPECT_FALSE(parser->epilog.has_value());
    ASSERT_TRUE(parser->description.has_value());
    EXPECT_THAT(*parser->description, HasSubstr("\n      wispen -testbed_file="));
    // The placeholders must be gone from the parser's description, though the shared template
    // still has them.
    EXPECT_THAT(*parser->description, ::testing::Not(HasSubstr("%(prog)s")));
    // The usage shows just the help option: no other parser's usage has been gathered at this
    // point.
    EXPECT_EQ(parser->format_usage(), std::string("usage: wispen [") + flag + "]\n");
  }
}

// Only the two whole words count. An abbreviation ("--he"), the short "-h" and a form with a value
// ("-help=1") do not.
TEST_F(ParsersTest, HelpRequestedByEitherExactForm) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"wispen", "-testbed_file", "t", "-help"}, true},
      {{"wispen", "--help"}, true},  // also when only -help is the parser's option
      {{"wispen", "-h"}, false},
      {{"wispen", "--he"}, false},
      {{"wispen", "-help=1"}, false},
      {{"wispen", "-testbed_file", "t"}, false},
  };
  for (const auto& [argv, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    start(argv);
    bool help_requested = false;
    // The parser itself is dropped; the test is about what the call does to the flag and to the
    // store.
    configure_parser(true, true, help_requested);
    EXPECT_EQ(help_requested, expected);
    // A command line of more than one word is left as it was, with no flag appended.
    EXPECT_EQ(varnit::process_argv(), argv);
  }
}

// Neither of the two effects on the command line happens in this mode: the lone program path gets
// no flag, and a typed "-help" does not set help_requested.
TEST_F(ParsersTest, OutsideCommandLineModeTheMainParserHasNoOptions) {
  start({"/usr/bin/wispen"});
  bool help_requested = false;
  auto parser = configure_parser(false, true, help_requested);
  EXPECT_TRUE(parser->actions().empty());
  EXPECT_THAT(varnit::process_argv(), ElementsAre("/usr/bin/wispen"));
  start({"/usr/bin/wispen", "-help"});
  configure_parser(false, true, help_requested);
  EXPECT_FALSE(help_requested);
}

// 31 options in command-line mode and 20 without it, the difference being the testbed and clean
// options.
TEST_F(ParsersTest, LocalParserCarriesTheRunsOptions) {
  start({"/usr/bin/wispen", "-testbed_file", "tb.yaml"});
  auto local = configure_local_parser(true, true);
  EXPECT_EQ(local->prog, "wispen");
  EXPECT_EQ(local->actions().size(), 31u);
  EXPECT_EQ(utils::parse_cli_args(*local).at("testbed_file"), Value("tb.yaml"));
  EXPECT_EQ(configure_local_parser(false, false)->actions().size(), 20u);
}

TEST_F(ParsersTest, LocalUsageAndHelpMoveToTheFormatterAndTheUsageStaysSuppressed) {
  start({"/usr/bin/wispen", "-debug"});
  auto local = configure_local_parser(true, true);
  auto [usages, helps] = get_local_usage_help(*local);
  // The usage comes in three pieces: a line end, the indentation and the options. The indentation
  // is as wide as "usage: wispen ", that is 7 + 6 + 1 = 14 blanks, so the options line up under
  // those of the main parser.
  ASSERT_EQ(usages.size(), 3u);
  EXPECT_EQ(usages[0], "\n");
  EXPECT_EQ(usages[1], std::string(14, ' '));
  EXPECT_THAT(usages[2],
              ::testing::StartsWith("[-testbed_file FILE] [-clean_file FILE [FILE ...]]"));
  ASSERT_EQ(helps.size(), 1u);
  EXPECT_THAT(helps[0], ::testing::StartsWith("Testbed:\n"));
  // The usage is gone from this parser for good, so the second half of the test needs a fresh one.
  EXPECT_EQ(local->format_usage(), "");

  // The same parser built anew must add to the formatter's lists exactly what get_local_usage_help
  // returned for the first.
  auto again = configure_local_parser(true, true);
  update_local_help(*again);
  EXPECT_EQ(ExtendableFormatter::usages(), usages);
  EXPECT_EQ(ExtendableFormatter::helps(), helps);
}

// The first part is the normal case; the other two show how far the call gets when one of the
// sources gives nothing.
TEST_F(ParsersTest, ContainedHelpEndsTheUsagesWithOneLineEnd) {
  update_contained_help(
      [] {
        return Value::list({"\n", "   ", "[-x X]"});
      },
      [] { return Value::list({"Broker:\n  -x X  x\n"}); });
  EXPECT_THAT(ExtendableFormatter::usages(), ElementsAre("\n", "   ", "[-x X]", "\n"));
  EXPECT_THAT(ExtendableFormatter::helps(), ElementsAre("Broker:\n  -x X  x\n"));

  // The lists still hold the entries of the first part, which would hide what the failing call
  // adds.
  ExtendableFormatter::usages().clear();
  ExtendableFormatter::helps().clear();
  // The usages are appended before the help source is read, so they stay when that one gives
  // nothing. The closing "\n" is missing because it comes last.
  EXPECT_THROW(update_contained_help(
                   [] {
                     return Value::list({"\n", " ", "[-y]"});
                   },
                   [] { return Value(); }),
               varnit::WrongTypeError);
  EXPECT_THAT(ExtendableFormatter::usages(), ElementsAre("\n", " ", "[-y]"));
  // Here the first source already gives nothing, and the call throws at that point.
  EXPECT_THROW(update_contained_help([] { return Value(); }, [] { return Value::list(); }),
               varnit::WrongTypeError);
}

// Builds the two parsers as the run object does and returns the main parser's full help.
std::string full_help(bool with_bringup) {
  bool help_requested = false;
  auto local = configure_local_parser(true, true);
  auto main_parser = configure_parser(true, true, help_requested);
  EXPECT_TRUE(help_requested);
  update_local_help(*local);
  if (with_bringup) {
    // What the broker hands over: its own parser's contribution, then the orchestrator's.
    ArgvQuotingParser broker({.add_help = false});
    bringup_broker_options::populate_bringup_broker_parser(broker);
    ArgvQuotingParser orchestrator({.add_help = false});
    bringup_common_options::populate_base_bringup_parser(orchestrator);
    // The texts are taken from each parser separately and only then joined, broker first, into the
    // two lists that the broker would deliver as values.
    auto [broker_usages, broker_helps] = utils::take_usage_and_help(broker);
    auto [orch_usages, orch_helps] = utils::take_usage_and_help(orchestrator);
    varnit::List usages, helps;
    for (const auto& u : broker_usages) usages.emplace_back(u);
    for (const auto& u : orch_usages) usages.emplace_back(u);
    for (const auto& h : broker_helps) helps.emplace_back(h);
    for (const auto& h : orch_helps) helps.emplace_back(h);
    // Capturing by reference is enough, since update_contained_help calls both functions before it
    // returns.
    update_contained_help([&] { return Value(usages); }, [&] { return Value(helps); });
  }
  return main_parser->format_help();
}

// The base name is exactly "wispen", so this text has the two examples in its description.
TEST_F(ParsersTest, FullHelpOfWispen) {
  start({"/usr/bin/wispen"});
  varnit::testing::expect_same_lines(full_help(false), golden("help_wispen.txt"));
}

// The base name differs from "wispen" and ends in "bringup", so the description has one example
// and the local parser's -orchestrator is hidden.
TEST_F(ParsersTest, FullHelpOfABringupProgramWithTheBringupOptions) {
  start({"/opt/tools/x_bringup"});
  varnit::testing::expect_same_lines(full_help(true), golden("help_x_bringup.txt"));
}

TEST_F(ParsersTest, HelpModeEndsWithTheHelpPrintedOnce) {
  // Pairs each option form with both help words. In two of the four the main parser does not know
  // the word and show_help_and_exit has to print the help itself.
  for (const auto& [legacy, flag] : {std::pair{true, "-help"}, std::pair{true, "--help"},
                                     std::pair{false, "--help"}, std::pair{false, "-help"}}) {
    SCOPED_TRACE(std::string(flag) + (legacy ? " legacy" : " current"));
    // Empties the formatter's lists again; without it each turn would add another copy of the
    // local help.
    SetUp();
    start({"/usr/bin/wispen", flag});
    bool help_requested = false;
    auto local = configure_local_parser(true, legacy);
    auto main_parser = configure_parser(true, legacy, help_requested);
    update_local_help(*local);
    ASSERT_TRUE(help_requested);
    ::testing::internal::CaptureStdout();
    // Caught by hand rather than with EXPECT_THROW so that the exit code can be checked and the
    // captured output is collected afterwards.
    try {
      show_help_and_exit(*main_parser);
      ADD_FAILURE() << "returned";
    } catch (const varnit::ExitRequest& e) {
      EXPECT_EQ(e.code, 0);
    }
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Equality with one formatted help shows that it was printed once, with nothing around it,
    // whichever of the two ways was taken.
    EXPECT_EQ(printed, main_parser->format_help());
    EXPECT_THAT(printed, HasSubstr("Testbed:\n"));
  }
}

// Each parser picks its own options out of the same words and steps over the others with their
// values. Some words serve more than one parser: "-orchestrator=m.C" and "-clean_file" reach both
// the run and the broker.
TEST_F(ParsersTest, ThreeParsersShareOneCommandLine) {
  start({"/usr/bin/wispen",
         "-testbed_file",
         "tb.yaml",
         "-clean_file",
         "a.yaml",
         "b.yaml",
         "-orchestrator=m.C",
         "-bringup_log_level",
         "DEBUG",
         "-logical_testbed_file",
         "l.yaml",
         "-loglevel",
         "INFO",
         "-interactive",
         "True",
         "-liveview_callback_token",
         "t1",
         "t2",
         "-unknown",
         "x",
         "-skip_teardown"});
  auto local = configure_local_parser(true, true);
  Map run = utils::parse_cli_args(*local);
  EXPECT_EQ(run.at("testbed_file"), Value("tb.yaml"));
  EXPECT_EQ(run.at("clean_files"), Value::list({"a.yaml", "b.yaml"}));
  EXPECT_EQ(run.at("orchestrator"), Value("m.C"));
  EXPECT_EQ(run.at("loglevel"), Value("INFO"));
  EXPECT_EQ(run.at("liveview_callback_token"), Value("t1 t2"));
  // A key of another parser must not appear in the run's map, not even with a default. "help" is
  // among them because the local parser is built without a help option.
  for (const char* other :
       {"bringup_log_level", "logical_testbed_file", "interactive", "skip_teardown", "help"}) {
    EXPECT_FALSE(run.contains(other)) << other;
  }

  ArgvQuotingParser broker({.add_help = false});
  bringup_broker_options::populate_bringup_broker_parser(broker);
  // The broker yields "debug" for the "DEBUG" on the command line, so the expected text is in
  // lower case.
  EXPECT_EQ(utils::parse_cli_args(broker), (Map{{"clean_files", Value::list({"a.yaml", "b.yaml"})},
                                                {"bringup_log_level", "debug"},
                                                {"orchestrator", "m.C"}}));

  ArgvQuotingParser orchestrator({.add_help = false});
  bringup_common_options::populate_base_bringup_parser(orchestrator);
  // "-interactive True" arrives as a boolean, not as the text "True", and "help" is present as
  // false because this parser has its own help option.
  EXPECT_EQ(utils::parse_cli_args(orchestrator), (Map{{"help", false},
                                                      {"bringup_log_level", "debug"},
                                                      {"testbed_file", "tb.yaml"},
                                                      {"logical_testbed_file", "l.yaml"},
                                                      {"skip_teardown", true},
                                                      {"interactive", true}}));
}

// What none of the run's parsers takes, after the words that name the command: an unknown option
// with the values after it, in order; the main parser's help option and "-pdb" count as taken.
TEST_F(ParsersTest, ArgumentsNoParserTakesAreThoseEveryParserLeaves) {
  // The local parser knows the double-dash forms only, so "-loglevel=WARNING" in the last row is
  // left over.
  auto local = configure_local_parser(true, false);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> left;
  };
  // In the second row the missing "s" makes the option unknown, and its value "R1" is left over
  // with it. In the last row the first "--no-mail" is taken, while the one after "--" is an
  // ordinary argument and stays, as does "--" itself.
  for (const Case& c : {
           Case{{"--testbed-file", "tb.yaml", "--clean-devices", "R1", "R2", "--no-mail"}, {}},
           Case{{"--clean-device", "R1", "--no-mail"}, {"--clean-device", "R1"}},
           Case{{"--no-mial", "-pdb", "--loglevel=INFO"}, {"--no-mial"}},
           Case{{"-loglevel=WARNING", "--no-mail", "stray", "--", "--no-mail"},
                {"-loglevel=WARNING", "stray", "--", "--no-mail"}},
       }) {
    std::vector<std::string> argv = {"/usr/bin/varnit", "clean"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    start(argv);
    bool help_requested = false;
    auto main_parser = configure_parser(true, true, help_requested);
    // The 2 skips "/usr/bin/varnit" and "clean", which no parser is asked about.
    EXPECT_EQ(unrecognized_arguments({local.get(), main_parser.get()}, 2), c.left)
        << ::testing::PrintToString(c.args);
  }
}

// An option is named as the user typed it: the last of its option strings given, else the first
// the parser holds for it.
TEST_F(ParsersTest, OptionNamedAsTheUserTypedIt) {
  auto local = configure_local_parser(true, false);
  // Gives the destination a second option string through a separate action, so both spellings can
  // be found; "--loglevel" stays the first and is the answer when neither is given.
  local->add_argument("-loglevel", {.dest = "loglevel", .help = varnit::kSuppress});
  struct Case {
    std::vector<std::string> argv;
    std::string dest, named;
  };
  // With both spellings on the line the later one wins. "--loglevel-x" only begins like the option
  // and does not count, and a destination the parser does not hold comes back unchanged.
  for (const Case& c : {
           Case{{"varnit", "clean"}, "loglevel", "--loglevel"},
           Case{{"varnit", "clean", "-loglevel=X"}, "loglevel", "-loglevel"},
           Case{{"varnit", "clean", "-loglevel", "X", "--loglevel", "Y"}, "loglevel", "--loglevel"},
           Case{{"varnit", "clean", "--loglevel-x", "Y"}, "loglevel", "--loglevel"},
           Case{{"varnit", "clean"}, "runinfo_dir", "--runinfo-dir"},
           Case{{"varnit", "clean"}, "no_such_option", "no_such_option"},
       }) {
    start(c.argv);
    EXPECT_EQ(option_name_for(*local, c.dest), c.named) << ::testing::PrintToString(c.argv);
  }
}

}  // namespace
}  // namespace wispen::wispen_main
