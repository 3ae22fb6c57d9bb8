#include "varnit/yaml/markup.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "varnit/core/byte_size.h"
#include "varnit/core/dicts.h"
#include "varnit/core/repr.h"
#include "varnit/process/signals.h"
#include "varnit/yaml/markup_scanner.h"

namespace varnit {

namespace {

// The markup `found` that `scanner` read from `text`, beginning at `from`, as a match in `text`;
// `end` is where the reading stopped, just after its '}'.
MarkupMatch match_in(std::string_view text, size_t from, const MarkupScanner::Found& found,
                     size_t end) {
  const size_t start = from + found.start;
  const size_t brace = from + found.brace;
  return MarkupMatch(text, {start, end}, {start + 1, brace}, {brace + 1, end - 1});
}

// The failure of the markup `markup` at `index` that made a text too long: `what` says how.
MarkupTooLargeError too_large(const std::string& markup, const MarkupIndex& index,
                              const std::string& what) {
  return MarkupTooLargeError(
      fmt::format("Markup '{}' at '{}' {}, far more than any test bed holds: does it refer to a "
                  "value that holds it?",
                  markup, join_index(index), what));
}

}  // namespace

std::string replace_markup(const std::string& data, const MarkupMatch& match,
                           const std::string& value, size_t limit) {
  const std::string markup = match.group(0);
  // Sized before anything is copied: a value that holds its own markup grows geometrically.
  size_t occurrences = 0;
  for (size_t at = data.find(markup); at != std::string::npos;
       at = data.find(markup, at + markup.size())) {
    ++occurrences;
  }
  size_t kept = data.size() - occurrences * markup.size();
  if (occurrences > 0 && (kept > limit || value.size() > (limit - kept) / occurrences)) {
    throw MarkupTooLargeError(
        fmt::format("Markup '{}' makes a text of more than {}", markup, byte_size_text(limit)));
  }
  std::string out;
  out.reserve(kept + occurrences * value.size());
  size_t start = 0;
  for (size_t at = data.find(markup); at != std::string::npos; at = data.find(markup, start)) {
    out.append(data, start, at - start);
    out += value;
    start = at + markup.size();
  }
  out.append(data, start, std::string::npos);
  return out;
}

MarkupMatch::MarkupMatch(std::string_view subject, Span whole, Span kind, Span argument)
    : found_(true), subject_(subject), spans_{whole, kind, argument} {}

std::string MarkupMatch::group(int n) const {
  Span s = span(n);
  return std::string(subject_.substr(s.start, s.end - s.start));
}

MarkupMatch::Span MarkupMatch::span(int n) const {
  if (n < 0 || n > 2) throw IndexError(fmt::format("no such group: {}", n));
  return spans_[n];
}

std::string join_index(const MarkupIndex& index) {
  return fmt::format("{}", fmt::join(index, "."));
}

MarkupMatch find_markup(std::string_view text, size_t from) {
  MarkupScanner scanner;
  size_t at = from;
  std::optional<MarkupScanner::Found> found = scanner.read(text, at, 0);
  return found ? match_in(text, from, *found, at) : MarkupMatch();
}

MarkupMatch TestbedMarkupProcessor::match_reference_markup(std::string_view text) const {
  MarkupScanner scanner;
  size_t at = 0;
  while (std::optional<MarkupScanner::Found> found = scanner.read(text, at, 0)) {
    if (found->reference()) return match_in(text, 0, *found, at);
    scanner.keep();  // a markup of another kind: the search goes on after it
  }
  return {};
}

std::string TestbedMarkupProcessor::markup_text(const Value& value) {
  return value.is_text() ? value.as_text() : repr(value);
}

std::optional<std::string> TestbedMarkupProcessor::p_reference_markup(const MarkupMatch& match,
                                                                      const std::string& data,
                                                                      const MarkupIndex& index,
                                                                      const Map*) {
  if (!match) return std::nullopt;
  std::string reference = match.group(2);
  // Test-bed references need a test bed, which only a subclass holds.
  if (reference == "testbed" || reference.rfind("testbed.", 0) == 0 || !document_) return data;
  Value value;
  try {
    value = chainget(*document_, KeyPath(reference));
  } catch (const MissingKeyError&) {
    MarkupError error(fmt::format("Markup '{}' at '{}' refers to a missing key", match.group(0),
                                  join_index(index)));
    error.with_cause(std::current_exception());
    throw error;
  }
  return replace_markup(data, match, markup_text(value));
}

void TestbedMarkupProcessor::resolve(Value& document, const Map* locations) {
  const Value* outer = document_;
  size_t outer_growth = growth_;
  document_ = &document;
  growth_ = 0;
  try {
    MarkupIndex index;
    resolve_value(document, index, Mark{}, locations);
  } catch (...) {
    document_ = outer;
    growth_ = outer_growth;
    throw;
  }
  document_ = outer;
  growth_ = outer_growth;
}

void TestbedMarkupProcessor::resolve_value(Value& value, MarkupIndex& index, const Mark& mark,
                                           const Map* locations) {
  switch (value.kind()) {
    case Value::Kind::kText:
      if (value.as_text().find('%') == std::string::npos) return;
      try {
        std::string resolved = resolve_text(value.as_text(), index, locations);
        if (resolved != value.as_text()) value = Value(std::move(resolved));
      } catch (Error& e) {
        if (mark.known()) e.add_note(fmt::format("in {} at {}", mark.str(), join_index(index)));
        throw;
      }
      return;
    case Value::Kind::kMap:
      for (Map::Entry& entry : value.as_map()) {
        index.push_back(entry.key);
        resolve_value(entry.value, index, entry.mark.known() ? entry.mark : mark, locations);
        index.pop_back();
      }
      return;
    case Value::Kind::kList: {
      List& items = value.as_list();
      for (size_t i = 0; i < items.size(); ++i) {
        index.push_back(std::to_string(i));
        resolve_value(items[i], index, mark, locations);
        index.pop_back();
      }
      return;
    }
    default:
      return;
  }
}

std::string TestbedMarkupProcessor::resolve_text(const std::string& text, const MarkupIndex& index,
                                                 const Map* locations) {
  // Read left to right; a resolved markup's value is read next, in its place, so that markups it
  // brings in are resolved too. Each distinct markup is resolved once per string.
  std::unordered_map<std::string, std::optional<std::string>> values;  // nothing: left as written
  struct Piece {
    std::string_view text;
    size_t at = 0;
    int nesting = 0;  // resolutions that brought it in
  };
  // Each piece is nested deeper than the one below it, and none deeper than the rounds allow.
  std::array<Piece, kMaxMarkupRounds + 2> pieces;
  pieces[0] = {text};
  size_t open_pieces = 1;
  MarkupScanner scanner(text.size());
  size_t length = text.size();  // of the string as resolved so far, what is still to read included
  while (open_pieces > 0) {
    Piece& piece = pieces[open_pieces - 1];
    std::optional<MarkupScanner::Found> found = scanner.read(piece.text, piece.at, piece.nesting);
    if (!found) {
      --open_pieces;
      continue;
    }
    if (!found->reference()) {
      scanner.keep();
      continue;
    }
    // Only a value that keeps bringing markups in (nesting, or a cycle) goes this deep.
    if (found->nesting > kMaxMarkupRounds) {
      throw MarkupError(
          fmt::format("Markups at '{}' still unresolved after {} rounds (a reference cycle?): {}",
                      join_index(index), kMaxMarkupRounds, text));
    }
    check_signals();  // a string with many markups takes a while
    std::string markup = scanner.text().substr(found->start);
    auto [known, fresh] = values.try_emplace(markup);
    if (fresh) known->second = resolve_markup(markup, index, locations);
    if (!known->second) {
      scanner.keep();
      continue;
    }
    const std::string& value = *known->second;
    if (value.size() > markup.size()) {
      size_t added = value.size() - markup.size();
      if (added > kMaxMarkupValueBytes - std::min(length, kMaxMarkupValueBytes)) {
        throw too_large(markup, index,
                        "makes its value longer than " + byte_size_text(kMaxMarkupValueBytes));
      }
      growth_ += added;
      if (growth_ > kMaxMarkupGrowthBytes) {
        throw too_large(markup, index,
                        "takes the text that markups add to the document past " +
                            byte_size_text(kMaxMarkupGrowthBytes));
      }
    }
    length = length + value.size() - markup.size();
    scanner.take_back();
    pieces.at(open_pieces++) = {value, 0, found->nesting + 1};
  }
  return scanner.take_text();
}

std::optional<std::string> TestbedMarkupProcessor::resolve_markup(const std::string& markup,
                                                                  const MarkupIndex& index,
                                                                  const Map* locations) {
  // The markup is the whole of the text handed over: its value comes back alone.
  const size_t end = markup.size();
  MarkupMatch match(markup, {0, end}, {1, 1}, {2, end - 1});
  std::optional<std::string> resolved;
  try {
    resolved = p_reference_markup(match, markup, index, locations);
  } catch (const MarkupTooLargeError&) {
    throw too_large(markup, index,
                    "makes its value longer than " + byte_size_text(kMaxMarkupValueBytes));
  }
  if (resolved && *resolved == markup) resolved.reset();
  return resolved;
}

}  // namespace varnit
