// The one translation unit that includes nlohmann-json (it is slow to compile).
#include "varnit/core/json.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "varnit/core/bounds.h"
#include "varnit/core/repr.h"

namespace varnit {

namespace {

using Json = nlohmann::ordered_json;

// Builds Values straight from the parser's events, without an intermediate JSON tree.
class ValueBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(number_integer_t i) { return add(Value(static_cast<long long>(i))); }
  bool number_unsigned(number_unsigned_t u) {
    // The parser reports integers without a minus sign as unsigned, so a plain 5 arrives here too.
    // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a double.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return add(Value(static_cast<double>(u)));
    }
    return add(Value(static_cast<long long>(u)));
  }
  bool number_float(number_float_t d, const string_t&) { return add(Value(d)); }
  bool string(string_t& s) { return add(Value(std::move(s))); }
  bool binary(binary_t&) { return add(Value()); }  // JSON text has no binary values
  bool start_object(std::size_t) {
    MapPtr map = std::make_shared<Map>();
    // Taken before the shared pointer moves into the Value; add() later fills the container
    // through this raw pointer.
    Map* raw = map.get();
    return open(Value(std::move(map)), nullptr, raw);
  }
  bool key(string_t& k) {
    // Waits in the object's frame until add() moves it out. If the member is itself a container,
    // that one gets its own frame above, so this key stays untouched until close().
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    ListPtr list = std::make_shared<List>();
    List* raw = list.get();
    return open(Value(std::move(list)), raw, nullptr);
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view message = e.what();
    size_t bracket = message.find("] ");
    if (message.starts_with("[") && bracket != std::string_view::npos) {
      message.remove_prefix(bracket + 2);
    }
    // Throwing leaves sax_parse at once, which is why parse_json need not look at its returned
    // bool.
    throw InvalidValueError(fmt::format("invalid JSON: {}", message));
  }

  Value result() { return std::move(root_); }

 private:
  // One container still being filled. Exactly one of `list` and `map` is non-null, and `key`
  // matters only for a map.
  struct Frame {
    Value value;
    List* list;
    Map* map;
    std::string key;
  };

  bool open(Value container, List* list, Map* map) {
    // Tested before the push, so 1000 containers may be open at once and opening the next one is
    // refused.
    if (frames_.size() >= kMaxNestingDepth) {
      throw InvalidValueError(
          fmt::format("invalid JSON: nesting deeper than {} levels", kMaxNestingDepth));
    }
    frames_.push_back(Frame{std::move(container), list, map, {}});
    return true;
  }

  // Attaches a container to its parent only once it is complete. The frame must be popped before
  // add(), which would otherwise put the container into itself.
  bool close() {
    Value done = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(done));
  }

  bool add(Value v) {
    // No open container means this is the outermost value, whether a lone scalar or the last
    // container closed.
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = frames_.back(); top.list) {
      top.list->push_back(std::move(v));
    } else {
      top.map->set(std::move(top.key), std::move(v));
    }
    return true;
  }

  std::vector<Frame> frames_;
  Value root_;
};

// Converts `v` recursively; `depth` is the number of containers around it.
Json to_json_tree(const Value& v, size_t depth) {
  switch (v.kind()) {
    case Value::Kind::kNone:
      return nullptr;
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kDouble:
      // JSON has no spelling for nan or infinity, and the library's dump() would quietly write
      // null for them.
      if (!std::isfinite(v.as_double())) {
        throw InvalidValueError(fmt::format("cannot write {} as JSON", float_repr(v.as_double())));
      }
      return v.as_double();
    case Value::Kind::kText:
      return v.as_text();
    case Value::Kind::kList:
    case Value::Kind::kMap:
      break;
    default:
      throw WrongTypeError(
          fmt::format("cannot write a value of type '{}' as JSON: {}", v.type_name(), repr(v)));
  }
  // Placed after the scalar cases, so a scalar inside 1000 lists is still written while a further
  // list there is refused.
  if (depth >= kMaxNestingDepth) {
    throw InvalidValueError(fmt::format(
        "cannot write JSON nested deeper than {} levels (does a list or mapping contain itself?)",
        kMaxNestingDepth));
  }
  if (v.is_list()) {
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(v.as_list().size());
    for (const Value& item : v.as_list()) items.push_back(to_json_tree(item, depth + 1));
    return array;
  }
  Json object = Json::object();
  // The ordered map's own insert searches for the key first; Map keys are unique already, so the
  // entries go straight into its underlying vector.
  auto& entries = static_cast<std::vector<std::pair<const std::string, Json>>&>(
      object.get_ref<Json::object_t&>());
  entries.reserve(v.as_map().size());
  for (const Map::Entry& e : v.as_map())
    entries.emplace_back(e.key, to_json_tree(e.value, depth + 1));
  return object;
}

}  // namespace

Value parse_json(std::string_view text) {
  ValueBuilder builder;
  Json::sax_parse(text, &builder);
  return builder.result();
}

std::string to_json(const Value& v, int indent) {
  return to_json_tree(v, 0).dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace varnit
