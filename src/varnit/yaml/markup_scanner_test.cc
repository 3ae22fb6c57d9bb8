#include "varnit/yaml/markup_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varnit/yaml/markup.h"

namespace varnit {
namespace {

// The markups of `text` as `find_markup` finds them, each as its whole text.
std::vector<std::string> found_by_find_markup(const std::string& text) {
  std::vector<std::string> markups;
  for (MarkupMatch match = find_markup(text); match; match = find_markup(text, match.span(0).end)) {
    markups.push_back(match.group(0));
  }
  return markups;
}

// The markups the scanner finds in `text` read as two pieces split at `split`, each kept.
std::vector<std::string> found_by_scanner(const std::string& text, size_t split) {
  MarkupScanner scanner;
  std::vector<std::string> markups;
  for (std::string_view piece :
       {std::string_view(text).substr(0, split), std::string_view(text).substr(split)}) {
    size_t at = 0;
    while (std::optional<MarkupScanner::Found> found = scanner.read(piece, at, 0)) {
      markups.push_back(scanner.text().substr(found->start));
      scanner.keep();
    }
  }
  EXPECT_EQ(scanner.text(), text);
  return markups;
}

TEST(MarkupScannerTest, FindsWhatFindMarkupFindsWhereverThePiecesSplit) {
  // Every text of up to six of these characters.
  const std::string alphabet = "%{}Aa";
  std::vector<std::string> texts{""};
  for (size_t begin = 0, length = 0; length < 6; ++length) {
    size_t end = texts.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  for (const std::string& text : texts) {
    std::vector<std::string> expected = found_by_find_markup(text);
    ASSERT_EQ(found_by_scanner(text, text.size() / 2), expected) << text;
    ASSERT_EQ(found_by_scanner(text, std::min<size_t>(1, text.size())), expected) << text;
  }
}

TEST(MarkupScannerTest, ATakenBackMarkupLeavesTheTextBeforeItAsItWas) {
  struct Case {
    const char* text;         // the text read first; its last markup is taken back
    const char* replacement;  // what is read in its place
    const char* markup;       // the markup found then, or "" for none
    int nesting;              // that markup's nesting level
  } cases[] = {
      {"%{a.%{b}", "B}", "%{a.B}", 1},          // a markup still open comes back
      {"x%{a.%{b}", "%{c}", "%{c}", 1},         // ... and loses again to the next brace
      {"%ENV%{b}", "{HOME}", "%ENV{HOME}", 1},  // so does a kind not yet given its brace
      {"%%{b}", "{c}", "%{c}", 1},              // and a lone '%'
      {"%{x%{a}%{b}", "}", "", 0},              // a kept markup ends what was open before it
      {"%{%{b}", "}", "", 0},                   // "%{}" is no markup
  };
  for (const Case& c : cases) {
    MarkupScanner scanner;
    std::string first = c.text;
    size_t at = 0;
    std::optional<MarkupScanner::Found> found;
    for (std::optional<MarkupScanner::Found> next; (next = scanner.read(first, at, 0));) {
      found = next;
      if (at < first.size()) scanner.keep();
    }
    ASSERT_TRUE(found) << c.text;
    std::string before = first.substr(0, found->start);
    scanner.take_back();
    EXPECT_EQ(scanner.text(), before) << c.text;
    std::string replacement = c.replacement;
    at = 0;
    found = scanner.read(replacement, at, 1);
    if (*c.markup == '\0') {
      EXPECT_FALSE(found) << c.text;
      continue;
    }
    ASSERT_TRUE(found) << c.text;
    EXPECT_EQ(scanner.text().substr(found->start), c.markup) << c.text;
    EXPECT_EQ(found->nesting, c.nesting) << c.text;
  }
}

TEST(MarkupScannerTest, AMarkupIsAsDeepAsItsDeepestCharacter) {
  MarkupScanner scanner;
  size_t at = 0;
  std::string outer = "%{a.", inner = "b", close = "}";
  EXPECT_FALSE(scanner.read(outer, at, 0));
  at = 0;
  EXPECT_FALSE(scanner.read(inner, at, 3));
  at = 0;
  std::optional<MarkupScanner::Found> found = scanner.read(close, at, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->nesting, 3);
  EXPECT_TRUE(found->reference());
}

}  // namespace
}  // namespace varnit
