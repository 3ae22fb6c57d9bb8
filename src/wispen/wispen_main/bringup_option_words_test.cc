#include "wispen/wispen_main/bringup_option_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "varnit/cli/process_argv.h"
#include "wispen/bringup_options/bringup_broker_options.h"
#include "wispen/bringup_options/bringup_common_options.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/wispen_main/cli_parsers.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_state_test_support.h"

namespace wispen::wispen_main {
namespace {

using ::testing::ElementsAre;
using Words = std::vector<std::string>;

// The parsers of `varnit clean` (current forms) or of the console command (legacy forms).
class BringupOptionWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEFAULT_DIR_LOG = "/opt/tool/users/alice";
    varnit::process_argv() = {"/usr/bin/varnit", "clean"};
  }

  std::vector<const varnit::ArgumentParser*> run_parsers(bool legacy) {
    local_ = configure_local_parser(true, legacy);
    local_->prog = "varnit clean";
    bool help_requested = false;
    main_ = configure_parser(true, true, help_requested);
    return {local_.get(), main_.get()};
  }

  // How many values the bring-up parsers give `name`: 0 for a flag, else 1.
  static size_t values_taken(const std::string& name) {
    varnit::ArgumentParser broker({.add_help = false}), base({.add_help = false});
    bringup_broker_options::populate_bringup_broker_parser(broker);
    bringup_common_options::populate_base_bringup_parser(base);
    for (const varnit::ArgumentParser* parser : {&broker, &base}) {
      for (const auto& action : parser->actions()) {
        if (action->option_strings.front() == name)
          return action->nargs == varnit::Nargs::kZero ? 0 : 1;
      }
    }
    ADD_FAILURE() << name << " is no bring-up parser's option";
    return 0;
  }

  testing::ScopedRunState run_state_;
  std::unique_ptr<utils::ArgvQuotingParser> local_, main_;
};

// The bring-up options are those only the bring-up parsers take: the run's own options in the
// other program's spelling (-testbed_file, -clean_file, -orchestrator) and -help are not among
// them, whichever spelling the run's parsers take.
TEST_F(BringupOptionWordsTest, TheBringupOptionsAreThoseOnlyTheBringupParsersTake) {
  const Words expected = {
      "-bringup_log_level", "-logical_testbed_file", "-tb_yaml_output_file_name",
      "-topology_name",     "-skip_teardown",        "-interactive"};
  EXPECT_EQ(bringup_option_names(run_parsers(false)), expected);
  EXPECT_EQ(bringup_option_names(run_parsers(true)), expected);
}

// Every bring-up option, in both of its spellings, is taken unread; every misspelling of it is
// left with the others, as is anything after the options end.
TEST_F(BringupOptionWordsTest, GeneratedTableOfBringupOptionsAndTheirMisspellings) {
  auto parsers = run_parsers(false);
  struct Case {
    Words words;
    Words bringup_options;
    Words others;
  };
  std::vector<Case> cases;
  for (const std::string& name : bringup_option_names(parsers)) {
    if (values_taken(name) == 0) {
      cases.push_back({{name}, {name}, {}});
      cases.push_back({{name, "stray"}, {name}, {"stray"}});
    } else {
      // A value the bring-up parser would refuse is not read here.
      cases.push_back({{name, "Not a value!"}, {name, "Not a value!"}, {}});
      cases.push_back({{name + "=v"}, {name, "v"}, {}});
    }
    std::string dashed = "-" + name, hyphens = name, upper = name;
    for (char& c : hyphens) c = c == '_' ? '-' : c;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string current = "-" + hyphens;
    for (const std::string& misspelt :
         {dashed, hyphens, upper, current, name.substr(0, name.size() - 1), name + "s"}) {
      if (misspelt == name) continue;  // a name without underscores has no hyphenated spelling
      cases.push_back({{misspelt, "v"}, {}, {misspelt, "v"}});
    }
    cases.push_back({{"--", name, "v"}, {}, {name, "v"}});
  }
  cases.push_back({{"--no-mial", "-interactive", "False", "stray", "-topology_name=t", "--", "x"},
                   {"-interactive", "False", "-topology_name", "t"},
                   {"--no-mial", "stray", "x"}});
  cases.push_back({{"-bringup_log_level", "LOUD", "-bringup_log_level", "debug"},
                   {"-bringup_log_level", "LOUD", "-bringup_log_level", "debug"},
                   {}});
  // The run's own options in the console command's spelling are no bring-up options here.
  cases.push_back({{"-testbed_file", "tb.yaml"}, {}, {"-testbed_file", "tb.yaml"}});
  cases.push_back({{"-clean_file=c.yaml"}, {}, {"-clean_file=c.yaml"}});
  cases.push_back({{"--"}, {}, {}});
  cases.push_back({{"--", "--"}, {}, {"--"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    BringupOptionWords split = split_bringup_options(c.words, parsers);
    EXPECT_EQ(split.bringup_options, c.bringup_options);
    EXPECT_EQ(split.others, c.others);
  }
}

// A bring-up option without its value, or a flag given one, is malformed as a bring-up run would
// find it: the run's own program name and the option in the error.
TEST_F(BringupOptionWordsTest, AMalformedBringupOptionIsAnErrorNamingIt) {
  auto parsers = run_parsers(false);
  const std::pair<Words, std::string> cases[] = {
      {{"-topology_name"}, "varnit clean: error: argument -topology_name: expected one argument"},
      {{"-interactive", "-x"}, "varnit clean: error: argument -interactive: expected one argument"},
      {{"-skip_teardown=yes"},
       "varnit clean: error: argument -skip_teardown: ignored explicit argument 'yes'"},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    try {
      split_bringup_options(words, parsers);
      ADD_FAILURE() << "no error";
    } catch (const utils::ArgsParseError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

}  // namespace
}  // namespace wispen::wispen_main
