/*
 * Merges nested mappings, follows key paths through them, renames names at chosen paths and builds
 * maps of where entries were read. Both fill-in merges go through setdefault_with into
 * fill_missing, which carries locations only when it is given location maps. Path look-ups share
 * step_into: chainget turns its reason for a failed step into an exception, while the renamer
 * ignores it and passes over the path. Lists and maps are reached through shared handles, so a
 * change made inside one shows in each holder of it. What a merge inserts is therefore deep-copied
 * first.
 */
#include "varnit/core/dicts.h"

#include <fmt/format.h>

#include <charconv>
#include <unordered_map>

namespace varnit {
namespace {

// Fills `target` from `defaults` (both mappings). When location maps are given, the locations of
// what is filled in are copied along, at the same path.
void fill_missing(Map& target, const Map& defaults, Map* target_locations,
                  const Map* default_locations) {
  for (const Map::Entry& fallback : defaults) {
    // Presence of the key decides, not its value: a key that the target holds as nothing counts as
    // its own and is not filled.
    Map::Entry* own = target.find_entry(fallback.key);
    if (!own) {
      target.set(fallback.key, fallback.value.deep_copy(), fallback.mark);
      if (target_locations && default_locations) {
        // Defaults read from nowhere known have no leaf, so such a key is filled in without a
        // location.
        if (const Value* where = default_locations->find(fallback.key)) {
          target_locations->set(fallback.key, where->deep_copy());
        }
      }
      continue;
    }
    if (!own->value.is_map() || !fallback.value.is_map()) continue;  // the target's value wins
    // Without a location map at this level there is none further down either, so the rest of the
    // branch is merged without tracking.
    if (!target_locations) {
      fill_missing(own->value.as_map(), fallback.value.as_map(), nullptr, nullptr);
      continue;
    }
    const Value* nested_defaults =
        default_locations ? default_locations->find(fallback.key) : nullptr;
    const Map* nested_default_map =
        nested_defaults && nested_defaults->is_map() ? &nested_defaults->as_map() : nullptr;
    Value* nested_target = target_locations->find(fallback.key);
    if (nested_target && nested_target->is_map()) {
      fill_missing(own->value.as_map(), fallback.value.as_map(), &nested_target->as_map(),
                   nested_default_map);
    } else if (!nested_target) {
      // Only what gets filled in earns the target a nested location map.
      Map nested;
      // The nested map is filled before it is attached, and dropped if it stays empty. With target
      // {k: 1} over defaults {k: 2} nothing is filled in, so the target gains no location entry
      // for that key.
      fill_missing(own->value.as_map(), fallback.value.as_map(), &nested, nested_default_map);
      if (!nested.empty()) target_locations->set(fallback.key, std::move(nested));
    } else {
      // A leaf where a nested map would go: keep it, there is nowhere to put nested locations.
      fill_missing(own->value.as_map(), fallback.value.as_map(), nullptr, nullptr);
    }
  }
}

// The target comes by value but still shares its map with the caller's Value, so filling it
// changes the caller's map in place.
Value setdefault_with(Value target, const Value& defaults, Map* target_locations,
                      const Map* default_locations) {
  if (target.is_none()) {
    // Defaults that are not a mapping are copied whole, and no locations are carried for them.
    if (!defaults.is_map()) return defaults.deep_copy();
    target = Value(Map{});
  }
  // Starting from an empty map, a target of nothing passes through the same fill as any mapping,
  // which is how its locations get copied too.
  if (!target.is_map() || !defaults.is_map()) return target;
  fill_missing(target.as_map(), defaults.as_map(), target_locations, default_locations);
  return target;
}

// The value under `key` in a map, or at position `key` in a list; null when there is none.
// `why` says what went wrong, for messages.
Value* step_into(const Value& container, const std::string& key, std::string* why) {
  if (container.is_map()) {
    Value* found = container.as_map().find(key);
    if (!found && why) *why = fmt::format("no key '{}'", key);
    return found;
  }
  if (container.is_list()) {
    List& items = container.as_list();
    size_t position = 0;
    // Parsing into an unsigned type refuses "-1", and a number too large for size_t comes back as
    // an error. The check on the end pointer refuses trailing characters, as in "1x".
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), position);
    if (error != std::errc() || end != key.data() + key.size() || key.empty()) {
      if (why) *why = fmt::format("'{}' is not a position in a list", key);
      return nullptr;
    }
    if (position >= items.size()) {
      if (why) *why = fmt::format("no item {} in a list of {}", position, items.size());
      return nullptr;
    }
    return &items[position];
  }
  if (why) *why = fmt::format("a {} holds no '{}'", container.type_name(), key);
  return nullptr;
}

// `current` is the value already reached by the first `first` keys. Those keys are not looked up
// again but still count in the message, which names the full path and the part that was reached.
Value walk(const Value* current, const KeyPath& path, size_t first) {
  const auto& keys = path.keys();
  for (size_t i = first; i < keys.size(); ++i) {
    std::string why;
    const Value* next = step_into(*current, keys[i], &why);
    if (!next) {
      // For "devices.R9.os" failing at i = 1 this gives " under 'devices'"; a failure at the first
      // key has nothing to name.
      std::string where =
          i ? fmt::format(" under '{}'", fmt::join(keys.begin(), keys.begin() + i, "."))
            : std::string();
      throw MissingKeyError(fmt::format("'{}': {}{}", path.str(), why, where));
    }
    current = next;
  }
  return *current;
}

// Renames the keys of `map` by `renames` all at once, so that one key may take the name another
// gives up. Positions, values and marks stay.
void rename_keys(Map& map, const Map& renames, const std::string& where) {
  // The first pass only reads the map: a clash, or a new name that is not text, throws before any
  // entry has been moved, so the map is left as it was.
  std::vector<std::string> new_keys;
  new_keys.reserve(map.size());
  bool changed = false;
  std::unordered_map<std::string, std::string> claimed_by;  // new key -> old key
  for (const Map::Entry& entry : map) {
    const Value* renamed = renames.find(entry.key);
    std::string key = renamed ? renamed->as_text() : entry.key;
    changed = changed || key != entry.key;
    // Keys that are not renamed claim their own name as well, so renaming onto a key that stays is
    // caught just like two renames to one name.
    auto [it, fresh] = claimed_by.emplace(key, entry.key);
    if (!fresh) {
      throw InvalidValueError(fmt::format("{}: '{}' and '{}' would both be renamed to '{}'",
                                          where.empty() ? "at the top" : "at '" + where + "'",
                                          it->second, entry.key, key));
    }
    new_keys.push_back(std::move(key));
  }
  if (!changed) return;
  Map renamed;
  size_t position = 0;
  // Entries are visited in the same order as in the first pass, so `position` pairs each one with
  // its new key.
  for (Map::Entry& entry : map) {
    renamed.set(std::move(new_keys[position++]), std::move(entry.value), entry.mark);
  }
  map = std::move(renamed);
}

// Only text can match an old name; list items of another kind, and values that are neither
// mapping, list nor text, are left alone.
void apply_renames(Value& found, const Map& renames, const std::string& where) {
  if (found.is_map()) {
    rename_keys(found.as_map(), renames, where);
  } else if (found.is_list()) {
    for (Value& item : found.as_list()) {
      if (!item.is_text()) continue;
      if (const Value* renamed = renames.find(item.as_text())) item = renamed->as_text();
    }
  } else if (found.is_text()) {
    if (const Value* renamed = renames.find(found.as_text())) found = renamed->as_text();
  }
}

// `where` is one buffer shared by the whole descent: each step appends its key and cuts it off
// again on return, so a clash can name the place where it was found.
void apply_at(Value& current, const KeyPattern& pattern, size_t depth, const Map& renames,
              std::string& where) {
  if (depth == pattern.size()) {
    apply_renames(current, renames, where);
    return;
  }
  const size_t where_length = where.size();
  auto descend = [&](Value& next, std::string_view key) {
    if (!where.empty()) where += '.';
    where += key;
    apply_at(next, pattern, depth + 1, renames, where);
    where.resize(where_length);
  };
  const std::optional<std::string>& key = pattern[depth];
  // An empty pattern key branches into each value at this level; a scalar here has nothing to
  // branch into and ends this path.
  if (!key) {
    if (current.is_map()) {
      for (Map::Entry& entry : current.as_map()) descend(entry.value, entry.key);
    } else if (current.is_list()) {
      List& items = current.as_list();
      for (size_t i = 0; i < items.size(); ++i) descend(items[i], std::to_string(i));
    }
    return;
  }
  if (Value* next = step_into(current, *key, nullptr)) descend(*next, *key);
}

}  // namespace

// Mappings and extended lists are changed inside the target's own containers and keep the target's
// mark for their key. A value that is replaced or added takes the source's mark.
Map& recursive_update(Map& target, const Map& source, bool list_extend) {
  for (const Map::Entry& incoming : source) {
    Value* own = target.find(incoming.key);
    if (own && own->is_map() && incoming.value.is_map()) {
      recursive_update(own->as_map(), incoming.value.as_map(), list_extend);
    } else if (own && list_extend && own->is_list() && incoming.value.is_list()) {
      // Copied first: the source list may be the target list itself.
      Value items = incoming.value.deep_copy();
      List& extended = own->as_list();
      for (Value& item : items.as_list()) extended.push_back(std::move(item));
    } else {
      target.set(incoming.key, incoming.value.deep_copy(), incoming.mark);
    }
  }
  return target;
}

Value recursive_setdefault(Value target, const Value& defaults) {
  return setdefault_with(std::move(target), defaults, nullptr, nullptr);
}

Value recursive_location_setdefault(Value target, const Value& defaults, Map& target_locations,
                                    const Map& default_locations) {
  return setdefault_with(std::move(target), defaults, &target_locations, &default_locations);
}

// An alias held at two places is split in turn: at the first the use count is 2, so a copy
// replaces it there, and that drops the count to 1, so the second place keeps the original. A deep
// copy shares nothing, so it needs no further descent.
Value take_unshared(Value& value) {
  if (value.is_map()) {
    if (value.map_ptr().use_count() > 1) return value.deep_copy();
    for (Map::Entry& entry : value.as_map()) entry.value = take_unshared(entry.value);
  } else if (value.is_list()) {
    if (value.list_ptr().use_count() > 1) return value.deep_copy();
    for (Value& item : value.as_list()) item = take_unshared(item);
  }
  // `value` is a reference, so a plain return would copy it and leave its container shared between
  // the old place and the new one.
  return std::move(value);
}

Value location_deepcopy(const Value& locations) { return locations.deep_copy(); }

// A mapping always gets a nested map, even an empty one, and its own mark is not recorded; only
// other entries get leaves.
Map build_location_map(const Map& content) {
  Map locations;
  for (const Map::Entry& entry : content) {
    if (entry.value.is_map()) {
      locations.set(entry.key, build_location_map(entry.value.as_map()));
    } else if (entry.mark.known()) {
      locations.set(entry.key, entry.mark.str());
    }
  }
  return locations;
}

KeyPath::KeyPath(std::string_view dotted) {
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    // At the last key `dot` is npos, and substr cuts the overlong length to what is left. Empty
    // pieces are kept, so "" gives one empty key and not an empty path.
    keys_.emplace_back(dotted.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

std::string KeyPath::str() const { return fmt::format("{}", fmt::join(keys_, ".")); }

Value chainget(const Value& root, const KeyPath& path) { return walk(&root, path, 0); }

// The first key is looked up here because a Map is not a Value to step into; walk then goes on
// from key 1, so its messages still count the first one.
Value chainget(const Map& root, const KeyPath& path) {
  if (path.keys().empty()) return Value(root);
  const Value* first = root.find(path.keys().front());
  if (!first) {
    throw MissingKeyError(fmt::format("'{}': no key '{}'", path.str(), path.keys().front()));
  }
  return walk(first, path, 1);
}

// Paths are applied one after the other, so when a later one throws, the renames made for earlier
// ones remain.
void yaml_apply_map_to_paths(Value& content, const std::vector<KeyPattern>& paths,
                             const Map& renames) {
  if (renames.empty()) return;
  for (const KeyPattern& pattern : paths) {
    std::string where;
    apply_at(content, pattern, 0, renames, where);
  }
}

// map_ is never null after construction, which the other members rely on when they dereference it.
AttrDict::AttrDict(MapPtr map) : map_(map ? std::move(map) : new_map()) {}

// Copying the Map copies its entries, but nested lists and maps stay shared with `entries`.
AttrDict AttrDict::copy_of(const Map& entries) { return AttrDict(std::make_shared<Map>(entries)); }

Value& AttrDict::attr(std::string_view name) const {
  Value* found = map_->find(name);
  if (!found)
    throw MissingAttributeError(fmt::format("'AttrDict' object has no attribute '{}'", name));
  return *found;
}

}  // namespace varnit
