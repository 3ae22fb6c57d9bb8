/*
 * Runs the broker's options through the same path as a real command line: words go into the
 * process argv, a fresh parser is filled and parsed, and the resulting map is compared whole.
 * Rejected values and the empty help text are checked apart.
 */
#include "wispen/bringup_options/bringup_broker_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/cli/process_argv.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/support/usage_help.h"

namespace wispen::bringup_broker_options {
namespace {

using utils::ArgvQuotingParser;
using varnit::Map;
using varnit::Value;

Map parse(std::vector<std::string> args) {
  // The parser is not handed the words directly, so argv needs a program name in front, as a real
  // one has.
  args.insert(args.begin(), "wispen");
  wispen_test::ScopedRestore argv(varnit::process_argv());
  varnit::process_argv() = args;
  ArgvQuotingParser parser({.add_help = false});
  populate_bringup_broker_parser(parser);
  return utils::parse_cli_args(parser);
}

TEST(BrokerParserTest, CommandLinesGiveTheBrokersOptions) {
  // Options not given are absent from the map, so an empty command line gives an empty map. A
  // repeated -clean_file replaces the earlier list: a.yaml and then b.yaml leaves only b.yaml.
  const std::pair<std::vector<std::string>, Map> cases[] = {
      {{}, {}},
      {{"-clean_file", "a.yaml", "b.yaml"}, {{"clean_files", Value::list({"a.yaml", "b.yaml"})}}},
      {{"-clean_file", "a.yaml", "-clean_file=b.yaml"}, {{"clean_files", Value::list({"b.yaml"})}}},
      {{"-bringup_log_level", "WARNING"}, {{"bringup_log_level", "warning"}}},
      {{"-orchestrator", "pkg.mod.Orch"}, {{"orchestrator", "pkg.mod.Orch"}}},
      // Options of the run's and the orchestrator's parsers pass by.
      {{"-testbed_file", "t.yaml", "-logical_testbed_file", "l.yaml", "-loglevel", "INFO",
        "-orchestrator=o.C"},
       {{"orchestrator", "o.C"}}},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(parse(args), expected);
  }
}

TEST(BrokerParserTest, BadValuesAreParseErrors) {
  EXPECT_THROW(parse({"-bringup_log_level", "verbose"}), utils::ArgsParseError);
  EXPECT_THROW(parse({"-clean_file"}), utils::ArgsParseError);
  // The word after -clean_file is itself an option, so the list stays empty and one-or-more fails.
  EXPECT_THROW(parse({"-clean_file", "-orchestrator", "x"}), utils::ArgsParseError);
}

TEST(BrokerParserTest, EveryOptionIsHidden) {
  wispen_test::ScopedEnv columns("COLUMNS", "80");
  ArgvQuotingParser parser({.prog = "x_bringup", .add_help = false});
  populate_bringup_broker_parser(parser);
  // Groups whose options are all hidden leave no heading either.
  EXPECT_EQ(parser.format_usage(), "usage: x_bringup\n");
  EXPECT_EQ(parser.format_help(), "usage: x_bringup\n");
  auto [usages, helps] = utils::take_usage_and_help(parser);
  EXPECT_TRUE(usages.empty());
  EXPECT_TRUE(helps.empty());
}

}  // namespace
}  // namespace wispen::bringup_broker_options
