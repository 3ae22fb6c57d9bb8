// The usage and help layout of ArgumentParser: "usage: prog [-opt X] ..." wrapped to the width,
// then the description and one section per group with its options lined up in two columns.
// Description and help texts keep their own line breaks; a line longer than the room it has is
// wrapped at blanks, its continuation lines indented as the line itself is.
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "varnit/cli/argparse.h"
#include "varnit/core/repr.h"

namespace varnit {

int help_width() {
  int columns = 0;
  if (const char* env = std::getenv("COLUMNS")) columns = std::atoi(env);
  if (columns <= 0) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  }
  if (columns <= 0) columns = 80;
  return columns - 2;
}

namespace {

constexpr std::string_view kUsagePrefix = "usage: ";
constexpr int kIndent = 2;  // options and group descriptions under a group title

bool hidden(const Action& a) { return a.help && *a.help == kSuppress; }

// A value as the help shows it: a text as itself, anything else as its repr.
std::string plain(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Replaces "%(name)s" by its value and "%%" by "%"; an unknown name stays as written.
std::string expand(std::string_view text,
                   const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 2;
      continue;
    }
    bool replaced = false;
    if (text.compare(i, 2, "%(") == 0) {
      for (const auto& [name, value] : params) {
        std::string placeholder = "%(" + name + ")s";
        if (text.compare(i, placeholder.size(), placeholder) == 0) {
          out += value;
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// The least room a wrapped text gets, however narrow the terminal.
constexpr int kMinTextWidth = 11;

// `line` broken at blanks into lines of at most `width` characters. The blanks at a break are
// dropped, continuation lines get the line's own indentation, and a word longer than the room
// stays whole on a line of its own (a path or a rule line is never cut). A line that fits is kept
// exactly as written.
std::vector<std::string> wrap_line(std::string_view line, int width) {
  if (static_cast<int>(line.size()) <= width) return {std::string(line)};
  size_t indent_end = line.find_first_not_of(' ');
  if (indent_end == std::string_view::npos) return {std::string(line)};
  std::string_view indent = line.substr(0, indent_end);
  std::vector<std::string> lines;
  std::string current(indent);
  bool has_word = false;
  size_t at = indent_end;
  while (at < line.size()) {
    size_t word_start = line.find_first_not_of(" \t", at);
    if (word_start == std::string_view::npos) break;
    size_t word_end = line.find_first_of(" \t", word_start);
    if (word_end == std::string_view::npos) word_end = line.size();
    std::string_view blanks = line.substr(at, word_start - at);
    std::string_view word = line.substr(word_start, word_end - word_start);
    if (has_word && static_cast<int>(current.size() + blanks.size() + word.size()) > width) {
      lines.push_back(std::move(current));
      current.assign(indent);
      blanks = {};
    }
    current += blanks;
    current += word;
    has_word = true;
    at = word_end;
  }
  lines.push_back(std::move(current));
  return lines;
}

// Each line of `text` prefixed by `indent` and wrapped to `width` columns in all, line ends kept.
std::string indent_lines(std::string_view text, std::string_view indent, int width) {
  int room = std::max(width - static_cast<int>(indent.size()), kMinTextWidth);
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::vector<std::string> lines = wrap_line(text.substr(start, end - start), room);
    for (size_t i = 0; i < lines.size(); ++i) {
      out += indent;
      out += lines[i];
      if (i + 1 < lines.size() || ended) out += '\n';
    }
    start = ended ? end + 1 : end;
  }
  return out;
}

// Collapses runs of blank lines to one, strips line ends at both ends, ends with one line end.
std::string finish(const std::string& text) {
  static const std::regex long_break("\n\n\n+");
  std::string out = std::regex_replace(text, long_break, "\n\n");
  size_t first = out.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of('\n');
  return out.substr(first, last - first + 1) + "\n";
}

class Layout {
 public:
  explicit Layout(const ArgumentParser& parser)
      : parser_(parser),
        width_(help_width()),
        max_help_position_(std::min(24, std::max(width_ - 20, 4))) {}

  std::string usage_section() const {
    if (parser_.usage && *parser_.usage == kSuppress) return "";
    std::string text = std::string(kUsagePrefix) + usage_body();
    for (const auto& extra : parser_.formatter_class->extra_usages()) text += extra;
    return text + "\n\n";
  }

  std::string help() const {
    std::string text = usage_section();
    if (parser_.description && *parser_.description != kSuppress) {
      text += indent_lines(expand_prog(*parser_.description), "", width_) + "\n\n";
    }
    int longest = 0;
    for (const auto& a : parser_.actions()) {
      if (!hidden(*a))
        longest = std::max(longest, static_cast<int>(invocation(*a).size()) + kIndent);
    }
    for (const auto& group : parser_.groups()) text += section(*group, longest);
    if (parser_.epilog && *parser_.epilog != kSuppress) {
      text += indent_lines(expand_prog(*parser_.epilog), "", width_) + "\n\n";
    }
    for (const auto& extra : parser_.formatter_class->extra_helps()) {
      if (!extra.empty()) text += "\n" + extra + "\n";
    }
    return finish(text);
  }

 private:
  std::string expand_prog(std::string_view text) const {
    return expand(text, {{"prog", parser_.prog}});
  }

  static std::string metavar(const Action& a) {
    if (a.metavar) return *a.metavar;
    if (a.choices) {
      std::vector<std::string> names;
      for (const auto& c : *a.choices) names.push_back(plain(c));
      return "{" + join(names, ",") + "}";
    }
    return upper(a.dest);
  }

  static std::string args(const Action& a) {
    std::string m = metavar(a);
    switch (a.nargs) {
      case Nargs::kZero:
        return "";
      case Nargs::kOne:
        return m;
      case Nargs::kOptional:
        return "[" + m + "]";
      case Nargs::kZeroOrMore:
        return "[" + m + " ...]";
      case Nargs::kOneOrMore:
        return m + " [" + m + " ...]";
    }
    return m;
  }

  static std::string invocation(const Action& a) {
    if (a.nargs == Nargs::kZero) return join(a.option_strings, ", ");
    std::vector<std::string> forms;
    for (const auto& o : a.option_strings) forms.push_back(o + " " + args(a));
    return join(forms, ", ");
  }

  // "[-name ARGS]"; an empty placeholder leaves no blank inside a bracket and no empty brackets.
  static std::string usage_part(const Action& a) {
    static const std::regex blank_after_open("([\\[(]) ");
    static const std::regex blank_before_close(" ([\\])])");
    static const std::regex empty_pair("[\\[(] *[\\])]");
    const std::string& name = a.option_strings.front();
    std::string part = "[" + (a.nargs == Nargs::kZero ? name : name + " " + args(a)) + "]";
    part = std::regex_replace(part, blank_after_open, "$1");
    part = std::regex_replace(part, blank_before_close, "$1");
    return std::regex_replace(part, empty_pair, "");
  }

  // Breaks `parts` into lines no wider than the width; the first line follows `prefix` when set.
  std::vector<std::string> lines_of(const std::vector<std::string>& parts,
                                    const std::string& indent,
                                    std::optional<std::string_view> prefix) const {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    int line_len = static_cast<int>(prefix ? prefix->size() : indent.size()) - 1;
    for (const auto& part : parts) {
      if (line_len + 1 + static_cast<int>(part.size()) > width_ && !line.empty()) {
        lines.push_back(indent + join(line, " "));
        line.clear();
        line_len = static_cast<int>(indent.size()) - 1;
      }
      line.push_back(part);
      line_len += static_cast<int>(part.size()) + 1;
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    if (prefix && !lines.empty()) lines.front() = lines.front().substr(indent.size());
    return lines;
  }

  std::string usage_body() const {
    if (parser_.usage) return expand_prog(*parser_.usage);
    const std::string& prog = parser_.prog;
    std::vector<std::string> parts;
    for (const auto& a : parser_.actions()) {
      if (!hidden(*a)) parts.push_back(usage_part(*a));
    }
    std::string one_line = parts.empty() ? prog : prog + " " + join(parts, " ");
    if (kUsagePrefix.size() + one_line.size() <= static_cast<size_t>(width_)) return one_line;
    std::vector<std::string> lines;
    if (kUsagePrefix.size() + prog.size() <= 0.75 * width_) {
      // Short program name: the options follow it and wrap under the first one.
      std::string indent(kUsagePrefix.size() + prog.size() + 1, ' ');
      parts.insert(parts.begin(), prog);
      lines = lines_of(parts, indent, kUsagePrefix);
    } else {
      lines = lines_of(parts, std::string(kUsagePrefix.size(), ' '), std::nullopt);
      lines.insert(lines.begin(), prog);
    }
    return join(lines, "\n");
  }

  std::string section(const ArgumentGroup& group, int longest) const {
    std::string items;
    if (group.description() && *group.description() != kSuppress) {
      items += indent_lines(expand_prog(*group.description()), std::string(kIndent, ' '), width_) +
               "\n\n";
    }
    for (const Action* a : group.actions()) {
      if (!hidden(*a)) items += option_item(*a, longest);
    }
    if (items.empty()) return "";
    return "\n" + group.title() + ":\n" + items + "\n";
  }

  std::string option_item(const Action& a, int longest) const {
    int help_position = std::min(longest + 2, max_help_position_);
    int action_width = help_position - kIndent - 2;
    std::string header = invocation(a);
    std::string pad(kIndent, ' ');
    std::string help_text = a.help ? expand_help(a) : "";
    bool has_help = a.help && a.help->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
    if (!a.help || a.help->empty()) return pad + header + "\n";
    std::string out;
    int indent_first = 0;
    if (static_cast<int>(header.size()) <= action_width) {
      out = pad + header + std::string(action_width - header.size(), ' ') + "  ";
    } else {
      out = pad + header + "\n";
      indent_first = help_position;
    }
    std::vector<std::string> lines;
    if (has_help) {
      int room = std::max(width_ - help_position, kMinTextWidth);
      for (const std::string& authored : split_lines(help_text)) {
        for (std::string& wrapped : wrap_line(authored, room)) lines.push_back(std::move(wrapped));
      }
    }
    if (lines.empty()) return out.back() == '\n' ? out : out + "\n";
    out += std::string(indent_first, ' ') + lines.front() + "\n";
    for (size_t i = 1; i < lines.size(); ++i)
      out += std::string(help_position, ' ') + lines[i] + "\n";
    return out;
  }

  std::string expand_help(const Action& a) const {
    std::vector<std::pair<std::string, std::string>> params = {{"prog", parser_.prog},
                                                               {"dest", a.dest}};
    if (a.default_value)
      params.emplace_back("default", plain(*a.default_value));
    else
      params.emplace_back("default", "None");
    if (a.choices) {
      std::vector<std::string> names;
      for (const auto& c : *a.choices) names.push_back(plain(c));
      params.emplace_back("choices", join(names, ", "));
    }
    return expand(*a.help, params);
  }

  const ArgumentParser& parser_;
  int width_;
  int max_help_position_;
};

}  // namespace

std::string ArgumentParser::format_usage() const { return finish(Layout(*this).usage_section()); }

std::string ArgumentParser::format_help() const { return Layout(*this).help(); }

}  // namespace varnit
