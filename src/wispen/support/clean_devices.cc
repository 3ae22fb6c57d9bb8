/*
 * Turns a device selection in one of several forms into a list of groups of names. Bracketed text
 * goes through FlowReader, which pulls libyaml events one at a time and builds nested lists; other
 * text is split at blanks; a ready list is used directly. All three end in groups_of, which
 * settles the grouping and rejects wrong shapes.
 */
#include "wispen/support/clean_devices.h"

#include <fmt/format.h>
#include <yaml.h>

#include <memory>
#include <sstream>

#include "varnit/core/repr.h"

namespace wispen::utils {

namespace {

using varnit::InvalidValueError;
using varnit::List;
using varnit::Value;

[[noreturn]] void invalid(std::string_view shown, std::string_view why) {
  throw InvalidValueError(fmt::format("Invalid device selection {}: {}", shown, why));
}

// Reads "[a, [b, 'c']]" with libyaml, keeping every scalar as its text. Only sequences of plain
// or quoted names are data here: mappings, aliases, anchors and tags are refused.
class FlowReader {
 public:
  explicit FlowReader(const std::string& text) : text_(text) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps a pointer to this buffer instead of copying it, so the text is a member that
    // lives as long as the parser; copying the reader would break that tie.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
  }
  ~FlowReader() { yaml_parser_delete(&parser_); }
  FlowReader(const FlowReader&) = delete;
  FlowReader& operator=(const FlowReader&) = delete;

  Value read() {
    expect(YAML_STREAM_START_EVENT);
    expect(YAML_DOCUMENT_START_EVENT);
    Event first = next();
    if (first.get()->type != YAML_SEQUENCE_START_EVENT) fail("expected a bracketed list");
    Value root = sequence(*first.get(), 0);
    // Reading on to the end of the stream makes "[a] [b]" fail instead of yielding just its first
    // list.
    expect(YAML_DOCUMENT_END_EVENT);
    expect(YAML_STREAM_END_EVENT);
    return root;
  }

 private:
  struct EventDeleter {
    void operator()(yaml_event_t* e) const {
      yaml_event_delete(e);
      delete e;
    }
  };
  using Event = std::unique_ptr<yaml_event_t, EventDeleter>;

  [[noreturn]] void fail(std::string_view why) const { invalid(fmt::format("'{}'", text_), why); }

  Event next() {
    Event e(new yaml_event_t{});
    if (!yaml_parser_parse(&parser_, e.get())) {
      std::string problem = parser_.problem ? parser_.problem : "unreadable";
      // libyaml counts columns from 0, the message from 1.
      fail(fmt::format("{} at column {}", problem, parser_.problem_mark.column + 1));
    }
    return e;
  }

  void expect(yaml_event_type_t type) {
    if (next()->type != type) fail("unexpected text after the list");
  }

  Value sequence(const yaml_event_t& start, int depth) {
    if (start.data.sequence_start.anchor || start.data.sequence_start.tag) {
      fail("anchors and tags are not allowed");
    }
    // The outer list has depth 0 and a group depth 1, so in "[[a, [b]]]" the list around b arrives
    // with depth 2 and is refused.
    if (depth > 1) fail("lists nest at most two deep");
    List items;
    for (;;) {
      Event e = next();
      switch (e->type) {
        case YAML_SEQUENCE_END_EVENT:
          return Value(std::move(items));
        case YAML_SEQUENCE_START_EVENT:
          items.push_back(sequence(*e, depth + 1));
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = e->data.scalar;
          if (s.anchor || s.tag) fail("anchors and tags are not allowed");
          if (s.length == 0) fail("a device name is empty");
          // The raw scalar text is taken without YAML's type rules, so 010 stays "010" and is not
          // read as a number.
          items.emplace_back(std::string(reinterpret_cast<const char*>(s.value), s.length));
          break;
        }
        default:
          fail("only device names and lists of them are allowed");
      }
    }
  }

  std::string text_;
  yaml_parser_t parser_{};
};

// True for an empty list too, which is why "[[], a]" is accepted and gives an empty group followed
// by the group of a.
bool all_texts(const List& items) {
  for (const auto& v : items) {
    if (!v.is_text()) return false;
  }
  return true;
}

// A list of names is one group; otherwise every element is a group, a name one of its own.
Value groups_of(const List& items, std::string_view shown) {
  // Must precede the all_texts test, which an empty list passes: "[]" would otherwise give one
  // empty group instead of no groups.
  if (items.empty()) return Value(List{});
  if (all_texts(items)) return Value(List{Value(items)});
  List groups;
  for (const auto& item : items) {
    if (item.is_text()) {
      groups.push_back(Value(List{item}));
    } else if (item.is_list() && all_texts(item.as_list())) {
      groups.push_back(Value(item.as_list()));
    } else {
      invalid(shown, "a group must be a device name or a list of device names");
    }
  }
  return Value(std::move(groups));
}

}  // namespace

Value validate_clean_devices(const Value& selection) {
  if (selection.is_none()) return Value();
  if (selection.is_list()) {
    return groups_of(selection.as_list(), varnit::repr(selection));
  }
  if (!selection.is_text()) {
    invalid(selection.type_name(), "expected device names or a bracketed list of them");
  }
  const std::string& text = selection.as_text();
  std::string shown = fmt::format("'{}'", text);
  size_t first = text.find_first_not_of(" \t\n\r\f\v");
  if (first != std::string::npos && text[first] == '[') {
    return groups_of(FlowReader(text).read().as_list(), shown);
  }
  // Blank text yields no words and so no groups, which is a different result from the nothing
  // returned for a missing selection.
  List names;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // Catches list punctuation outside a bracketed text: "R1, R2" splits into "R1," and "R2", and
    // the first word is refused.
    if (word.find_first_of("[]{},") != std::string::npos) {
      invalid(shown, fmt::format("'{}' is no device name; give names separated by blanks, or "
                                 "a bracketed list such as [[dev1, dev2], dev3]",
                                 word));
    }
    names.emplace_back(word);
  }
  return groups_of(names, shown);
}

}  // namespace wispen::utils
