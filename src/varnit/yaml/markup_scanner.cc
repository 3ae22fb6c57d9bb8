/*
 * Builds the text read so far in `text_` and tracks the markups it has not finished in `prefix_`
 * and `open_`. `read` copies runs of characters that cannot change this state in one go and passes
 * the rest to `step`, which returns a markup at its '}'. That markup stays last in `open_` until
 * the caller settles it: `keep` drops all the state, while `take_back` cuts the text and restores
 * the state from before the markup's '%'.
 */
#include "varnit/yaml/markup_scanner.h"

#include <algorithm>

namespace varnit {

std::optional<MarkupScanner::Found> MarkupScanner::read(std::string_view piece, size_t& at,
                                                        int nesting) {
  while (at < piece.size()) {
    if (!prefix_) {
      // Nothing changes before the next '%', or before the next brace while a markup is open.
      size_t next = open_.empty() ? piece.find('%', at) : piece.find_first_of("%{}", at);
      if (next == std::string_view::npos) next = piece.size();
      if (next > at) {
        text_.append(piece.substr(at, next - at));
        if (!open_.empty()) {
          int& level = open_.back().prefix.nesting;
          level = std::max(level, nesting);
        }
        at = next;
        continue;
      }
    }
    char c = piece[at++];
    text_.push_back(c);
    if (std::optional<Found> found = step(c, nesting)) return found;
  }
  return std::nullopt;
}

std::optional<MarkupScanner::Found> MarkupScanner::step(char c, int nesting) {
  const size_t position = text_.size() - 1;
  if (c == '{') {
    // A brace ends every open markup; after a '%' and its kind, it opens one.
    if (prefix_) {
      prefix_->nesting = std::max(prefix_->nesting, nesting);
      open_.push_back({*prefix_, position, prefix_before_});
      prefix_.reset();
    } else {
      open_.clear();
    }
    return std::nullopt;
  }
  if (c == '}') {
    prefix_.reset();
    // At least one character must stand between the braces: "%{a}" has them at 1 and 3 and passes,
    // "%{}" has them at 1 and 2 and does not.
    if (!open_.empty() && position > open_.back().brace + 1) {
      Open& markup = open_.back();
      markup.prefix.nesting = std::max(markup.prefix.nesting, nesting);
      return Found{markup.prefix.start, markup.brace, markup.prefix.nesting};
    }
    open_.clear();  // "%{}" is no markup, and a '}' ends the markups open around it
    return std::nullopt;
  }
  // Read before the next line raises it, so that `take_back` can undo the level of what it
  // removes.
  const int outer_nesting = open_.empty() ? 0 : open_.back().prefix.nesting;
  if (!open_.empty()) open_.back().prefix.nesting = std::max(outer_nesting, nesting);
  if (prefix_ && is_markup_kind_char(c)) {
    prefix_->nesting = std::max(prefix_->nesting, nesting);
    return std::nullopt;
  }
  if (c == '%') {
    prefix_before_ = prefix_;
    prefix_ = Prefix{position, nesting, outer_nesting};
  } else {
    prefix_.reset();
  }
  return std::nullopt;
}

void MarkupScanner::keep() {
  open_.clear();
  prefix_.reset();
}

void MarkupScanner::take_back() {
  // A copy, since its fields are still needed after the pop.
  Open markup = open_.back();
  open_.pop_back();
  text_.resize(markup.prefix.start);
  if (!open_.empty()) open_.back().prefix.nesting = markup.prefix.outer_nesting;
  prefix_ = markup.before;
  prefix_before_.reset();
}

}  // namespace varnit
