#include "wispen/wispen_main/token_mask.h"

#include <algorithm>
#include <utility>

#include "varnit/cli/argparse.h"
#include "varnit/core/ascii_case.h"

namespace wispen::wispen_main {

namespace {

// Option names are compared with their dashes and underscores left out and their letters in lower
// case, character by character: no copy, so that it serves before start-up.
bool is_separator(char c) { return c == '-' || c == '_'; }

struct FoldedMatch {
  size_t matched;  // how many characters of the pattern
  size_t end;      // in the name, past the last of them
};

// How much of `pattern` the folded `name`, read from `from`, begins with.
FoldedMatch folded_match(std::string_view name, size_t from, std::string_view pattern) {
  FoldedMatch match{0, from};
  for (; match.end < name.size() && match.matched < pattern.size(); ++match.end) {
    if (is_separator(name[match.end])) continue;
    if (varnit::ascii_lower(name[match.end]) != pattern[match.matched]) break;
    ++match.matched;
  }
  return match;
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

// Where the word "token" ends in `name` (past its last letter), or npos.
size_t end_of_token_word(std::string_view name) {
  for (size_t from = 0; from < name.size(); ++from) {
    if (is_separator(name[from])) continue;
    FoldedMatch match = folded_match(name, from, kTokenWord);
    if (match.matched == kTokenWord.size()) return match.end;
  }
  return std::string_view::npos;
}

// A shortened token option: unknown to the parsers, which pass over it and its value.
bool is_shortened_token_option(std::string_view name) {
  size_t length = folded_length(name);
  return std::any_of(
      std::begin(kTokenOptions), std::end(kTokenOptions), [&](const TokenOption& option) {
        return length >= option.shortest && folded_match(name, 0, option.folded).matched == length;
      });
}

// In a token option shortened and then joined to its value ("--result-postback-tokTKx", no
// parser's option), where the value may begin: past "postback" or "callback". npos for any other
// name, and for the options those words also begin (-result_postback_url, shortened or joined).
size_t joined_shortened_value_start(std::string_view name) {
  constexpr std::string_view kUrlWord = "url";
  for (const TokenOption& option : kTokenOptions) {
    FoldedMatch shortest = folded_match(name, 0, option.folded.substr(0, option.shortest));
    if (shortest.matched < option.shortest) continue;
    size_t rest = folded_length(name.substr(shortest.end));
    if (rest == 0) continue;
    if (folded_match(name, shortest.end, kUrlWord).matched == std::min(rest, kUrlWord.size())) {
      continue;
    }
    return shortest.end;
  }
  return std::string_view::npos;
}

// Whether an element may name an option of some parser, or be meant to: unlike
// varnit::looks_like_option, one holding a blank counts ("--result-postback-token=Bearer TK").
bool may_name_option(std::string_view element) {
  return element.size() > 1 && element.front() == '-';
}

// Whether what an option's "=" gives leaves its secret to the next element: nothing (the shell
// split "--api-key= SEC") or only an authorization scheme word ("--api-key=Bearer SEC").
bool value_continues_in_next_element(std::string_view value) {
  return value.empty() || varnit::is_authorization_scheme(value);
}

// Whether what follows the word "token" in an option's name is still its name: "tokens".
bool is_name_ending(std::string_view rest) { return rest == "s" || rest == "S"; }

}  // namespace

size_t TokenValueMask::token_value_start(std::string_view element) {
  if (!program_path_seen_) {
    program_path_seen_ = true;
    return kNoTokenValue;
  }
  Expecting expecting = std::exchange(expecting_, Expecting::kNothing);
  // A token value is the next element, even "-TKx" (meant as a token, whether or not the parser
  // takes it), then what the parser takes too: the elements up to the next one that reads as an
  // option, so "-12345" or "a b".
  if (expecting == Expecting::kValue ||
      (expecting == Expecting::kMoreValues && !varnit::looks_like_option(element))) {
    expecting_ = Expecting::kMoreValues;
    return 0;
  }
  // The value of another secret option: the next element unless it is an option itself, and the
  // one after an authorization scheme word.
  if (expecting == Expecting::kWord && !varnit::looks_like_option(element)) {
    if (varnit::is_authorization_scheme(element)) expecting_ = Expecting::kWord;
    return 0;
  }
  if (!may_name_option(element)) return kNoTokenValue;
  size_t equals = element.find('=');
  std::string_view name = element.substr(0, equals);
  bool has_equals = equals != std::string_view::npos;
  bool value_follows = has_equals && value_continues_in_next_element(element.substr(equals + 1));
  size_t token_end = end_of_token_word(name);
  if (token_end == std::string_view::npos) {
    if (is_shortened_token_option(name)) {
      if (has_equals) {
        if (value_follows) expecting_ = Expecting::kWord;
        return equals + 1;
      }
      expecting_ = Expecting::kValue;
      return kNoTokenValue;
    }
    size_t joined = joined_shortened_value_start(name);
    if (joined == std::string_view::npos) {
      // Any other option whose name marks a secret ("-db_password pw", "--api-key= k"); its "="
      // form is a secret field of the text rule.
      if (varnit::is_secret_name(name) && (!has_equals || value_follows)) {
        expecting_ = Expecting::kWord;
      }
      return kNoTokenValue;
    }
    if (!has_equals) expecting_ = Expecting::kMoreValues;
    return joined;
  }
  if (token_end == name.size() || is_name_ending(name.substr(token_end))) {
    // The option as typed, its value after "=" or in the next element.
    if (!has_equals) {
      expecting_ = Expecting::kValue;
      return kNoTokenValue;
    }
    if (value_follows) expecting_ = Expecting::kWord;
    return equals + 1;
  }
  // Joined to its value ("-result_postback_tokenTKx", "--api-token:TKx"): what follows the word
  // may be the token itself, so it goes, and without "=" so may the elements after it.
  if (!has_equals) expecting_ = Expecting::kMoreValues;
  char after = element[token_end];
  return after == ':' ? token_end + 1 : token_end;
}

std::vector<std::string> mask_token_values(const std::vector<std::string>& argv) {
  TokenValueMask mask;
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (const std::string& element : argv) {
    std::string shown;
    size_t shown_from = 0;
    mask.hide_parts(element, [&](size_t begin, size_t end) {
      shown.append(element, shown_from, begin - shown_from).append("***");
      shown_from = end;
    });
    out.push_back(std::move(shown.append(element, shown_from)));
  }
  return out;
}

std::vector<std::string> mask_arguments_within(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& arguments) {
  std::vector<std::string> masked = mask_token_values(argv);
  std::vector<std::string> shown;
  size_t next = 0;
  for (const std::string& argument : arguments) {
    auto found = std::find(argv.begin() + static_cast<std::ptrdiff_t>(std::min(next, argv.size())),
                           argv.end(), argument);
    if (found == argv.end()) {
      // Not a word of the command line as given: masked on its own, as a line of one.
      shown.push_back(mask_token_values({"", argument}).back());
      continue;
    }
    next = static_cast<size_t>(found - argv.begin());
    shown.push_back(masked[next++]);
  }
  return shown;
}

void overwrite_token_values(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return;
  TokenValueMask mask;
  for (int i = 0; i < argc; ++i) {
    char* text = argv[i];
    mask.hide_parts(text,
                    [text](size_t begin, size_t end) { std::fill(text + begin, text + end, 'x'); });
  }
}

}  // namespace wispen::wispen_main
