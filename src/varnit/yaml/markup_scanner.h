// Finds the markups of a text that is read in pieces, some of which replace a markup just found.
// It is the one reader of the markup grammar: `find_markup` is this scanner reading one text.
//
// The scanner reads from left to right and finds, in the text read so far, the first '%' that
// begins a markup, then goes on from its end. A markup found is either kept (`keep`) or taken back
// out of the text (`take_back`); what is read next then stands in its place, so that a markup may
// also be made of the text before it and of what replaced the markup, as "%{a.%{b}}" becomes the
// markup "%{a.B}" once "%{b}" is replaced by "B". Each character is looked at once, and taking a
// markup back costs nothing more: the scanner keeps, for each markup still open ("%{a." above),
// the state it was in before the next one began.
//
// Every piece is read at a nesting level (how many replacements brought it in); a markup's level is
// the highest of its characters'. One exception to reading as the whole text would be read at once:
// of the
// '%'s that run into a markup taken back ("%%{x}"), only the nearest is remembered. A replacement
// that begins with '{' makes a markup with it; the '%' before that one is lost once that markup is
// taken back in turn.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnit {

/// Whether `c` may stand in the kind of a markup (the KIND of "%KIND{argument}").
inline bool is_markup_kind_char(char c) { return c >= 'A' && c <= 'Z'; }

class MarkupScanner {
 public:
  /// A markup: it begins at `start` of `text()` and ends where the text read so far ends.
  struct Found {
    size_t start = 0;
    size_t brace = 0;  ///< where its '{' is; a reference markup (no kind) has it at `start + 1`
    int nesting = 0;   ///< the highest nesting level of its characters
    bool reference() const { return brace == start + 1; }
  };

  /// A scanner expecting to read about `expected_length` characters in all.
  explicit MarkupScanner(size_t expected_length = 0) { text_.reserve(expected_length); }

  /// Reads `piece` from `at` on, advancing `at`: up to the end of the next markup, which it
  /// returns, or to the end of the piece. After a markup, call `keep` or `take_back` before reading
  /// on.
  std::optional<Found> read(std::string_view piece, size_t& at, int nesting);
  /// Leaves the markup just found in the text; nothing before its end begins another.
  void keep();
  /// Takes the markup just found out of the text, as though it had not been read.
  void take_back();
  /// What was read, without what was taken back.
  const std::string& text() const { return text_; }
  /// Hands the text over, when reading is done.
  std::string take_text() { return std::move(text_); }

 private:
  // A '%' with the capital letters after it: the start of a markup not yet given its brace.
  struct Prefix {
    size_t start = 0;
    int nesting = 0;
    int outer_nesting = 0;  // the level of the open markup it stands in, before its '%'
  };
  // A '%' with capital letters and its '{': a markup waiting for its '}'.
  struct Open {
    Prefix prefix;
    size_t brace = 0;
    std::optional<Prefix> before;  // the prefix its '%' ended
  };

  std::optional<Found> step(char c, int nesting);

  std::string text_;
  // The markups still open, innermost last. Only the last is still being read; the others lost to
  // its brace, and come back when it is taken back.
  std::vector<Open> open_;
  std::optional<Prefix> prefix_;         // a '%' and capital letters, not yet given a brace
  std::optional<Prefix> prefix_before_;  // the prefix that prefix_'s '%' ended
};

}  // namespace varnit
