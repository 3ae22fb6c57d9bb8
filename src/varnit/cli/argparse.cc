#include "varnit/cli/argparse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "varnit/cli/process_argv.h"
#include "varnit/core/repr.h"

namespace varnit {

namespace {

class StoreAction : public Action {
 public:
  using Action::Action;
  void operator()(ArgumentParser&, Map& result, const Value& values,
                  const std::optional<std::string>&) override {
    result.set(dest, values);
  }
};

class StoreConstAction : public Action {
 public:
  using Action::Action;
  void operator()(ArgumentParser&, Map& result, const Value&,
                  const std::optional<std::string>&) override {
    result.set(dest, const_value.value_or(Value()));
  }
};

class AppendAction : public Action {
 public:
  using Action::Action;
  // Each use adds its values as one item, so repeated uses of a "+" option give a list of lists.
  void operator()(ArgumentParser&, Map& result, const Value& values,
                  const std::optional<std::string>&) override {
    const Value* held = result.find(dest);
    List items;
    if (held != nullptr && held->is_list()) items = held->as_list();  // never change a default
    items.push_back(values);
    result.set(dest, Value(std::move(items)));
  }
};

class HelpAction : public Action {
 public:
  using Action::Action;
  void operator()(ArgumentParser& parser, Map&, const Value&,
                  const std::optional<std::string>&) override {
    parser.print_help();
    throw ExitRequest{0};
  }
};

template <typename T>
std::unique_ptr<Action> make_action(ActionSettings s) {
  return std::make_unique<T>(std::move(s));
}

bool starts_with_dash(std::string_view s) { return !s.empty() && s.front() == '-'; }

// "-12" and "-1.5" are values, not options (no option of ours looks like a number).
bool looks_like_negative_number(std::string_view s) {
  if (s.size() < 2 || s[0] != '-') return false;
  bool digits = false, dot = false;
  for (char c : s.substr(1)) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits && (!dot || std::isdigit(static_cast<unsigned char>(s.back())));
}

std::string single_quoted(std::string_view s) { return fmt::format("'{}'", s); }

std::string dest_from(const std::vector<std::string>& option_strings) {
  const std::string* chosen = &option_strings.front();
  for (const auto& o : option_strings) {
    if (o.rfind("--", 0) == 0) {
      chosen = &o;
      break;
    }
  }
  std::string dest = chosen->substr(chosen->find_first_not_of('-'));
  std::replace(dest.begin(), dest.end(), '-', '_');
  return dest;
}

std::string program_base_name() {
  const auto& argv = process_argv();
  if (argv.empty()) return "";
  return std::filesystem::path(argv.front()).filename().string();
}

}  // namespace

bool looks_like_option(std::string_view token) {
  return starts_with_dash(token) && token != "-" && !looks_like_negative_number(token) &&
         token.find(' ') == std::string_view::npos;
}

ActionClass::ActionClass(const char* name) : name_(name) {
  std::string_view n = name_;
  if (n == "store") {
    factory_ = make_action<StoreAction>;
    needs_values_ = true;
  } else if (n == "append") {
    factory_ = make_action<AppendAction>;
    needs_values_ = true;
  } else if (n == "store_const") {
    factory_ = make_action<StoreConstAction>;
    is_flag_ = true;
  } else if (n == "store_true" || n == "store_false") {
    factory_ = make_action<StoreConstAction>;
    is_flag_ = true;
    fixed_const_ = (n == "store_true");
    implied_default_ = (n != "store_true");
  } else if (n == "help") {
    factory_ = make_action<HelpAction>;
    is_flag_ = true;
    help_ = true;
  } else {
    throw InvalidValueError(fmt::format("unknown action {}", single_quoted(n)));
  }
}

ActionClass::ActionClass(std::string name, Factory factory)
    : name_(std::move(name)), factory_(std::move(factory)) {}

std::unique_ptr<Action> ActionClass::make(ActionSettings s, bool nargs_given) const {
  auto refuse = [&](const char* what) {
    throw InvalidValueError(
        fmt::format("option {}: action {} takes no {}", s.option_strings.front(), name_, what));
  };
  if (is_flag_) {
    if (nargs_given) refuse("value count");
    if (s.type) refuse("converter");
    if (s.choices) refuse("choices");
    if (fixed_const_ && s.const_value) refuse("constant");
    s.nargs = Nargs::kZero;
    if (fixed_const_) s.const_value = fixed_const_;
    if (implied_default_ && !s.default_value) s.default_value = implied_default_;
    if (help_) {
      s.dest = kSuppress;
      s.default_value = Value(kSuppress);
    }
  } else if (needs_values_ && s.nargs == Nargs::kZero) {
    throw InvalidValueError(fmt::format("option {}: a {} action needs a value count above zero",
                                        s.option_strings.front(), name_));
  }
  return factory_(std::move(s));
}

Action& ArgumentGroup::add_argument(std::string option_string, ArgumentSettings settings) {
  return parser_.add_action(*this, {std::move(option_string)}, std::move(settings));
}

Action& ArgumentGroup::add_argument(std::vector<std::string> option_strings,
                                    ArgumentSettings settings) {
  return parser_.add_action(*this, std::move(option_strings), std::move(settings));
}

ArgumentParser::ArgumentParser(Settings settings)
    : prog(settings.prog ? *settings.prog : program_base_name()),
      usage(std::move(settings.usage)),
      description(std::move(settings.description)),
      epilog(std::move(settings.epilog)),
      formatter_class(std::make_shared<HelpFormatter>()) {
  groups_.push_back(std::make_unique<ArgumentGroup>(*this, "options", std::nullopt));
  if (settings.add_help) {
    add_argument(std::vector<std::string>{"-h", "--help"},
                 {.action = "help", .help = "show this help message and exit"});
  }
}

ArgumentParser::~ArgumentParser() = default;

ArgumentGroup& ArgumentParser::add_argument_group(std::string title,
                                                  std::optional<std::string> description) {
  groups_.push_back(std::make_unique<ArgumentGroup>(*this, std::move(title), description));
  return *groups_.back();
}

Action& ArgumentParser::add_argument(std::string option_string, ArgumentSettings settings) {
  return groups_.front()->add_argument(std::move(option_string), std::move(settings));
}

Action& ArgumentParser::add_argument(std::vector<std::string> option_strings,
                                     ArgumentSettings settings) {
  return groups_.front()->add_argument(std::move(option_strings), std::move(settings));
}

Action& ArgumentParser::add_action(ArgumentGroup& group, std::vector<std::string> option_strings,
                                   ArgumentSettings settings) {
  if (option_strings.empty()) throw InvalidValueError("an option needs an option string");
  for (const auto& o : option_strings) {
    if (o.size() < 2 || !starts_with_dash(o) || o.find('=') != std::string::npos ||
        o.find(' ') != std::string::npos) {
      throw InvalidValueError(
          fmt::format("invalid option string {}: options begin with '-' and hold no '=' or blank",
                      single_quoted(o)));
    }
    for (const auto& a : actions_) {
      if (std::find(a->option_strings.begin(), a->option_strings.end(), o) !=
          a->option_strings.end()) {
        throw InvalidValueError(fmt::format("argument {}: conflicting option string: {}", o, o));
      }
    }
  }
  ActionSettings s;
  s.dest = settings.dest ? *settings.dest : dest_from(option_strings);
  s.option_strings = std::move(option_strings);
  s.nargs = settings.nargs.value_or(Nargs::kOne);
  s.const_value = std::move(settings.const_value);
  s.default_value = std::move(settings.default_value);
  s.type = std::move(settings.type);
  s.choices = std::move(settings.choices);
  s.help = std::move(settings.help);
  s.metavar = std::move(settings.metavar);
  actions_.push_back(settings.action.make(std::move(s), settings.nargs.has_value()));
  Action& action = *actions_.back();
  group.actions_.push_back(&action);
  return action;
}

void ArgumentParser::error(const std::string& message) const {
  throw ArgumentError(fmt::format("{}: error: {}", prog, message));
}

namespace {

// One parse of one command line by one parser.
class Parse {
 public:
  Parse(ArgumentParser& parser, const std::vector<std::string>& args)
      : parser_(parser), args_(args) {}

  ParseResult run() {
    for (const auto& a : parser_.actions()) {
      if (a->dest == kSuppress || result_.values.contains(a->dest)) continue;
      Value fallback = a->default_value.value_or(Value());
      if (fallback.is_text() && fallback.as_text() == kSuppress) continue;
      result_.values.set(a->dest, fallback);
    }
    size_t i = 0;
    while (i < args_.size()) {
      const std::string& token = args_[i];
      if (token == options_end) {  // everything after it belongs to someone else
        result_.extras.insert(result_.extras.end(), args_.begin() + i, args_.end());
        break;
      }
      Match m = match(token);
      if (m.action == nullptr) {
        result_.extras.push_back(token);
        ++i;
        continue;
      }
      i = consume(m, i + 1);
    }
    convert_text_defaults();
    return std::move(result_);
  }

 private:
  struct Match {
    Action* action = nullptr;
    std::string option_string;
    std::optional<std::string> explicit_value;  // from "-name=value"
  };

  Action* find(std::string_view option_string) const {
    for (const auto& a : parser_.actions()) {
      for (const auto& o : a->option_strings) {
        if (o == option_string) return a.get();
      }
    }
    return nullptr;
  }

  // Exact names only: "-name" or "-name=value".
  Match match(const std::string& token) const {
    if (!starts_with_dash(token)) return {};
    if (Action* a = find(token)) return {a, token, std::nullopt};
    size_t eq = token.find('=');
    if (eq != std::string::npos) {
      std::string name = token.substr(0, eq);
      if (Action* a = find(name)) return {a, name, token.substr(eq + 1)};
    }
    return {};
  }

  // Whether a token can be a value: anything but an option (known or not) and the options end.
  bool is_value(const std::string& token) const {
    if (token == options_end || match(token).action != nullptr) return false;
    return !looks_like_option(token);
  }

  std::string name_of(const Action& a) const {
    std::string joined;
    for (const auto& o : a.option_strings) joined += (joined.empty() ? "" : "/") + o;
    return joined;
  }

  [[noreturn]] void fail(const Action& a, const std::string& message) const {
    std::string text = fmt::format("argument {}: {}", name_of(a), message);
    parser_.error(text);
    throw ArgumentError(fmt::format("{}: error: {}", parser_.prog, text));  // error() returned
  }

  Value convert(const Action& a, const std::string& text) const {
    Value v;
    if (!a.type) {
      v = Value(text);
    } else {
      try {
        v = a.type(text);
      } catch (const std::exception& e) {
        std::string why = e.what();
        fail(a, fmt::format("invalid value: {}{}", single_quoted(text),
                            why.empty() ? "" : " (" + why + ")"));
      }
    }
    if (a.choices && std::find(a.choices->begin(), a.choices->end(), v) == a.choices->end()) {
      std::string options;
      for (const auto& c : *a.choices) options += (options.empty() ? "" : ", ") + repr(c);
      fail(a, fmt::format("invalid choice: {} (choose from {})", repr(v), options));
    }
    return v;
  }

  Value convert_all(const Action& a, std::vector<std::string> texts) const {
    List values;
    for (const auto& t : texts) values.push_back(convert(a, t));
    return Value(std::move(values));
  }

  // Takes the values of one use of a known option; returns the index after them.
  size_t consume(const Match& m, size_t next) {
    Action& a = *m.action;
    std::vector<std::string> texts;
    if (m.explicit_value) {
      if (a.nargs == Nargs::kZero)
        fail(a, "ignored explicit argument " + single_quoted(*m.explicit_value));
      texts.push_back(*m.explicit_value);
    } else {
      size_t limit = a.nargs == Nargs::kZero                                   ? 0
                     : (a.nargs == Nargs::kOne || a.nargs == Nargs::kOptional) ? 1
                                                                               : args_.size();
      while (texts.size() < limit && next < args_.size() && is_value(args_[next])) {
        texts.push_back(args_[next++]);
      }
      if (a.nargs == Nargs::kOne && texts.empty()) fail(a, "expected one argument");
      if (a.nargs == Nargs::kOneOrMore && texts.empty()) {
        fail(a, "expected at least one argument");
      }
    }
    Value values;
    switch (a.nargs) {
      case Nargs::kZero:
        values = Value::list();
        break;
      case Nargs::kOne:
        values = convert(a, texts.front());
        break;
      case Nargs::kOptional:
        if (texts.empty()) {
          values = a.const_value.value_or(Value());
          if (values.is_text()) values = convert(a, values.as_text());
        } else {
          values = convert(a, texts.front());
        }
        break;
      case Nargs::kZeroOrMore:
      case Nargs::kOneOrMore:
        values = convert_all(a, std::move(texts));
        break;
    }
    seen_.push_back(&a);
    a(parser_, result_.values, values, m.option_string);
    return next;
  }

  // A text default of an option that was not given goes through its converter, as a typed value
  // would have.
  void convert_text_defaults() {
    for (const auto& a : parser_.actions()) {
      if (!a->type || !a->default_value || !a->default_value->is_text()) continue;
      if (std::find(seen_.begin(), seen_.end(), a.get()) != seen_.end()) continue;
      Value* held = result_.values.find(a->dest);
      if (held != nullptr && *held == *a->default_value) *held = convert(*a, held->as_text());
    }
  }

  ArgumentParser& parser_;
  const std::vector<std::string>& args_;
  ParseResult result_;
  std::vector<const Action*> seen_;
};

}  // namespace

ParseResult ArgumentParser::parse_known_args(const std::vector<std::string>& args) {
  return Parse(*this, args).run();
}

std::span<const std::string> words_before_options_end(std::span<const std::string> args) {
  return args.first(std::find(args.begin(), args.end(), options_end) - args.begin());
}

std::vector<std::string> ParseResult::left_arguments() const {
  std::vector<std::string> left = extras;
  // Only the first one ends the options: a later "--" is an argument like any other.
  if (auto end = std::find(left.begin(), left.end(), options_end); end != left.end()) {
    left.erase(end);
  }
  return left;
}

void ArgumentParser::print_usage(std::FILE* out) const {
  std::string text = format_usage();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void ArgumentParser::print_help(std::FILE* out) const {
  std::string text = format_help();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace varnit
