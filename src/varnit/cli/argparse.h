// The argument-parsing facility: option parsers with titled groups, actions, value counts,
// converters, choices and a help layout in the familiar "usage: prog [-opt X] ..." form.
//
// Only options exist (no positional arguments), and parsing is always "parse known": a token the
// parser does not know, and the values after it, are handed back untouched, because several
// parsers read the same command line. Options match by their exact name only (no abbreviations),
// given as `-name value`, `-name=value` or the double-dash forms.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/value.h"

namespace varnit {

/// The marker that hides an option (as its help), a usage or a default.
inline const std::string kSuppress = "==SUPPRESS==";

/// A command line the parser cannot accept; the message reads "prog: error: ...".
VARNIT_ERROR_KIND(ArgumentError, Error);

class ArgumentParser;

/// How many values an option takes.
enum class Nargs {
  kZero,        ///< a flag
  kOne,         ///< exactly one value, stored as itself
  kOptional,    ///< "?": one value or none (then the action's constant)
  kZeroOrMore,  ///< "*": a list of the following values, maybe empty
  kOneOrMore,   ///< "+": a list of one or more following values
};

/// Turns the text typed on the command line into the stored value; throws when it cannot.
using Converter = std::function<Value(const std::string&)>;

/// The settings an action is made with (the keywords of `add_argument`, completed).
struct ActionSettings {
  std::vector<std::string> option_strings{};
  std::string dest{};
  Nargs nargs = Nargs::kOne;
  std::optional<Value> const_value{};
  std::optional<Value> default_value{};  ///< unset: nothing
  Converter type{};                      ///< unset: the text itself
  std::optional<List> choices{};         ///< tested after the converter
  std::optional<std::string> help{};     ///< kSuppress hides the option
  std::optional<std::string> metavar{};  ///< unset: the choices in braces, else DEST in capitals
};

/// What one use of an option does with its values. Derive from it for a custom action.
class Action : public ActionSettings {
 public:
  explicit Action(ActionSettings settings) : ActionSettings(std::move(settings)) {}
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  /// Applies `values` (one converted value, or a list of them) given with `option_string` to
  /// the parse result.
  virtual void operator()(ArgumentParser& parser, Map& result, const Value& values,
                          const std::optional<std::string>& option_string) = 0;
};

/// An action kind: a built-in one by name ("store", "store_const", "store_true", "store_false",
/// "append", "help") or a custom `Action` subclass made with `ActionClass::of<T>(name)`.
class ActionClass {
 public:
  using Factory = std::function<std::unique_ptr<Action>(ActionSettings)>;

  /// The built-in action `name`; InvalidValueError for an unknown name.
  ActionClass(const char* name);  // NOLINT: implicit, so `.action = "store_true"` reads well
  ActionClass(std::string name, Factory factory);

  /// The custom action type `T` (constructible from ActionSettings).
  template <typename T>
  static ActionClass of(std::string name) {
    return ActionClass(std::move(name), [](ActionSettings s) -> std::unique_ptr<Action> {
      return std::make_unique<T>(std::move(s));
    });
  }

  const std::string& name() const { return name_; }
  /// Completes `settings` as this kind requires (flags take no value, store_true's constant...)
  /// and makes the action; InvalidValueError for a setting the kind does not take.
  std::unique_ptr<Action> make(ActionSettings settings, bool nargs_given) const;

 private:
  std::string name_;
  Factory factory_;
  bool is_flag_ = false;              // takes no value
  bool needs_values_ = false;         // store / append: a value count of zero makes no sense
  std::optional<Value> fixed_const_;  // store_true / store_false
  std::optional<Value> implied_default_;
  bool help_ = false;  // the help action stores nothing
};

/// The keywords of `add_argument`, for designated initialisers.
struct ArgumentSettings {
  std::optional<std::string> dest{};  ///< unset: the first long option string without dashes
  ActionClass action = "store";
  std::optional<Nargs> nargs{};
  std::optional<Value> const_value{};
  std::optional<Value> default_value{};
  Converter type{};
  std::optional<List> choices{};
  std::optional<std::string> metavar{};
  std::optional<std::string> help{};
};

/// A titled group of options; it lays out under its title in the help.
class ArgumentGroup {
 public:
  ArgumentGroup(ArgumentParser& parser, std::string title, std::optional<std::string> description)
      : parser_(parser), title_(std::move(title)), description_(std::move(description)) {}
  ArgumentGroup(const ArgumentGroup&) = delete;
  ArgumentGroup& operator=(const ArgumentGroup&) = delete;

  /// Adds the option `option_string` (e.g. "-testbed_file") to this group; InvalidValueError
  /// when the parser already has that option string or the settings do not fit the action.
  Action& add_argument(std::string option_string, ArgumentSettings settings = {});
  /// The same with several option strings for one option ("-h", "--help").
  Action& add_argument(std::vector<std::string> option_strings, ArgumentSettings settings = {});

  const std::string& title() const { return title_; }
  const std::optional<std::string>& description() const { return description_; }
  const std::vector<Action*>& actions() const { return actions_; }

 private:
  friend class ArgumentParser;
  ArgumentParser& parser_;
  std::string title_;
  std::optional<std::string> description_;
  std::vector<Action*> actions_;
};

/// A formatter class: decides what a parser's usage and help show besides the parser's own.
/// The layout itself is raw: description and help texts keep their own line breaks.
class HelpFormatter {
 public:
  virtual ~HelpFormatter() = default;
  /// Texts written right after the parser's own usage, in order.
  virtual std::vector<std::string> extra_usages() const { return {}; }
  /// Texts laid out after the parser's own help, each as a block of its own, in order.
  virtual std::vector<std::string> extra_helps() const { return {}; }
};

/// The word that ends the options: every word after it is an argument, never an option nor an
/// option's value. It is no argument itself.
inline constexpr std::string_view options_end = "--";

/// The words of `args` before its first options end (all of them when it has none): the only
/// words of a command line that can be options. Throws nothing.
std::span<const std::string> words_before_options_end(std::span<const std::string> args);

/// The result of a parse: the values by destination, and the tokens left to other parsers.
struct ParseResult {
  Map values;
  /// The unknown options with the values after them, then the options end and every word after
  /// it, in order: what the next parser of the same command line reads.
  std::vector<std::string> extras;

  /// The extras as arguments: without the options end (a bare "--" leaves nothing).
  std::vector<std::string> left_arguments() const;
};

class ArgumentParser {
 public:
  struct Settings {
    std::optional<std::string> prog{};  ///< unset: base name of the process's program path
    std::optional<std::string> usage{};
    std::optional<std::string> description{};
    std::optional<std::string> epilog{};
    bool add_help = true;  ///< adds "-h"/"--help"
  };

  explicit ArgumentParser(Settings settings);
  ArgumentParser() : ArgumentParser(Settings{}) {}
  virtual ~ArgumentParser();
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  std::string prog;
  std::optional<std::string> usage;  ///< unset: built from the options; kSuppress: none
  std::optional<std::string> description;
  std::optional<std::string> epilog;
  std::shared_ptr<const HelpFormatter> formatter_class;

  /// Adds a titled group (no group nests in another).
  ArgumentGroup& add_argument_group(std::string title, std::optional<std::string> description = {});
  /// Adds an option outside every titled group; as ArgumentGroup::add_argument.
  Action& add_argument(std::string option_string, ArgumentSettings settings = {});
  Action& add_argument(std::vector<std::string> option_strings, ArgumentSettings settings = {});

  /// Parses `args` (no program path): known options into values, everything else into extras.
  /// Options not given get their default (nothing when none is set). Throws what error() throws
  /// for a malformed use of a known option; the help action throws ExitRequest{0}.
  ParseResult parse_known_args(const std::vector<std::string>& args);

  /// "usage: prog [-opt X] ...\n", wrapped to the terminal width; "" when the usage is suppressed.
  std::string format_usage() const;
  /// The usage, description, each group's options and the epilog.
  std::string format_help() const;
  /// Writes format_usage() / format_help() to `out`.
  void print_usage(std::FILE* out = stdout) const;
  void print_help(std::FILE* out = stdout) const;

  /// Reports a malformed command line; throws ArgumentError("prog: error: message"). An override
  /// throws its own kind (should it return, ArgumentError is thrown all the same).
  virtual void error(const std::string& message) const;

  /// Every option in the order added.
  const std::vector<std::unique_ptr<Action>>& actions() const { return actions_; }
  /// The groups in help order: the untitled-by-the-caller "options" group first.
  const std::vector<std::unique_ptr<ArgumentGroup>>& groups() const { return groups_; }

 private:
  friend class ArgumentGroup;
  Action& add_action(ArgumentGroup& group, std::vector<std::string> option_strings,
                     ArgumentSettings settings);

  std::vector<std::unique_ptr<Action>> actions_;
  std::vector<std::unique_ptr<ArgumentGroup>> groups_;
};

/// Whether a command-line token reads as an option name, and so ends the values of the option
/// before it: it begins with "-", is not "-" alone, is no negative number and holds no blank.
bool looks_like_option(std::string_view token);

/// The width help is laid out to: COLUMNS, else the terminal's width on standard output, else
/// 80; less 2 for the margin.
int help_width();

}  // namespace varnit
