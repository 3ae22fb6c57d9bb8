// Helpers for the nested mappings that clean files and test beds are made of: recursive merges,
// look-ups along a key path, key renames at given paths, and the location maps kept beside them.
//
// Location map: a nested `Map` keyed like the content it describes. An entry whose content value
// is a mapping has a nested location map under the same key; any other entry has a leaf, the text
// "file:line:column" of where that entry was read (`Mark::str()`). Entries read from nowhere known
// have no leaf. `build_location_map` makes one from the marks the YAML reader records.
//
// Merges never leave the target sharing lists or maps with the source: what they insert is a deep
// copy, so a later change to the merged content cannot reach the source, nor the other way round.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/value.h"

namespace varnit {

/// Lays `source` over `target` in place: where both hold a mapping under a key those are merged
/// the same way; otherwise the source's value replaces the target's (a list too, unless
/// `list_extend`, which appends the source list's items to the target list). Keys of the target
/// that the source lacks stay. Returns `target`.
Map& recursive_update(Map& target, const Map& source, bool list_extend = false);

/// Fills, at any depth, the keys that `target` lacks from `defaults`; the target's own values win.
/// A target that is nothing becomes a copy of `defaults`; any other non-mapping target stays as
/// it is. Returns the result (the target itself when it is a mapping).
Value recursive_setdefault(Value target, const Value& defaults);

/// The same merge and result as `recursive_setdefault`; also copies into `target_locations`, in
/// place, the entries of `default_locations` for every key it fills in, at the same path.
Value recursive_location_setdefault(Value target, const Value& defaults, Map& target_locations,
                                    const Map& default_locations);

/// `value` for a new place where it shares nothing: kept as it is where nothing else holds it, a
/// deep copy where something does (another holder, or a YAML alias within the document); what it
/// holds is treated the same way. `value` itself is left moved from.
Value take_unshared(Value& value);

/// An independent deep copy of a location map (or of one of its entries).
Value location_deepcopy(const Value& locations);

/// The location map of `content`, from the marks recorded in its entries (see the file comment).
Map build_location_map(const Map& content);

/// A path of keys from the top of a nested value: a list of keys, or dotted text ("a.b.c") that
/// is split at every ".". Where the value reached is a list, a key is a position in it ("0").
class KeyPath {
 public:
  KeyPath(std::initializer_list<std::string> keys) : keys_(keys) {}
  KeyPath(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  KeyPath(const char* dotted) : KeyPath(std::string_view(dotted)) {}
  KeyPath(const std::string& dotted) : KeyPath(std::string_view(dotted)) {}
  KeyPath(std::string_view dotted);

  const std::vector<std::string>& keys() const { return keys_; }
  /// The keys joined with ".", as messages show the path.
  std::string str() const;

 private:
  std::vector<std::string> keys_;
};

/// The value reached from `root` by looking the keys up one after the other (lists and maps are
/// shared with `root`). MissingKeyError naming the path when a key is absent, a list position is
/// out of range or not a number, or the path runs into a value that is neither map nor list.
/// An empty path gives `root`.
Value chainget(const Value& root, const KeyPath& path);
/// The same, starting at a map (an empty path gives a shallow copy of it).
Value chainget(const Map& root, const KeyPath& path);

/// One key path for `yaml_apply_map_to_paths`; `std::nullopt` stands for every key or item at its
/// level.
using KeyPattern = std::vector<std::optional<std::string>>;

/// For each path, in order, renames by `renames` (old text -> new text) the names found at its
/// end, in place: the keys of a mapping (each keeps its position, value and mark), the text items
/// of a list, or a text value itself. Names `renames` lacks stay; parts of a path that `content`
/// lacks are passed over. InvalidValueError naming both keys when two keys of one mapping would end
/// under the same name (the mapping is then left unchanged); WrongTypeError when a new name is not
/// text.
void yaml_apply_map_to_paths(Value& content, const std::vector<KeyPattern>& paths,
                             const Map& renames);

/// A mapping whose entries can be read as attributes. It shares the map it wraps.
class AttrDict {
 public:
  /// Wraps `map` (a new empty map when null).
  explicit AttrDict(MapPtr map = nullptr);
  /// A new AttrDict holding the same keys and values as `entries` (nested values shared).
  static AttrDict copy_of(const Map& entries);

  /// The entry `name`; MissingAttributeError when there is none.
  Value& attr(std::string_view name) const;
  bool has_attr(std::string_view name) const { return map_->contains(name); }
  /// Sets the entry `name`.
  void set_attr(std::string name, Value value) const {
    map_->set(std::move(name), std::move(value));
  }

  Map& map() const { return *map_; }
  const MapPtr& map_ptr() const { return map_; }
  /// The wrapped map as a Value (shared).
  Value value() const { return Value(map_); }

 private:
  MapPtr map_;
};

}  // namespace varnit
