// Markups in YAML string values, and the processor that resolves reference markups.
//
// A markup is "%KIND{argument}", KIND being capital letters or nothing. A reference markup has no
// KIND: "%{a.b.c}" stands for the value at the dotted path a.b.c. The processor here resolves a
// reference against the document being loaded; a reference that begins with "testbed." names the
// test bed, which this processor has none of, so it leaves such markups as written (a subclass
// that holds a test bed resolves them). Markups of any other kind are left as written.
//
// `resolve` walks every string value of a document. A string is read from left to right, and the
// value of a resolved markup is read next, in its place: a markup that the value holds, or that it
// completes together with the text before it ("%{a.%{b}}"), is resolved too. Each distinct markup
// of a string is resolved once, and handed to `p_reference_markup` alone, so a string costs time in
// proportion to the text it ends with. A markup brought in through more than `kMaxMarkupRounds`
// nested resolutions (a reference cycle) is a `MarkupError`. So is a string whose resolution grows
// past `kMaxMarkupValueBytes`, or a document whose strings grow past `kMaxMarkupGrowthBytes` in
// all: values that each refer twice to the next double at every level, and would take all the
// memory long before the levels ran out. Recorded signals are handled at every markup resolved,
// so a long resolution is interruptible.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/bounds.h"
#include "varnit/core/error.h"
#include "varnit/core/value.h"

namespace varnit {

/// A markup that cannot be resolved.
VARNIT_ERROR_KIND(MarkupError, Error);

/// Nested resolutions (a markup in the value of a markup, and so on) one string value may take
/// before it counts as a reference cycle.
inline constexpr int kMaxMarkupRounds = 16;

/// The longest text one string value may reach through markup resolution: far beyond any value a
/// test bed or clean file holds.
inline constexpr size_t kMaxMarkupValueBytes = size_t{4} << 20;

/// A markup whose resolution would make a text longer than allowed.
VARNIT_ERROR_KIND(MarkupTooLargeError, MarkupError);

/// One markup found in a text. Group 0 is the whole markup ("%{a.b}"), group 1 its kind ("" for a
/// reference), group 2 its argument ("a.b"); spans are [start, end) positions in the text. A match
/// refers to the text it was found in, which must outlive it.
class MarkupMatch {
 public:
  struct Span {
    size_t start = 0;
    size_t end = 0;
  };

  MarkupMatch() = default;
  MarkupMatch(std::string_view subject, Span whole, Span kind, Span argument);

  explicit operator bool() const { return found_; }
  /// The text of group `n` (0, 1 or 2); IndexError for any other group.
  std::string group(int n) const;
  /// The span of group `n` (0, 1 or 2); IndexError for any other group.
  Span span(int n) const;
  /// The text that was searched.
  std::string_view subject() const { return subject_; }

 private:
  bool found_ = false;
  std::string_view subject_;
  Span spans_[3];
};

/// The key path of a value from the top of a document; a list position is its decimal text.
using MarkupIndex = std::vector<std::string>;

/// `index` joined with ".", as messages show a key path.
std::string join_index(const MarkupIndex& index);

/// `data` with every occurrence of the markup text of `match` (group 0) replaced by `value`.
/// MarkupTooLargeError, before any part of it is made, when that text would be longer than `limit`.
std::string replace_markup(const std::string& data, const MarkupMatch& match,
                           const std::string& value, size_t limit = kMaxMarkupValueBytes);

/// The first markup of any kind in `text` at or after `from`, or an empty match.
MarkupMatch find_markup(std::string_view text, size_t from = 0);

class TestbedMarkupProcessor {
 public:
  TestbedMarkupProcessor() = default;
  virtual ~TestbedMarkupProcessor() = default;
  TestbedMarkupProcessor(const TestbedMarkupProcessor&) = delete;
  TestbedMarkupProcessor& operator=(const TestbedMarkupProcessor&) = delete;

  /// Resolves the reference markups in every string value of `document`, in place. `locations` is
  /// the document's location map or null. MarkupError (MarkupTooLargeError naming the key and the
  /// bound for a text grown too long), what a resolution raises, and what a recorded signal's
  /// action throws (KeyboardInterrupt).
  void resolve(Value& document, const Map* locations = nullptr);

  /// The first reference markup in `text`, or an empty match.
  MarkupMatch match_reference_markup(std::string_view text) const;

  /// The new text of `data` with the reference markup `match` resolved; `data` itself when the
  /// markup is left as written; nothing when `match` is empty. `index` is the key path of `data`.
  /// `resolve` hands each markup over as the whole of `data`.
  /// MarkupError naming the key path and the markup when the referenced key does not exist;
  /// MarkupTooLargeError when the new text would be longer than `kMaxMarkupValueBytes`.
  virtual std::optional<std::string> p_reference_markup(const MarkupMatch& match,
                                                        const std::string& data,
                                                        const MarkupIndex& index,
                                                        const Map* locations = nullptr);

  /// The text a referenced value stands as: a text itself, anything else its printed form.
  static std::string markup_text(const Value& value);

 private:
  void resolve_value(Value& value, MarkupIndex& index, const Mark& mark, const Map* locations);
  std::string resolve_text(const std::string& text, const MarkupIndex& index, const Map* locations);
  // The value of the reference markup `markup` (the whole of it), or nothing when it is left as
  // written.
  std::optional<std::string> resolve_markup(const std::string& markup, const MarkupIndex& index,
                                            const Map* locations);

  const Value* document_ = nullptr;  // the document `resolve` is walking
  size_t growth_ = 0;                // what resolution added to its strings so far
};

}  // namespace varnit
