/*
 * Separates the bring-up options on a command line from its other words without judging their
 * values. The options and their value counts are collected from the broker's and the base bring-up
 * parsers, leaving out what a parser of the run already fills. split_bringup_options registers
 * them on a parser of its own, where one action appends every use to a single list.
 * bringup_option_names uses the same collection, so both agree on what a bring-up option is when
 * given the same run_parsers.
 */
#include "wispen/wispen_main/bringup_option_words.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "wispen/bringup_options/bringup_broker_options.h"
#include "wispen/bringup_options/bringup_common_options.h"
#include "wispen/support/argv_quoting_parser.h"

namespace wispen::wispen_main {

namespace {

using varnit::Value;

// The one destination every bring-up option records its uses into.
constexpr const char* kUses = "bringup_options";

// Records a use of a bring-up option: its name and its values, unread.
class UnreadBringupOption : public varnit::Action {
 public:
  using Action::Action;
  void operator()(varnit::ArgumentParser&, varnit::Map& result, const Value& values,
                  const std::optional<std::string>& option_string) override {
    // Relies on the parser having entered dest before an action runs. The first use turns that
    // initial value into a list, and later ones append to it.
    Value* uses = result.find(dest);
    if (!uses->is_list()) *uses = Value::list();
    varnit::List& words = uses->as_list();
    // Present, because bringup_options returns only options that have option strings, so no
    // positional gets here.
    words.emplace_back(*option_string);
    if (!values.is_list()) {
      words.push_back(values);
    } else {
      words.insert(words.end(), values.as_list().begin(), values.as_list().end());
    }
  }
};

struct BringupOption {
  std::vector<std::string> option_strings{};
  varnit::Nargs nargs;
};

// Compares destinations, not spellings, so an option counts as filled even when the run's parser
// writes it differently.
bool filled_by_the_run(const std::string& dest,
                       const std::vector<const varnit::ArgumentParser*>& run_parsers) {
  return std::any_of(run_parsers.begin(), run_parsers.end(), [&](const auto* parser) {
    return std::any_of(parser->actions().begin(), parser->actions().end(),
                       [&](const auto& action) { return action->dest == dest; });
  });
}

std::vector<BringupOption> bringup_options(
    const std::vector<const varnit::ArgumentParser*>& run_parsers) {
  varnit::ArgumentParser broker({.add_help = false});
  bringup_broker_options::populate_bringup_broker_parser(broker);
  varnit::ArgumentParser base({.add_help = false});
  bringup_common_options::populate_base_bringup_parser(base);

  std::vector<BringupOption> options;
  std::vector<std::string> seen;
  for (const varnit::ArgumentParser* parser : {&broker, &base}) {
    for (const auto& action : parser->actions()) {
      if (action->dest == "help" || filled_by_the_run(action->dest, run_parsers)) continue;
      BringupOption option{.nargs = action->nargs};
      for (const std::string& name : action->option_strings) {
        // The broker's parser comes first and keeps a name both parsers have, along with its value
        // count. If the broker has -a and the base has -a and -b, the base option remains with -b
        // alone.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        option.option_strings.push_back(name);
      }
      // Drops positionals and options whose names were all taken before.
      if (!option.option_strings.empty()) options.push_back(std::move(option));
    }
  }
  return options;
}

}  // namespace

std::vector<std::string> bringup_option_names(
    const std::vector<const varnit::ArgumentParser*>& run_parsers) {
  std::vector<std::string> names;
  for (const BringupOption& option : bringup_options(run_parsers)) {
    names.insert(names.end(), option.option_strings.begin(), option.option_strings.end());
  }
  return names;
}

// With a one-value option -o, the words `x -o v y` give `-o v` as bring-up options and `x y` as
// the others.
BringupOptionWords split_bringup_options(
    const std::vector<std::string>& words,
    const std::vector<const varnit::ArgumentParser*>& run_parsers) {
  // The bring-up parsers' value counts with nothing converted or chosen from: a bad value is the
  // orchestrator's to refuse, and a run without one never reads it.
  utils::ArgvQuotingParser unread(varnit::ArgumentParser::Settings{
      .prog = run_parsers.empty() ? std::nullopt : std::optional(run_parsers.front()->prog),
      .add_help = false});
  const auto recorded = varnit::ActionClass::of<UnreadBringupOption>("UnreadBringupOption");
  for (BringupOption& option : bringup_options(run_parsers)) {
    // One shared destination keeps the uses of different options in command-line order.
    unread.add_argument(std::move(option.option_strings),
                        {.dest = kUses, .action = recorded, .nargs = option.nargs});
  }
  varnit::ParseResult parsed = unread.parse_known_args(words);
  BringupOptionWords split{.others = parsed.left_arguments()};
  // Without any use the destination never becomes a list, and bringup_options stays empty.
  if (const Value* uses = parsed.values.find(kUses); uses && uses->is_list()) {
    for (const Value& word : uses->as_list()) split.bringup_options.push_back(word.as_text());
  }
  return split;
}

}  // namespace wispen::wispen_main
