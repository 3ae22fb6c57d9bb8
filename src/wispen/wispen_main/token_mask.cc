#include "wispen/wispen_main/token_mask.h"

#include <algorithm>

#include "varnit/cli/argparse.h"

namespace wispen::wispen_main {

namespace {

// Option names are compared with their dashes and underscores left out and their letters in lower
// case, character by character: no copy, so that it serves before start-up.
bool is_separator(char c) { return c == '-' || c == '_'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// How many characters of `pattern` the folded `name`, read from `from`, begins with.
size_t folded_match(std::string_view name, size_t from, std::string_view pattern) {
  size_t matched = 0;
  for (size_t at = from; at < name.size() && matched < pattern.size(); ++at) {
    if (is_separator(name[at])) continue;
    if (lower(name[at]) != pattern[matched]) break;
    ++matched;
  }
  return matched;
}

size_t folded_length(std::string_view name) {
  return static_cast<size_t>(
      std::count_if(name.begin(), name.end(), [](char c) { return !is_separator(c); }));
}

// The token options of the run, folded, and how far a shortened form must reach to be one.
struct TokenOption {
  std::string_view folded;
  size_t shortest;  // to the end of "postback" or "callback"
};
constexpr TokenOption kTokenOptions[] = {{"resultpostbacktoken", 14},
                                         {"liveviewcallbacktoken", 16}};
constexpr std::string_view kTokenWord = "token";

bool names_a_token_option(std::string_view name) {
  for (size_t from = 0; from < name.size(); ++from) {
    if (!is_separator(name[from]) && folded_match(name, from, kTokenWord) == kTokenWord.size()) {
      return true;
    }
  }
  // A shortened token option: unknown to the parsers, which pass over it and its value.
  size_t length = folded_length(name);
  return std::any_of(
      std::begin(kTokenOptions), std::end(kTokenOptions), [&](const TokenOption& option) {
        return length >= option.shortest && folded_match(name, 0, option.folded) == length;
      });
}

}  // namespace

size_t TokenValueMask::next(std::string_view element) {
  if (!program_path_seen_) {
    program_path_seen_ = true;
    return kShownWhole;
  }
  bool option = varnit::looks_like_option(element);
  // A token value is whatever the parser takes as one: up to the next element that reads as an
  // option, so "-12345" or "-a b" after a token option are masked too.
  if (masking_ && !option) return 0;
  masking_ = false;
  if (!option) return kShownWhole;
  size_t equals = element.find('=');
  if (!names_a_token_option(element.substr(0, equals))) return kShownWhole;
  if (equals != std::string_view::npos) return equals + 1;
  masking_ = true;
  return kShownWhole;
}

std::vector<std::string> mask_token_values(const std::vector<std::string>& argv) {
  TokenValueMask mask;
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (const std::string& element : argv) {
    size_t start = mask.next(element);
    out.push_back(start == kShownWhole ? element : element.substr(0, start) + "***");
  }
  return out;
}

void overwrite_token_values(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return;
  TokenValueMask mask;
  for (int i = 0; i < argc; ++i) {
    char* text = argv[i];
    size_t start = mask.next(text);
    if (start == kShownWhole) continue;
    for (size_t at = start; text[at] != '\0'; ++at) text[at] = 'x';
  }
}

}  // namespace wispen::wispen_main
