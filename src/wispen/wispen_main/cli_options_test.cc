/*
 * Checks what a command line turns into once add_parser_arguments has filled a parser, in both
 * option forms and with or without the command-line options. The table tests share one path: parse
 * puts the words of a case into the process argument store, fills a fresh parser and parses the
 * store, and expect_cases compares the result with the defaults overlaid by the case's entries.
 * The other tests look at parse errors, at the filled parser's groups and actions, at the logged
 * command line and at mask_token_values. The store has to be set before the parser is filled,
 * because filling it depends on the program name and the command line.
 */
#include "wispen/wispen_main/cli_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/cli/process_argv.h"
#include "varnit/log/logging.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_state_test_support.h"
#include "wispen/wispen_main/token_mask.h"

namespace wispen::wispen_main {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using utils::ArgvQuotingParser;
using varnit::Map;
using varnit::Value;

// Builds the list value that an option with several values yields: texts({"R1", "R2"}) is a list
// of two texts, in the order given.
Value texts(std::initializer_list<const char*> items) {
  varnit::List out;
  for (const char* s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// What the run's parser yields for a command line without options.
Map defaults(bool commandline) {
  // Only options with a default appear here. One without, such as testbed_file or loglevel, leaves
  // no key at all when it is not given, so a stray key makes the comparison fail just as a wrong
  // value does.
  Map m;
  // The separator belongs to the clean options, which exist in command-line mode only, and so does
  // its default.
  if (commandline) m.set("clean_separator", ":");
  m.set("no_logdir", false);
  m.set("no_upload", false);
  // Both directories lie below the DEFAULT_DIR_LOG that SetUp sets; a change of one needs the same
  // change in the other.
  m.set("runinfo_dir", "/opt/tool/users/alice/runinfo");
  m.set("archive_dir", "/opt/tool/users/alice/archive");
  m.set("no_archive_subdir", false);
  m.set("no_mail", false);
  m.set("liveview", false);
  m.set("liveview_host", "localhost");
  // The port's default is an empty text, not a missing key.
  m.set("liveview_port", "");
  return m;
}

// One row of a table: the words after the program path and the entries they change or add.
struct OptionCase {
  std::vector<std::string> args;
  Map expected;  // entries over the defaults
};

// What a test changes process-wide (the command line, the log directory default, the loggers) is
// put back after it.
class OptionSetTest : public ::testing::Test {
 protected:
  // Must come before a test fills its parser, since the defaults of runinfo_dir and archive_dir
  // are built on this directory.
  void SetUp() override { DEFAULT_DIR_LOG = "/opt/tool/users/alice"; }

  // Takes the words by value because it puts the program path in front of them. The full command
  // line stays in the process store afterwards, which the masking test relies on.
  Map parse(std::vector<std::string> args, bool commandline, bool legacy) {
    args.insert(args.begin(), "/opt/tool/bin/wispen");
    // parse_cli_args is given only the parser and takes the words from this store;
    // add_parser_arguments needs the store too, for the program name and for the logged command
    // line.
    varnit::process_argv() = args;
    ArgvQuotingParser parser({.add_help = false});
    add_parser_arguments(parser, commandline, legacy);
    return utils::parse_cli_args(parser);
  }

  // Compares whole maps, so a row also proves that its words changed nothing else. The trace
  // prints the words of the failing row.
  void expect_cases(bool commandline, bool legacy, const std::vector<OptionCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      Map expected = defaults(commandline);
      // An entry replaces the default of the same key: with "-clean_separator =" the ":" becomes
      // "=", while "testbed_file" is added as a new key.
      for (const auto& e : c.expected) expected.set(e.key, e.value);
      EXPECT_EQ(parse(c.args, commandline, legacy), expected);
    }
  }

  testing::ScopedRunState run_state_;
};

// Covers each legacy option at least once, with values after a blank or after "=".
TEST_F(OptionSetTest, LegacyFormsOnTheCommandLine) {
  // The shape of a value depends on the option. "-clean_devices" without values gives an empty
  // list, not a missing key. "-clean_device_image" collects one inner list for each use, so two
  // values and then one give [[R1:/a, R2:/b], [R3:/c]]. Token values are joined to one text, "t1
  // t2". A repeated "-loglevel" or token option keeps the last use only.
  std::vector<OptionCase> cases = {
      {{}, {}},
      {{"-testbed_file", "tb.yaml", "-clean_file", "a.yaml", "b.yaml"},
       {{"testbed_file", "tb.yaml"}, {"clean_files", texts({"a.yaml", "b.yaml"})}}},
      {{"-testbed_file=tb.yaml", "-clean_file=a.yaml"},
       {{"testbed_file", "tb.yaml"}, {"clean_files", texts({"a.yaml"})}}},
      {{"-clean_devices"}, {{"clean_devices", Value::list()}}},
      {{"-clean_devices", "R1", "R2"}, {{"clean_devices", texts({"R1", "R2"})}}},
      {{"-clean_device_image", "R1:/a", "R2:/b", "-clean_device_image", "R3:/c"},
       {{"device_image", Value::list({texts({"R1:/a", "R2:/b"}), texts({"R3:/c"})})}}},
      {{"-clean_image", "x", "-clean_platform", "y", "-clean_os_image", "ios:/i",
        "-clean_group_image=g:/g", "-clean_platform_image", "p:/p", "-clean_image_json", "{}"},
       {{"device_image_deprecated", Value::list({texts({"x"})})},
        {"os_image_deprecated", Value::list({texts({"y"})})},
        {"os_image", Value::list({texts({"ios:/i"})})},
        {"group_image", Value::list({texts({"g:/g"})})},
        {"platform_image", Value::list({texts({"p:/p"})})},
        {"image_set", Value::list({texts({"{}"})})}}},
      {{"-clean_separator", "="}, {{"clean_separator", "="}}},
      {{"-loglevel=DEBUG", "-no_logdir", "-no_upload", "-runinfo_dir", "/r", "-archive_dir=/a",
        "-no_archive_subdir", "-logdir", "/l", "-no_mail"},
       {{"loglevel", "DEBUG"},
        {"no_logdir", true},
        {"no_upload", true},
        {"runinfo_dir", "/r"},
        {"archive_dir", "/a"},
        {"no_archive_subdir", true},
        {"logdir", "/l"},
        {"no_mail", true}}},
      {{"-orchestrator", "m.C", "-debug"}, {{"orchestrator", "m.C"}, {"debug", true}}},
      {{"-submitter", "bob", "-related_id", "r", "-result_id", "i", "-result_postback_url", "u",
        "-result_postback_token", "t1", "t2"},
       {{"submitter", "bob"},
        {"related_id", "r"},
        {"result_id", "i"},
        {"result_postback_url", "u"},
        {"result_postback_token", "t1 t2"}}},
      {{"-result_postback_token", "old", "-result_postback_token=new"},
       {{"result_postback_token", "new"}}},
      {{"-liveview", "-liveview_host", "h", "-liveview_port=1", "-liveview_callback_url", "cb",
        "-liveview_callback_token", "a", "b", "c"},
       {{"liveview", true},
        {"liveview_host", "h"},
        {"liveview_port", "1"},
        {"liveview_callback_url", "cb"},
        {"liveview_callback_token", "a b c"}}},
      {{"-loglevel", "INFO", "-loglevel", "ERROR"}, {{"loglevel", "ERROR"}}},
      // Options of other parsers, and the other form, pass by with their values.
      {{"-bringup_log_level", "debug", "--testbed-file", "t", "-logical_testbed_file", "l", "-pdb",
        "-testbed_file", "tb"},
       {{"testbed_file", "tb"}}},
  };
  expect_cases(true, true, cases);
}

// The last row mixes the forms: "-testbed_file legacy" and "-no_mail" are unknown to this parser
// and pass by, so no_mail is true because of "--no-mail" alone.
TEST_F(OptionSetTest, CurrentFormsOnTheCommandLine) {
  std::vector<OptionCase> cases = {
      {{}, {}},
      {{"--testbed-file", "tb.yaml", "--clean-file=a.yaml", "--clean-devices", "R1"},
       {{"testbed_file", "tb.yaml"},
        {"clean_files", texts({"a.yaml"})},
        {"clean_devices", texts({"R1"})}}},
      {{"--clean-image-json", "{}", "--clean-device-image=R1:/a", "--clean-separator", "%"},
       {{"image_set", Value::list({texts({"{}"})})},
        {"device_image", Value::list({texts({"R1:/a"})})},
        {"clean_separator", "%"}}},
      {{"--no-logdir", "--no-archive-subdir", "--runinfo-dir", "/r", "--debug"},
       {{"no_logdir", true}, {"no_archive_subdir", true}, {"runinfo_dir", "/r"}, {"debug", true}}},
      {{"--result-postback-token", "x", "y", "--liveview-callback-token=z"},
       {{"result_postback_token", "x y"}, {"liveview_callback_token", "z"}}},
      {{"-testbed_file", "legacy", "-no_mail", "--no-mail"}, {{"no_mail", true}}},
  };
  expect_cases(true, false, cases);
}

// The testbed and clean words are skipped together with their values, and "-loglevel" after them
// is still found. The defaults for this mode hold no clean_separator either.
TEST_F(OptionSetTest, WithoutCommandLineModeTheTestbedAndCleanOptionsDoNotExist) {
  std::vector<OptionCase> cases = {
      {{}, {}},
      {{"-testbed_file", "t", "-clean_file", "c", "-clean_devices", "R1", "-clean_os_image", "a:b",
        "-loglevel", "WARNING"},
       {{"loglevel", "WARNING"}}},
  };
  expect_cases(false, true, cases);
}

// Two kinds of misuse: an option that needs a value gets none, because the line ends or the next
// word looks like an option, and a flag gets a value ("-debug=yes"). "-x" is no option of this
// parser, yet it is not taken as a token value.
TEST_F(OptionSetTest, MalformedUsesAreParseErrors) {
  const std::vector<std::string> cases[] = {
      {"-testbed_file"},
      {"-clean_file"},
      {"-clean_file", "-debug"},
      {"-result_postback_token"},
      {"-liveview_callback_token", "-x"},
      {"-debug=yes"},
      {"-clean_device_image"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_THROW(parse(args, true, true), utils::ArgsParseError);
  }
}

TEST_F(OptionSetTest, GroupsOptionsAndHiddenOnes) {
  // A program name that does not end in "bringup" keeps -orchestrator visible, so it is missing
  // from the hidden options expected below.
  varnit::process_argv() = {"wispen"};
  for (bool commandline : {true, false}) {
    ArgvQuotingParser parser({.add_help = false});
    add_parser_arguments(parser, commandline, true);
    std::vector<std::string> titles;
    for (const auto& g : parser.groups()) titles.push_back(g->title());
    std::vector<std::string> expected = {"options",
                                         "Logging",
                                         "Notification options",
                                         "Bringup Orchestrator selection",
                                         "Debugging",
                                         "Jolter Integration",
                                         "Liveview"};
    // Index 1 is right behind "options", the parser's own first group, so the two titles land
    // ahead of "Logging".
    if (commandline) expected.insert(expected.begin() + 1, {"Testbed", "Clean"});
    EXPECT_THAT(titles, ElementsAreArray(expected));
    // The difference of 11 is -testbed_file plus the ten -clean_ options.
    EXPECT_EQ(parser.actions().size(), commandline ? 31u : 20u);
    std::vector<std::string> hidden;
    for (const auto& a : parser.actions()) {
      if (a->help == varnit::kSuppress) hidden.push_back(a->option_strings.front());
    }
    std::vector<std::string> expected_hidden = {"-no_logdir",
                                                "-logdir",
                                                "-submitter",
                                                "-related_id",
                                                "-result_id",
                                                "-result_postback_url",
                                                "-result_postback_token"};
    if (commandline) {
      // These go in front because the Clean group is added before the logging options; the
      // comparison checks order as well as content.
      expected_hidden.insert(expected_hidden.begin(),
                             {"-clean_image", "-clean_platform", "-clean_separator"});
    }
    EXPECT_THAT(hidden, ElementsAreArray(expected_hidden));
  }
}

// What counts is the end of the base name, with case: "x_bringup" hides the option, while
// "/a/bringup/wispen" has the word only in a directory and "x_bringup.sh" ends in something else.
TEST_F(OptionSetTest, OrchestratorIsHiddenUnderProgramsEndingInBringup) {
  const std::pair<const char*, bool> cases[] = {
      {"/opt/bin/x_bringup", true}, {"bringup", true},    {"/a/bringup/wispen", false},
      {"x_bringup.sh", false},      {"x_Bringup", false}, {"ringup", false},
      {"/usr/bin/wispen", false},
  };
  for (const auto& [program, hidden] : cases) {
    SCOPED_TRACE(program);
    // Whether the option is hidden is settled while the parser is filled, so the program name has
    // to be in place first.
    varnit::process_argv() = {program};
    ArgvQuotingParser parser({.add_help = false});
    add_parser_arguments(parser, false, false);
    const varnit::Action* orchestrator = nullptr;
    for (const auto& a : parser.actions()) {
      if (a->dest == "orchestrator") orchestrator = a.get();
    }
    // Hidden means suppressed in the help, not absent: the option must be found in either case.
    // The assertion also ends the test before a null pointer is used.
    ASSERT_NE(orchestrator, nullptr);
    EXPECT_EQ(orchestrator->option_strings.front(), "--orchestrator");
    EXPECT_EQ(orchestrator->help == varnit::kSuppress, hidden);
  }
}

// The count still being 31 shows that the second call added nothing before it threw. The
// double-dash forms are different option strings, so they add another 31 to the same parser, 62 in
// all.
TEST_F(OptionSetTest, SecondCallOnOneParserFailsAndKeepsTheFirst) {
  varnit::process_argv() = {"wispen"};
  ArgvQuotingParser parser({.add_help = false});
  add_parser_arguments(parser, true, true);
  EXPECT_THROW(add_parser_arguments(parser, true, true), varnit::InvalidValueError);
  EXPECT_EQ(parser.actions().size(), 31u);
  add_parser_arguments(parser, true, false);  // the other forms do not clash
  EXPECT_EQ(parser.actions().size(), 62u);
}

TEST_F(OptionSetTest, CommandLineIsLoggedWithTokensMaskedInLegacyCommandLineModeOnly) {
  auto capture = std::make_shared<varnit::CaptureHandler>();
  varnit::Logger& root = varnit::get_logger("");
  // The root logger has to let an info record through to the handler, whatever level it had
  // before.
  root.set_level(varnit::kDebug);
  root.add_handler(capture);
  varnit::process_argv() = {"/usr/bin/wispen",
                            "-testbed_file",
                            "t.yaml",
                            "-result_postback_token",
                            "secret1",
                            "secret2",
                            "--liveview-callback-token=tok",
                            "-loglevel",
                            "it's"};
  // Fills a parser for each of the four flag combinations while one handler listens throughout.
  for (bool commandline : {true, false}) {
    for (bool legacy : {true, false}) {
      ArgvQuotingParser parser({.add_help = false});
      add_parser_arguments(parser, commandline, legacy);
    }
  }
  // Exactly one entry is expected from four calls, so the other three logged nothing. The token of
  // "--liveview-callback-token" is masked although the logging call adds the legacy forms, and the
  // word with an apostrophe is shown in double quotes.
  EXPECT_THAT(capture->entries(),
              ElementsAre(varnit::CaptureHandler::Entry{
                  varnit::kInfo, "varnit.wispen.wispen_main",
                  "Command line : ['/usr/bin/wispen', '-testbed_file', 't.yaml', "
                  "'-result_postback_token', '***', '***', '--liveview-callback-token=***', "
                  "'-loglevel', \"it's\"]"}));
}

// The mask must hide exactly what the parser takes as a token, also words beginning with a dash.
TEST_F(OptionSetTest, EveryWordTheParserTakesAsATokenIsMasked) {
  // `token` is the joined text the parser must yield for `dest`; `masked` is the command line
  // after masking, without the program path.
  struct Case {
    std::vector<std::string> args;
    const char* dest;
    const char* token;
    std::vector<std::string> masked;
  };
  // A leading dash does not by itself end the values: "-12345", "-1.5", a lone "-" and "-a b" with
  // its blank are taken as token words. "-no_mail" and "-pdb" end them and stay readable. In the
  // form with "=", the whole rest of the word is the token, blank included.
  const Case cases[] = {
      {{"-result_postback_token", "-12345", "-a b", "s3", "-no_mail"},
       "result_postback_token",
       "-12345 -a b s3",
       {"-result_postback_token", "***", "***", "***", "-no_mail"}},
      {{"-liveview_callback_token", "-", "-1.5", "-pdb"},
       "liveview_callback_token",
       "- -1.5",
       {"-liveview_callback_token", "***", "***", "-pdb"}},
      {{"-result_postback_token=Bearer s3", "-no_mail"},
       "result_postback_token",
       "Bearer s3",
       {"-result_postback_token=***", "-no_mail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Parsing first also leaves the command line in the store, so the mask below works on the very
    // words the parser has just read.
    EXPECT_EQ(parse(c.args, true, true).at(c.dest), Value(c.token));
    std::vector<std::string> masked = c.masked;
    masked.insert(masked.begin(), "/opt/tool/bin/wispen");
    EXPECT_THAT(mask_token_values(varnit::process_argv()), ElementsAreArray(masked));
  }
}

}  // namespace
}  // namespace wispen::wispen_main
