/*
 * Checks the parse of the process command line and the helpers that take usage and help texts out
 * of a parser. The command line is a global, so tests replace it and restore it on leaving.
 * Expected texts are compared to the exact space, because the fragments carry their own
 * indentation.
 */
#include "wispen/support/argv_quoting_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/cli/process_argv.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/support/help_suppress.h"
#include "wispen/support/usage_help.h"

namespace wispen::utils {
namespace {

using ::testing::ElementsAre;

TEST(ParseCliArgsTest, ReadsTheProcessCommandLineAndKeepsOnlyValuesThatAreSomething) {
  wispen_test::ScopedRestore argv(varnit::process_argv());
  // "-other x" is unknown to the parser below and must be skipped without an error or an entry in
  // the result.
  varnit::process_argv() = {"/usr/bin/prog", "-a", "1", "-other", "x", "-flag"};
  ArgvQuotingParser parser({.add_help = false});
  parser.add_argument("-a");
  parser.add_argument("-b");                             // not given, no default
  parser.add_argument("-c", {.default_value = "dflt"});  // not given, has a default
  parser.add_argument("-flag", {.action = "store_true"});
  parser.add_argument("-off", {.action = "store_true"});  // false is a value
  // Not given and without a default, a store_const option is nothing and so is dropped, whereas an
  // absent store_true option yields false and is kept.
  parser.add_argument("-konst", {.action = "store_const", .const_value = true});
  varnit::Map values = parse_cli_args(parser);
  EXPECT_EQ(values, (varnit::Map{{"a", "1"}, {"c", "dflt"}, {"flag", true}, {"off", false}}));
  // No prog was passed, so it comes from the last part of the program path.
  EXPECT_EQ(parser.prog, "prog");
}

TEST(ParseCliArgsTest, MalformedCommandLineIsArgsParseErrorAndHelpRequestsExit) {
  wispen_test::ScopedRestore argv(varnit::process_argv());
  varnit::process_argv() = {"prog", "-a"};
  ArgvQuotingParser parser({.prog = "prog", .add_help = false});
  parser.add_argument("-a");
  try {
    parse_cli_args(parser);
    FAIL() << "no error";
  } catch (const varnit::Error& e) {
    EXPECT_STREQ(e.kind(), "ArgsParseError");
    EXPECT_EQ(e.message(), "prog: error: argument -a: expected one argument");
  }
  // The same parser is used again, now with a help option. Its output is captured because the help
  // is printed before the exit request is thrown.
  varnit::process_argv() = {"prog", "-help"};
  parser.add_argument("-help", {.action = "help", .help = "show this help message and exit"});
  testing::internal::CaptureStdout();
  EXPECT_THROW(parse_cli_args(parser), varnit::ExitRequest);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::StartsWith("usage: prog [-a A]"));
}

TEST(UsageHelpTest, FragmentsIndentToTheFirstBracket) {
  // The indent is the width of the text before the first bracket: "usage: wispen " has 14
  // characters, "usage: x " below has 9.
  EXPECT_THAT(usage_fragments("usage: wispen [-a X] [-b Y]\n"),
              ElementsAre("\n", std::string(14, ' '), "[-a X] [-b Y]"));
  // Blanks and line ends are trimmed at the end only; the inner line break and its indent stay.
  EXPECT_THAT(usage_fragments("usage: x [-a A]\n         [-b B] \t\n\n"),
              ElementsAre("\n", std::string(9, ' '), "[-a A]\n         [-b B]"));
  EXPECT_THAT(usage_fragments("usage: wispen\n"), ElementsAre());
  EXPECT_THAT(usage_fragments(""), ElementsAre());
}

TEST(UsageHelpTest, TakingUsageAndHelpSuppressesTheUsageForGood) {
  // Fixes the width so that line wrapping does not depend on the terminal.
  wispen_test::ScopedEnv columns("COLUMNS", "80");
  ArgvQuotingParser parser({.prog = "x", .add_help = false});
  parser.add_argument_group("G").add_argument("-a", {.help = "a"});
  auto [usages, helps] = take_usage_and_help(parser);
  EXPECT_THAT(usages, ElementsAre("\n", std::string(9, ' '), "[-a A]"));
  EXPECT_THAT(helps, ElementsAre("G:\n  -a A  a\n"));
  // Taking the usage changes the parser itself, so a later help no longer shows it.
  EXPECT_EQ(parser.format_usage(), "");

  // With a single, hidden option there is nothing to show, so both lists are empty, without a
  // stray line break or heading.
  ArgvQuotingParser hidden_only({.prog = "x", .add_help = false});
  hidden_only.add_argument("-h", {.help = varnit::kSuppress});
  auto [no_usages, no_helps] = take_usage_and_help(hidden_only);
  EXPECT_THAT(no_usages, ElementsAre());
  EXPECT_THAT(no_helps, ElementsAre());
}

TEST(HelpSuppressTest, HiddenUnderWispenShownUnderBringupPrograms) {
  wispen_test::ScopedRestore argv(varnit::process_argv());
  varnit::process_argv() = {"/opt/bin/wispen", "-x"};
  EXPECT_EQ(help_suppress_wispen("Optional topology name."), varnit::kSuppress);
  varnit::process_argv() = {"/opt/bin/x_bringup"};
  EXPECT_EQ(help_suppress_wispen("Optional topology name."), "Optional topology name.");
  // Only the exact program name hides the help; a name that merely starts with it does not.
  varnit::process_argv() = {"wispen.sh"};
  EXPECT_EQ(help_suppress_wispen("t"), "t");
}

}  // namespace
}  // namespace wispen::utils
