#include "varnit/cli/argparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/cli/extendable_formatter.h"
#include "varnit/cli/option_types.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using wispen_test::ScopedEnv;
using wispen_test::ScopedRestore;

Value texts(std::initializer_list<const char*> items) {
  List out;
  for (const char* s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// One parser with every value count and built-in action.
class ParseTest : public ::testing::Test {
 protected:
  ParseTest() : parser({.prog = "prog", .add_help = false}) {
    parser.add_argument("-one");
    parser.add_argument("-plus", {.nargs = Nargs::kOneOrMore});
    parser.add_argument("-star", {.nargs = Nargs::kZeroOrMore});
    parser.add_argument("-opt", {.nargs = Nargs::kOptional, .const_value = "C"});
    parser.add_argument("-app", {.action = "append", .nargs = Nargs::kOneOrMore});
    parser.add_argument("-flag", {.action = "store_true"});
    parser.add_argument("-sc", {.action = "store_const", .const_value = 7});
    parser.add_argument("-lvl", {.type = force_lower_str, .choices = List{"debug", "info"}});
    parser.add_argument("--dashed-name", {.default_value = "dflt"});
  }
  ArgumentParser parser;
};

struct ParseCase {
  std::vector<std::string> args;
  Map expected;  // only the entries that differ from the defaults
  std::vector<std::string> extras;
};

TEST_F(ParseTest, CommandLinesGiveValuesAndLeaveUnknownTokens) {
  const ParseCase cases[] = {
      {{}, {}, {}},
      {{"-one", "x"}, {{"one", "x"}}, {}},
      {{"-one=x"}, {{"one", "x"}}, {}},
      {{"-one="}, {{"one", ""}}, {}},
      {{"-one=-x"}, {{"one", "-x"}}, {}},
      {{"-one", "-5"}, {{"one", "-5"}}, {}},  // a negative number is a value
      {{"-one", "a b"}, {{"one", "a b"}}, {}},
      {{"-one", "x", "-one", "y"}, {{"one", "y"}}, {}},  // the last use wins
      {{"-plus", "a", "b", "-star"}, {{"plus", texts({"a", "b"})}, {"star", Value::list()}}, {}},
      {{"-plus=a", "b"}, {{"plus", texts({"a"})}}, {"b"}},  // "=" gives exactly one value
      {{"-plus", "a", "-unknown", "b", "-plus", "c"}, {{"plus", texts({"c"})}}, {"-unknown", "b"}},
      {{"-star", "-one", "y"}, {{"star", Value::list()}, {"one", "y"}}, {}},
      {{"-app", "a", "b", "-app", "c"},
       {{"app", Value::list({texts({"a", "b"}), texts({"c"})})}},
       {}},
      {{"-flag", "-sc"}, {{"flag", true}, {"sc", 7}}, {}},
      {{"-opt"}, {{"opt", "C"}}, {}},
      {{"-opt=v", "w"}, {{"opt", "v"}}, {"w"}},
      {{"-lvl", "DEBUG"}, {{"lvl", "debug"}}, {}},  // converted before the choice test
      {{"--dashed-name=Q", "--dashed"}, {{"dashed_name", "Q"}}, {"--dashed"}},
      {{"-on", "x"}, {}, {"-on", "x"}},  // no abbreviations
      {{"-unknown=3", "-one=4"}, {{"one", "4"}}, {"-unknown=3"}},
      {{"x", "-one", "y", "z"}, {{"one", "y"}}, {"x", "z"}},
      {{"-one", "x", "--", "-flag"}, {{"one", "x"}}, {"--", "-flag"}},
      {{"-one", "-"}, {{"one", "-"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseResult r = parser.parse_known_args(c.args);
    Map expected{{"one", {}}, {"plus", {}}, {"star", {}},
                 {"opt", {}}, {"app", {}},  {"flag", false},
                 {"sc", {}},  {"lvl", {}},  {"dashed_name", "dflt"}};
    for (const auto& e : c.expected) expected.set(e.key, e.value);
    EXPECT_EQ(r.values, expected);
    EXPECT_THAT(r.extras, ElementsAreArray(c.extras));
  }
}

// The options end is no argument: what is left is the unknown options and the words after it.
TEST_F(ParseTest, TheOptionsEndIsNotLeftAsAnArgument) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"-one", "x", "--"}, {}},
      {{"--"}, {}},
      {{"-unknown", "--", "extra"}, {"-unknown", "extra"}},
      {{"--", "-one", "y", "--"}, {"-one", "y", "--"}},  // a second "--" is an argument
      {{"-star", "--", "a"}, {"a"}},                     // not a value of the option before it
  };
  for (const auto& [args, left] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_THAT(parser.parse_known_args(args).left_arguments(), ElementsAreArray(left));
  }
}

TEST_F(ParseTest, MalformedUsesOfKnownOptionsAreErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-one"}, "prog: error: argument -one: expected one argument"},
      {{"-one", "-x"}, "prog: error: argument -one: expected one argument"},
      {{"-plus"}, "prog: error: argument -plus: expected at least one argument"},
      {{"-plus", "-one", "x"}, "prog: error: argument -plus: expected at least one argument"},
      {{"-flag=1"}, "prog: error: argument -flag: ignored explicit argument '1'"},
      {{"-lvl", "Verbose"},
       "prog: error: argument -lvl: invalid choice: 'verbose' (choose from 'debug', 'info')"},
  };
  for (const auto& [args, message] : cases) {
    try {
      parser.parse_known_args(args);
      ADD_FAILURE() << "no error for " << ::testing::PrintToString(args);
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(ArgumentParserTest, ConverterFailureNamesOptionAndValue) {
  ArgumentParser parser({.prog = "p", .add_help = false});
  parser.add_argument("-n", {.type = [](const std::string& s) -> Value {
                        if (s != "1") throw InvalidValueError("not one");
                        return 1;
                      }});
  EXPECT_EQ(parser.parse_known_args({"-n", "1"}).values.at("n"), Value(1));
  try {
    parser.parse_known_args({"-n", "2"});
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "p: error: argument -n: invalid value: '2' (not one)");
  }
}

TEST(ArgumentParserTest, TextDefaultGoesThroughTheConverter) {
  ArgumentParser parser({.add_help = false});
  parser.add_argument("-lvl", {.default_value = "INFO", .type = force_lower_str});
  EXPECT_EQ(parser.parse_known_args({}).values.at("lvl"), Value("info"));
}

class RecordingAction : public Action {
 public:
  using Action::Action;
  void operator()(ArgumentParser&, Map& result, const Value& values,
                  const std::optional<std::string>& option_string) override {
    result.set(dest, Value::list({values, option_string ? Value(*option_string) : Value()}));
  }
};

TEST(ArgumentParserTest, CustomActionGetsConvertedValuesAndOptionString) {
  ArgumentParser parser({.add_help = false});
  parser.add_argument("--rec", {.action = ActionClass::of<RecordingAction>("RecordingAction"),
                                .nargs = Nargs::kOneOrMore});
  Map values = parser.parse_known_args({"--rec=a"}).values;
  EXPECT_EQ(values.at("rec"), Value::list({texts({"a"}), "--rec"}));
}

TEST(ArgumentParserTest, HelpActionPrintsHelpAndRequestsExitZero) {
  ScopedEnv columns("COLUMNS", "80");
  ArgumentParser parser({.prog = "p"});
  ::testing::internal::CaptureStdout();
  try {
    parser.parse_known_args({"--help"});
    FAIL() << "no exit request";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "usage: p [-h]\n\noptions:\n  -h, --help  show this help message and exit\n");
  EXPECT_EQ(parser.parse_known_args({"-he"}).extras, std::vector<std::string>{"-he"});
}

TEST(ArgumentParserTest, DefinitionErrors) {
  ArgumentParser parser({.add_help = false});
  parser.add_argument("-a");
  EXPECT_THROW(parser.add_argument_group("G").add_argument("-a"), InvalidValueError);
  EXPECT_THROW(parser.add_argument("-f", {.action = "store_true", .nargs = Nargs::kOne}),
               InvalidValueError);
  EXPECT_THROW(parser.add_argument("-s", {.nargs = Nargs::kZero}), InvalidValueError);
  EXPECT_THROW(parser.add_argument("name"), InvalidValueError);
  EXPECT_THROW(parser.add_argument("-x=y"), InvalidValueError);
  EXPECT_THROW(parser.add_argument("-z", {.action = "count"}), InvalidValueError);
  EXPECT_EQ(parser.actions().size(), 1u);
}

// Layout references below match the familiar layout of Python's argparse with a raw text
// formatter at the same width.
class LayoutTest : public ::testing::Test {
 protected:
  ScopedEnv columns_{"COLUMNS", "80"};
};

TEST_F(LayoutTest, HelpLinesUpOptionsAndKeepsTextsAsWritten) {
  ArgumentParser p({.prog = "prog", .description = "Some text\n  kept as is\n"});
  p.add_argument("-alpha", {.metavar = "FILE", .help = "alpha help"});
  p.add_argument("-flag", {.action = "store_true", .help = "a flag"});
  auto& g = p.add_argument_group("Group one");
  g.add_argument("-very_long_option_name_here",
                 {.nargs = Nargs::kOneOrMore, .help = "line1\nline2 "});
  g.add_argument(
      "-empty_meta",
      {.action = "append", .nargs = Nargs::kOneOrMore, .metavar = "", .help = "appended"});
  g.add_argument("-star", {.nargs = Nargs::kZeroOrMore, .metavar = "DEVICE", .help = "star"});
  g.add_argument("-opt", {.nargs = Nargs::kOptional, .help = "optional"});
  g.add_argument("-level",
                 {.type = force_lower_str, .choices = List{"debug", "info"}, .help = "%(prog)s"});
  g.add_argument("-nohelp");
  p.add_argument_group("Hidden").add_argument("-secret", {.help = kSuppress});

  const std::string usage =
      "usage: prog [-h] [-alpha FILE] [-flag]\n"
      "            [-very_long_option_name_here VERY_LONG_OPTION_NAME_HERE "
      "[VERY_LONG_OPTION_NAME_HERE ...]]\n"
      "            [-empty_meta  [...]] [-star [DEVICE ...]] [-opt [OPT]]\n"
      "            [-level {debug,info}] [-nohelp NOHELP]\n";
  EXPECT_EQ(p.format_usage(), usage);
  EXPECT_EQ(p.format_help(), usage +
                                 "\n"
                                 "Some text\n"
                                 "  kept as is\n"
                                 "\n"
                                 "options:\n"
                                 "  -h, --help            show this help message and exit\n"
                                 "  -alpha FILE           alpha help\n"
                                 "  -flag                 a flag\n"
                                 "\n"
                                 "Group one:\n"
                                 "  -very_long_option_name_here VERY_LONG_OPTION_NAME_HERE "
                                 "[VERY_LONG_OPTION_NAME_HERE ...]\n"
                                 "                        line1\n"
                                 "                        line2 \n"
                                 "  -empty_meta  [ ...]   appended\n"
                                 "  -star [DEVICE ...]    star\n"
                                 "  -opt [OPT]            optional\n"
                                 "  -level {debug,info}   prog\n"
                                 "  -nohelp NOHELP\n");
}

// Authored line breaks stay; each line longer than its room is wrapped at blanks, continuation
// lines indented like the line itself; a word longer than the room is never cut.
TEST_F(LayoutTest, LongTextLinesWrapAtTheWidthKeepingTheirBreaks) {
  ScopedEnv narrow("COLUMNS", "42");  // 40 columns of text
  ArgumentParser p({.prog = "x",
                    .description = "A description line that is too long for forty columns.\n"
                                   "    an indented example -with=options -and=more options\n"
                                   "short",
                    .add_help = false});
  p.add_argument("-opt", {.help = "first help line, long enough to wrap\nsecond\n"
                                  "/a/path/far/too/long/to/fit/in/its/column ok"});
  EXPECT_EQ(p.format_help(),
            "usage: x [-opt OPT]\n"
            "\n"
            "A description line that is too long for\n"
            "forty columns.\n"
            "    an indented example -with=options\n"
            "    -and=more options\n"
            "short\n"
            "\n"
            "options:\n"
            "  -opt OPT  first help line, long enough\n"
            "            to wrap\n"
            "            second\n"
            "            /a/path/far/too/long/to/fit/in/its/column\n"
            "            ok\n");
}

TEST_F(LayoutTest, UsageWrapsAtTheWidthFromColumns) {
  ArgumentParser p({.prog = "x", .add_help = false});
  for (int i = 0; i < 4; ++i) p.add_argument("-option_number_" + std::to_string(i));
  {
    ScopedEnv narrow("COLUMNS", "60");
    EXPECT_EQ(p.format_usage(),
              "usage: x [-option_number_0 OPTION_NUMBER_0]\n"
              "         [-option_number_1 OPTION_NUMBER_1]\n"
              "         [-option_number_2 OPTION_NUMBER_2]\n"
              "         [-option_number_3 OPTION_NUMBER_3]\n");
  }
  EXPECT_EQ(p.format_usage(),
            "usage: x [-option_number_0 OPTION_NUMBER_0] [-option_number_1 OPTION_NUMBER_1]\n"
            "         [-option_number_2 OPTION_NUMBER_2] [-option_number_3 OPTION_NUMBER_3]\n");
  p.prog = std::string(60, 'p');  // a long name puts the options on lines of their own
  EXPECT_EQ(p.format_usage(), "usage: " + p.prog +
                                  "\n"
                                  "       [-option_number_0 OPTION_NUMBER_0] "
                                  "[-option_number_1 OPTION_NUMBER_1]\n"
                                  "       [-option_number_2 OPTION_NUMBER_2] "
                                  "[-option_number_3 OPTION_NUMBER_3]\n");
}

TEST_F(LayoutTest, HiddenOptionsAndSuppressedUsageLeaveNoTrace) {
  ArgumentParser p({.prog = "x", .add_help = false});
  p.add_argument("-hidden", {.help = kSuppress});
  p.add_argument_group("All hidden").add_argument("-h2", {.help = kSuppress});
  p.add_argument_group("Shown").add_argument("-v", {.action = "store_true", .help = "v"});
  EXPECT_EQ(p.format_help(), "usage: x [-v]\n\nShown:\n  -v  v\n");
  p.usage = "%(prog)s [stuff]";
  EXPECT_EQ(p.format_usage(), "usage: x [stuff]\n");
  p.usage = kSuppress;
  EXPECT_EQ(p.format_usage(), "");
  EXPECT_EQ(p.format_help(), "Shown:\n  -v  v\n");
  EXPECT_EQ(p.parse_known_args({"-hidden", "1"}).values.at("hidden"), Value("1"));
}

TEST_F(LayoutTest, ExtendableFormatterAppendsSharedUsagesAndHelps) {
  ScopedRestore usages(ExtendableFormatter::usages());
  ScopedRestore helps(ExtendableFormatter::helps());
  ExtendableFormatter::usages().clear();
  ExtendableFormatter::helps().clear();
  ArgumentParser p({.prog = "x", .add_help = false});
  p.formatter_class = std::make_shared<ExtendableFormatter>();
  p.add_argument_group("Help").add_argument("-help", {.action = "help", .help = "show help"});
  ExtendableFormatter::usages().insert(ExtendableFormatter::usages().end(),
                                       {"\n", "         ", "[-a A]", "\n"});
  ExtendableFormatter::helps().insert(ExtendableFormatter::helps().end(),
                                      {"Local:\n  -a A  a\n", "", "More:\n  -b  b\n"});
  EXPECT_EQ(p.format_usage(), "usage: x [-help]\n         [-a A]\n");
  EXPECT_EQ(p.format_help(),
            "usage: x [-help]\n         [-a A]\n\nHelp:\n  -help  show help\n\n"
            "Local:\n  -a A  a\n\nMore:\n  -b  b\n");
}

TEST(HelpWidthTest, ColumnsLessTheMargin) {
  {
    ScopedEnv columns("COLUMNS", "100");
    EXPECT_EQ(help_width(), 98);
  }
  ScopedEnv columns("COLUMNS", "junk");
  EXPECT_GT(help_width(), 0);
}

}  // namespace
}  // namespace varnit
