/*
 * Checks the shared orchestrator options in three ways: the map a command line gives, the exact
 * error text for bad values, and the help compared with golden files. The parsing tests go through
 * a helper that replaces the process argv, while the help test sets argv itself because the
 * program name changes the expected text. A last test covers filling one parser twice.
 */
#include "wispen/bringup_options/bringup_common_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "varnit/cli/process_argv.h"
#include "varnit/testing/golden_test_support.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/support/argv_quoting_parser.h"

namespace wispen::bringup_common_options {
namespace {

using utils::ArgvQuotingParser;
using utils::parse_cli_args;
using varnit::Map;
using varnit::Value;

// The path is built from the source directory given at build time, so the tests do not depend on
// the working directory.
std::string golden(const std::string& name) {
  return varnit::testing::read_golden(std::string(WISPEN_SOURCE_DIR) +
                                      "/src/wispen/bringup_options/testdata/" + name);
}

Map parse(std::vector<std::string> args) {
  // A full path, so that the error tests can show that messages carry only its last part,
  // x_bringup.
  args.insert(args.begin(), "/opt/bin/x_bringup");
  wispen_test::ScopedRestore argv(varnit::process_argv());
  varnit::process_argv() = args;
  ArgvQuotingParser parser({.add_help = false});
  populate_base_bringup_parser(parser);
  return parse_cli_args(parser);
}

TEST(BaseBringupParserTest, CommandLinesGiveTheOrchestratorsOptions) {
  // "help" appears in every expected map because its flag defaults to false; the other options
  // appear only when given. With -interactive the type matters too: False and 0 must stay a
  // boolean and an integer. In the last case --help has two dashes and is not this parser's -help,
  // so it passes by with the other unknown words and "help" stays false.
  const std::pair<std::vector<std::string>, Map> cases[] = {
      {{}, {{"help", false}}},
      {{"-help"}, {{"help", true}}},
      {{"-bringup_log_level", "Critical"}, {{"help", false}, {"bringup_log_level", "critical"}}},
      {{"-bringup_log_level=WARNING"}, {{"help", false}, {"bringup_log_level", "warning"}}},
      {{"-testbed_file", "tb.yaml", "-logical_testbed_file=l.yaml", "-tb_yaml_output_file_name",
        "out.yaml", "-topology_name", "t1"},
       {{"help", false},
        {"testbed_file", "tb.yaml"},
        {"logical_testbed_file", "l.yaml"},
        {"tb_yaml_output_file_name", "out.yaml"},
        {"topology_name", "t1"}}},
      {{"-skip_teardown"}, {{"help", false}, {"skip_teardown", true}}},
      {{"-interactive", "False"}, {{"help", false}, {"interactive", false}}},
      {{"-interactive=0"}, {{"help", false}, {"interactive", 0}}},
      {{"-interactive", "[1, 2]"}, {{"help", false}, {"interactive", Value::list({1, 2})}}},
      {{"-topology_name", "a", "-topology_name", "b"}, {{"help", false}, {"topology_name", "b"}}},
      // Options of the run's and the broker's parsers pass by.
      {{"-clean_file", "a.yaml", "b.yaml", "-orchestrator", "m.C", "-loglevel", "DEBUG", "--help",
        "-skip_teardown"},
       {{"help", false}, {"skip_teardown", true}}},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(parse(args), expected);
  }
}

TEST(BaseBringupParserTest, BadValuesAreParseErrors) {
  // Each case fails at a different step: converting the value, checking the choices, finding a
  // value at all, and giving a value to a flag that takes none.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-interactive", "yes"}, "argument -interactive: invalid value: 'yes'"},
      {{"-bringup_log_level", "verbose"},
       "argument -bringup_log_level: invalid choice: 'verbose' (choose from 'debug', 'info', "
       "'warning', 'error', 'critical')"},
      {{"-topology_name"}, "argument -topology_name: expected one argument"},
      {{"-help=1"}, "argument -help: ignored explicit argument '1'"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    try {
      parse(args);
      // Reached only when parsing succeeded; without it a wrongly accepted value would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const utils::ArgsParseError& e) {
      EXPECT_THAT(e.message(), ::testing::HasSubstr("x_bringup: error: " + message));
    }
  }
}

TEST(BaseBringupParserTest, HelpShowsTheBringupOptionsUnderABringupProgram) {
  wispen_test::ScopedEnv columns("COLUMNS", "80");
  wispen_test::ScopedRestore argv(varnit::process_argv());
  // The same options are rendered under two program names, each with its own golden file. argv
  // must be set before the parser is filled, since the help texts are worked out at that point.
  for (const char* program : {"x_bringup", "wispen"}) {
    SCOPED_TRACE(program);
    varnit::process_argv() = {std::string("/opt/bin/") + program};
    ArgvQuotingParser parser({.add_help = false});
    populate_base_bringup_parser(parser);
    varnit::testing::expect_same_lines(
        parser.format_help(),
        golden(std::string("bringup_common_options_help_") + program + ".txt"));
  }
}

TEST(BaseBringupParserTest, AddingTwiceFailsOnTheFirstOption) {
  ArgvQuotingParser parser({.add_help = false});
  populate_base_bringup_parser(parser);
  EXPECT_THROW(populate_base_bringup_parser(parser), varnit::InvalidValueError);
  // The second call throws on -help, the first option it adds, so the count stays at the eight of
  // the first call.
  EXPECT_EQ(parser.actions().size(), 8u);
}

}  // namespace
}  // namespace wispen::bringup_common_options
