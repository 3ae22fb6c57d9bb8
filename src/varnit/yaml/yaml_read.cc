// YAML in: libyaml's event parser drives a small builder that keeps a stack of open lists and
// mappings. The builder is iterative, so nesting depth costs no native stack.
#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "varnit/core/amplification.h"
#include "varnit/core/byte_size.h"
#include "varnit/log/logging.h"
#include "varnit/process/signals.h"
#include "varnit/yaml/input_files.h"
#include "varnit/yaml/yaml.h"
#include "varnit/yaml/yaml_scalar.h"

namespace varnit {

namespace {

constexpr uint64_t kEventsBetweenSignalChecks = 4096;

std::string_view text_of(const yaml_char_t* s) { return reinterpret_cast<const char*>(s); }

// A node that an alias may name.
struct Anchor {
  Value value;
  std::string scalar_text;  // a scalar's own text, so that an aliased key reads as written
  uint64_t nodes = 1;       // values the anchored node expands to
  // What it expands to (`value_footprint`), less the indentation of its nodes: an alias adds that
  // back at its own depth.
  uint64_t bytes = 0;
  bool is_scalar = false;
  bool open = false;  // a list or mapping still being read: an alias to it would make a cycle
  size_t height = 0;  // lists and mappings on its longest path down, aliases in it expanded
};

// A `<<` key: the mappings to lay under the explicit keys, and where they go in key order (while
// the mapping is read: how many of its entries came before the key).
struct PendingMerge {
  size_t position = 0;
  std::vector<MapPtr> sources;
};

// A key and value of a mapping still being read.
struct StagedEntry {
  std::string key;
  Value value;
  yaml_mark_t mark{};
};

// A list or mapping being read.
struct Frame {
  Value value;
  List* list = nullptr;
  Map* map = nullptr;
  std::string anchor;
  size_t depth = 0;
  uint64_t nodes_before = 0;
  uint64_t footprint_before = 0;
  size_t first_staged = 0;  // where its entries or items begin among the staged ones
  size_t height_below = 0;  // the greatest height of its entries or items
  // Mapping state: the key read and waiting for its value.
  bool have_key = false;
  bool key_is_merge = false;
  std::string key;
  yaml_mark_t key_mark{};
  std::vector<PendingMerge> merges;
};

class ParserHandle {
 public:
  explicit ParserHandle(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~ParserHandle() { yaml_parser_delete(&parser_); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

class EventHandle {
 public:
  EventHandle() = default;
  ~EventHandle() { yaml_event_delete(&event_); }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  yaml_event_t* get() { return &event_; }

 private:
  yaml_event_t event_{};
};

class Reader {
 public:
  Reader(std::string_view text, std::string_view source_name, AmplificationBudget* budget)
      : text_(text),
        file_(std::make_shared<const std::string>(source_name)),
        budget_(budget ? budget : &own_budget_),
        read_credit_(*budget_) {}

  Value read() {
    ParserHandle parser(text_);
    for (uint64_t events = 1;; ++events) {
      // A large document takes a while: an interrupt should not have to wait for its end.
      if (events % kEventsBetweenSignalChecks == 0) check_signals();
      EventHandle holder;
      yaml_event_t& event = *holder.get();
      if (!yaml_parser_parse(parser.get(), &event)) fail_syntax(*parser.get());
      switch (event.type) {
        case YAML_DOCUMENT_START_EVENT:
          if (documents_++ > 0) {
            fail(event.start_mark, "expected a single document, but found another document");
          }
          break;
        case YAML_SCALAR_EVENT:
          on_scalar(event);
          break;
        case YAML_ALIAS_EVENT:
          on_alias(event);
          break;
        case YAML_SEQUENCE_START_EVENT:
          on_collection_start(event, event.data.sequence_start.anchor,
                              event.data.sequence_start.tag, false);
          break;
        case YAML_MAPPING_START_EVENT:
          on_collection_start(event, event.data.mapping_start.anchor, event.data.mapping_start.tag,
                              true);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          on_collection_end();
          break;
        case YAML_STREAM_END_EVENT:
          return std::move(root_);
        default:
          break;
      }
    }
  }

 private:
  [[noreturn]] void fail_at(size_t line, size_t column, std::string_view problem) const {
    throw YamlError(fmt::format("{}:{}:{}: {}", *file_, line + 1, column + 1, problem));
  }
  [[noreturn]] void fail(const yaml_mark_t& mark, std::string_view problem) const {
    fail_at(mark.line, mark.column, problem);
  }

  [[noreturn]] void fail_syntax(const yaml_parser_t& parser) const {
    if (parser.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string problem = parser.problem ? parser.problem : "invalid YAML";
    if (parser.error == YAML_READER_ERROR) {
      // The reader reports a byte offset, not a line.
      size_t offset = std::min(parser.problem_offset, text_.size());
      std::string_view before = text_.substr(0, offset);
      size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
      size_t line_start = before.rfind('\n');
      size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
      if (parser.problem_value != -1)
        problem += fmt::format(" (byte 0x{:02x})", parser.problem_value);
      fail_at(line, column, problem);
    }
    if (parser.context) {
      problem += fmt::format(" ({} at line {}, column {})", parser.context,
                             parser.context_mark.line + 1, parser.context_mark.column + 1);
    }
    fail(parser.problem_mark, problem);
  }

  // A node read as written, up to `end`: what the document takes, and what the load read.
  void count_read(uint64_t bytes, uint64_t nodes, const yaml_mark_t& end) {
    footprint_ += bytes;
    nodes_ += nodes;
    read_credit_.add(bytes, end.index);
  }

  [[noreturn]] void fail_too_deep(const yaml_mark_t& mark, std::string_view how = "") const {
    fail(mark, fmt::format("lists and mappings nested deeper than {} levels{}",
                           kMaxInputNestingDepth, how));
  }

  // An alias adds what it names, in full, at its own depth, to the document and to the load. The
  // document is refused at the alias that takes what was added past the bound.
  void count_alias(const yaml_mark_t& mark, const Anchor& anchor, bool as_key) {
    const uint64_t bytes = as_key ? entry_overhead(anchor.scalar_text.size())
                                  : anchor.bytes + anchor.nodes * kIndentBytesPerLevel * depth();
    if (!budget_->try_add(bytes)) {
      fail(mark, "document refused: its aliases expand " + budget_->past_bound_text());
    }
    footprint_ += bytes;
    nodes_ += as_key ? 0 : anchor.nodes;
  }

  // The nesting depth of a value read now: 0 for the document itself.
  size_t depth() const { return frames_.size(); }

  bool expecting_key() const {
    return !frames_.empty() && frames_.back().map && !frames_.back().have_key;
  }

  Mark mark_of(const yaml_mark_t& m) const {
    return Mark{file_, static_cast<int>(m.line + 1), static_cast<int>(m.column + 1)};
  }

  Value resolve_scalar(const yaml_event_t& event, std::string_view text) const {
    const auto& scalar = event.data.scalar;
    try {
      if (scalar.tag) return yaml_detail::resolve_tagged_scalar(text_of(scalar.tag), text);
      if (scalar.style == YAML_PLAIN_SCALAR_STYLE) return yaml_detail::resolve_plain_scalar(text);
      return Value(text);
    } catch (const YamlError& e) {
      fail(event.start_mark, e.message());
    }
  }

  void on_scalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
    if (expecting_key()) {
      count_read(entry_overhead(text.size()), 0, event.end_mark);
      // Keys are texts: a plain key such as 1 or yes keeps the text it was written as.
      Frame& frame = frames_.back();
      frame.key.assign(text);
      frame.key_mark = event.start_mark;
      frame.key_is_merge = scalar.style == YAML_PLAIN_SCALAR_STYLE && !scalar.tag && text == "<<";
      frame.have_key = true;
      if (scalar.anchor) define_scalar_anchor(scalar.anchor, resolve_scalar(event, text), text);
      return;
    }
    Value value = resolve_scalar(event, text);
    count_read(scalar_footprint(value, depth()), 1, event.end_mark);
    if (scalar.anchor) define_scalar_anchor(scalar.anchor, value, text);
    attach(std::move(value));
  }

  void define_scalar_anchor(const yaml_char_t* name, Value value, std::string_view text) {
    Anchor& anchor = anchors_[std::string(text_of(name))];
    const uint64_t bytes = scalar_footprint(value, 0);
    anchor = Anchor{std::move(value), std::string(text), 1, bytes, true, false};
  }

  void on_alias(const yaml_event_t& event) {
    std::string_view name = text_of(event.data.alias.anchor);
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end())
      fail(event.start_mark, fmt::format("found undefined alias '{}'", name));
    const Anchor& anchor = it->second;
    if (anchor.open) {
      fail(event.start_mark,
           fmt::format("alias '{}' refers to a node that contains it (recursive data)", name));
    }
    // An alias nests the document as deep as what it names would, written in its place.
    if (frames_.size() + anchor.height > kMaxInputNestingDepth) {
      fail_too_deep(event.start_mark,
                    fmt::format(" (alias '{}' stands for {} more levels at level {})", name,
                                anchor.height, frames_.size()));
    }
    count_alias(event.start_mark, anchor, expecting_key());
    if (expecting_key()) {
      if (!anchor.is_scalar) fail(event.start_mark, "a mapping or list cannot be a mapping key");
      Frame& frame = frames_.back();
      frame.key = anchor.scalar_text;
      frame.key_mark = event.start_mark;
      frame.key_is_merge = false;
      frame.have_key = true;
      return;
    }
    attach(anchor.value, anchor.height);
  }

  void on_collection_start(const yaml_event_t& event, const yaml_char_t* anchor,
                           const yaml_char_t* tag, bool is_map) {
    if (tag) {
      std::string_view t = text_of(tag);
      if (t != "!" && t != (is_map ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq")) {
        fail(event.start_mark,
             fmt::format("unknown tag '{}' for a {}", t, is_map ? "mapping" : "list"));
      }
    }
    if (expecting_key()) fail(event.start_mark, "a mapping or list cannot be a mapping key");
    if (frames_.size() >= kMaxInputNestingDepth) fail_too_deep(event.start_mark);
    Frame frame;
    frame.depth = depth();
    frame.nodes_before = nodes_;
    frame.footprint_before = footprint_;
    count_read(node_footprint(is_map ? Value::Kind::kMap : Value::Kind::kList, frame.depth), 1,
               event.end_mark);
    if (is_map) {
      MapPtr map = std::make_shared<Map>();
      frame.map = map.get();
      frame.value = Value(std::move(map));
    } else {
      ListPtr list = std::make_shared<List>();
      frame.list = list.get();
      frame.value = Value(std::move(list));
    }
    frame.first_staged = is_map ? staged_entries_.size() : staged_items_.size();
    if (anchor) {
      frame.anchor = text_of(anchor);
      anchors_[frame.anchor] = Anchor{frame.value, "", 0, 0, false, true};
    }
    frames_.push_back(std::move(frame));
  }

  void on_collection_end() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    fill(frame);
    if (!frame.merges.empty()) apply_merges(frame);
    if (!frame.anchor.empty()) {
      // Unless an inner node took the name over, the anchor now stands for the finished node.
      auto it = anchors_.find(frame.anchor);
      if (it != anchors_.end() && it->second.open) {
        it->second.open = false;
        it->second.nodes = nodes_ - frame.nodes_before;
        it->second.bytes = footprint_ - frame.footprint_before -
                           it->second.nodes * kIndentBytesPerLevel * frame.depth;
        it->second.height = frame.height_below + 1;
      }
    }
    attach(std::move(frame.value), frame.height_below + 1);
  }

  // Puts a finished node of `height` levels into the open list or mapping (or makes it the
  // document).
  void attach(Value value, size_t height = 0) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& frame = frames_.back();
    frame.height_below = std::max(frame.height_below, height);
    if (frame.list) {
      staged_items_.push_back(std::move(value));
      return;
    }
    frame.have_key = false;
    if (frame.key_is_merge) {
      add_merge(frame, value);
      return;
    }
    staged_entries_.push_back(StagedEntry{std::move(frame.key), std::move(value), frame.key_mark});
  }

  // Moves the staged entries or items of a finished list or mapping into it, which gets room for
  // all of them at once.
  void fill(Frame& frame) {
    if (frame.list) {
      auto first = staged_items_.begin() + static_cast<std::ptrdiff_t>(frame.first_staged);
      frame.list->reserve(static_cast<size_t>(staged_items_.end() - first));
      std::move(first, staged_items_.end(), std::back_inserter(*frame.list));
      staged_items_.erase(first, staged_items_.end());
      return;
    }
    auto first = staged_entries_.begin() + static_cast<std::ptrdiff_t>(frame.first_staged);
    Map& map = *frame.map;
    map.reserve(static_cast<size_t>(staged_entries_.end() - first));
    auto merge = frame.merges.begin();
    size_t read = 0;
    for (auto entry = first; entry != staged_entries_.end(); ++entry, ++read) {
      for (; merge != frame.merges.end() && merge->position == read; ++merge) {
        merge->position = map.size();
      }
      // A repeated key replaces the earlier value, in the earlier place: stored files rely on the
      // later one winning. It is said, though, since the earlier value is lost without a trace.
      if (const Map::Entry* earlier = map.find_entry(entry->key)) {
        warn_repeated_key(entry->key, earlier->mark, entry->mark);
      }
      map.set(std::move(entry->key), std::move(entry->value), mark_of(entry->mark));
    }
    for (; merge != frame.merges.end(); ++merge) merge->position = map.size();
    staged_entries_.erase(first, staged_entries_.end());
  }

  // Where the mapping being filled sits: "devices.R1", "cleaners.c[0]", or "" for the document.
  std::string open_path() const {
    std::string path;
    for (auto outer = frames_.begin(); outer != frames_.end(); ++outer) {
      if (outer->map) {
        path += (path.empty() ? "" : ".") + outer->key;
        continue;
      }
      // The items staged after this list's own belong to the lists open inside it.
      auto inner = std::find_if(outer + 1, frames_.end(), [](const Frame& f) { return f.list; });
      size_t end = inner == frames_.end() ? staged_items_.size() : inner->first_staged;
      path += fmt::format("[{}]", end - outer->first_staged);
    }
    return path;
  }

  // Once per process for each place (a file is loaded more than once by a run).
  void warn_repeated_key(const std::string& key, const Mark& earlier, const yaml_mark_t& later) {
    static std::set<std::string> warned;
    std::string path = open_path();
    std::string qualified = path.empty() ? key : path + "." + key;
    std::string place = fmt::format("{}:{}:{}:{}", *file_, later.line, later.column, qualified);
    if (!warned.insert(std::move(place)).second) return;
    get_logger("varnit.yaml")
        .warning(
            fmt::format("{}: the key '{}' is given twice, at line {} and at line {}: the value of "
                        "line {} is used",
                        *file_, qualified, earlier.line, later.line + 1, later.line + 1));
  }

  void add_merge(Frame& frame, const Value& value) {
    PendingMerge merge{staged_entries_.size() - frame.first_staged, {}};
    if (value.is_map()) {
      merge.sources.push_back(value.map_ptr());
    } else if (value.is_list()) {
      for (const Value& item : value.as_list()) {
        if (!item.is_map()) break;
        merge.sources.push_back(item.map_ptr());
      }
    }
    bool all_maps = value.is_map() || (value.is_list() && merge.sources.size() == value.size());
    if (!all_maps) {
      fail(frame.key_mark, "merge key '<<' expects a mapping or a list of mappings");
    }
    frame.merges.push_back(std::move(merge));
  }

  // Rebuilds the mapping as if the merged keys were written where the `<<` key stood: a key keeps
  // the place it first appears, an explicit value wins over a merged one, and an earlier merged
  // mapping wins over a later one. Values are shared with the merged mappings, as aliases share.
  void apply_merges(Frame& frame) {
    Map explicit_entries = std::move(*frame.map);
    Map result;
    auto merge_at = [&](size_t position, auto& next_merge) {
      for (; next_merge != frame.merges.end() && next_merge->position == position; ++next_merge) {
        for (const MapPtr& source : next_merge->sources) {
          for (const Map::Entry& entry : *source) {
            if (result.contains(entry.key)) continue;
            const Map::Entry* own = explicit_entries.find_entry(entry.key);
            const Map::Entry& chosen = own ? *own : entry;
            result.set(chosen.key, chosen.value, chosen.mark);
          }
        }
      }
    };
    auto next_merge = frame.merges.begin();
    for (size_t i = 0; i < explicit_entries.size(); ++i) {
      merge_at(i, next_merge);
      const Map::Entry& entry = explicit_entries.entry_at(i);
      if (!result.contains(entry.key)) result.set(entry.key, entry.value, entry.mark);
    }
    merge_at(explicit_entries.size(), next_merge);
    *frame.map = std::move(result);
  }

  std::string_view text_;
  std::shared_ptr<const std::string> file_;
  std::vector<Frame> frames_;
  // The entries and items of the open mappings and lists, innermost last.
  std::vector<StagedEntry> staged_entries_;
  std::vector<Value> staged_items_;
  std::unordered_map<std::string, Anchor> anchors_;
  // Values and `value_footprint` of what was read so far, aliases counted in full.
  uint64_t nodes_ = 0;
  uint64_t footprint_ = 0;
  AmplificationBudget own_budget_;
  AmplificationBudget* budget_;
  TextReadCredit read_credit_;
  int documents_ = 0;
  Value root_;
};

}  // namespace

Value load_yaml_text(std::string_view text, std::string_view source_name,
                     AmplificationBudget* budget) {
  return Reader(text, source_name, budget).read();
}

Value load_yaml_file(const std::string& path, AmplificationBudget* budget) {
  std::shared_ptr<const std::string> text = input_file_bytes(path);
  return load_yaml_text(*text, path, budget);
}

}  // namespace varnit
