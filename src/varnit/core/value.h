// The dynamic value every layer passes around: clean files, test beds, options, records.
//
// A `Value` is nothing, a bool, an int64, a double, a text, a `List`, a `Map`, or a handle (a
// registered class, a registered module, or an opaque object). Lists and maps are shared: copying a
// `Value` shares the same list or map (as the mappings of a dynamic language are shared), and
// `deep_copy()` makes an independent copy. `Map` keeps insertion order, and references to its
// entries stay valid while other keys are added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varnit/core/error.h"

namespace varnit {

class Value;
class Map;
class Object;
using List = std::vector<Value>;
using ListPtr = std::shared_ptr<List>;
using MapPtr = std::shared_ptr<Map>;

/// Where a value was read: file (shared among all marks of one document), 1-based line and column.
struct Mark {
  std::shared_ptr<const std::string> file;
  int line = 0;
  int column = 0;
  bool known() const { return line > 0; }
  /// "file:line:column", or "" when unknown.
  std::string str() const;
};

/// A class registered under a dotted module name. The registry supplies the concrete type.
class ClassInfo {
 public:
  virtual ~ClassInfo() = default;
  virtual const std::string& name() const = 0;         ///< "DeviceClean"
  virtual const std::string& module_name() const = 0;  ///< "oskera.clean"
  std::string dotted_name() const { return module_name() + "." + name(); }
  /// The documentation text the class itself declares ("" for none; bases are not consulted).
  virtual const std::string& doc() const;
  /// Whether this class is `base` or derives from it through its registered bases.
  virtual bool is_subclass_of(const ClassInfo& base) const { return this == &base; }
  /// Makes an object from keyword arguments; NotImplementedError for a class that makes none,
  /// otherwise whatever the class's factory throws.
  virtual std::shared_ptr<Object> make(const Map& kwargs) const;
};

/// A registered module. The registry supplies the concrete type.
class ModuleInfo {
 public:
  virtual ~ModuleInfo() = default;
  virtual const std::string& name() const = 0;  ///< "oskera.clean"
  /// The class `name` of this module; MissingAttributeError when it has none.
  virtual std::shared_ptr<const ClassInfo> get_class(std::string_view name) const;
};

/// An object kept inside data (a test bed, a reporter, ...).
class Object {
 public:
  virtual ~Object() = default;
  /// The type name shown in messages.
  virtual std::string type_name() const = 0;
};

using ClassRef = std::shared_ptr<const ClassInfo>;
using ModuleRef = std::shared_ptr<const ModuleInfo>;
using ObjectRef = std::shared_ptr<Object>;

class Value {
 public:
  enum class Kind { kNone, kBool, kInt, kDouble, kText, kList, kMap, kClass, kModule, kObject };

  Value() = default;
  // A copy is assigned, not copy-constructed: when copying a text throws (std::bad_alloc), the
  // copy constructor of libstdc++ 12's variant destroys the alternative it never made and the
  // process crashes; assignment makes the new alternative aside first.
  Value(const Value& other) { v_ = other.v_; }
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other) = default;
  Value& operator=(Value&& other) noexcept = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(ListPtr l);
  Value(MapPtr m);
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m);
  Value(ClassRef c);
  Value(ModuleRef m);
  Value(ObjectRef o);

  /// A new list holding `items`.
  static Value list(std::initializer_list<Value> items = {});
  /// A new map holding `items` in order.
  static Value map(std::initializer_list<std::pair<std::string, Value>> items = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::kNone; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_text() const { return kind() == Kind::kText; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_class() const { return kind() == Kind::kClass; }
  bool is_module() const { return kind() == Kind::kModule; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Typed access; each throws WrongTypeError naming the expected and the actual type.
  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;  ///< an int is widened
  const std::string& as_text() const;
  /// The shared list or map: changes are seen by every Value sharing it.
  List& as_list() const;
  Map& as_map() const;
  const ListPtr& list_ptr() const;
  const MapPtr& map_ptr() const;
  const ClassRef& as_class() const;
  const ModuleRef& as_module() const;
  const ObjectRef& as_object() const;

  // Mapping access. Throw WrongTypeError on a non-map, MissingKeyError on a missing key.
  Value& operator[](std::string_view key) const;
  bool contains(std::string_view key) const;
  /// The value under `key`, or `fallback` when the key is missing (WrongTypeError on a non-map).
  Value get(std::string_view key, Value fallback = {}) const;

  // List access. Throw WrongTypeError on a non-list, IndexError out of range.
  Value& operator[](size_t index) const;
  Value& operator[](int index) const { return (*this)[static_cast<size_t>(index)]; }

  /// Number of entries of a list, map or text (WrongTypeError otherwise).
  size_t size() const;

  /// An independent copy: lists and maps are copied recursively, handles and scalars are shared.
  Value deep_copy() const;

  /// The type name shown in messages: "NoneType", "bool", "int", "float", "str", "list", "dict",
  /// "type", "module", or the object's own type name.
  std::string type_name() const;

  /// Deep equality; 1 == 1.0, handles compare by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, ListPtr, MapPtr, ClassRef,
               ModuleRef, ObjectRef>
      v_;
};

/// Writes repr(v) (defined with repr); lets test frameworks show values in failure messages.
void PrintTo(const Value& v, std::ostream* os);

/// Truth as the clean files mean it: nothing, false, 0, 0.0, "" and empty lists/maps are false.
bool truthy(const Value& v);

/// An insertion-ordered mapping from text to Value with stable entry references.
class Map {
 public:
  struct Entry {
    std::string key;
    Value value;
    Mark mark;  ///< where the entry was read, when it came from a file
  };

  template <typename It>
  class BasicIterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = decltype(**std::declval<It>());
    using pointer = decltype(&**std::declval<It>());
    BasicIterator() = default;
    explicit BasicIterator(It it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return &**it_; }
    BasicIterator& operator++() {
      ++it_;
      return *this;
    }
    BasicIterator operator++(int) {
      auto t = *this;
      ++it_;
      return t;
    }
    BasicIterator& operator--() {
      --it_;
      return *this;
    }
    BasicIterator operator--(int) {
      auto t = *this;
      --it_;
      return t;
    }
    difference_type operator-(const BasicIterator& o) const { return it_ - o.it_; }
    bool operator==(const BasicIterator& o) const { return it_ == o.it_; }

   private:
    It it_{};
  };
  /// The entries in insertion order; each lives in a slot of the map that never moves.
  using Entries = std::vector<Entry*>;
  using iterator = BasicIterator<Entries::iterator>;
  using const_iterator = BasicIterator<Entries::const_iterator>;

  Map() = default;
  Map(std::initializer_list<std::pair<std::string, Value>> items);
  Map(const Map& other);  ///< shallow: entries copied, nested lists/maps shared
  Map& operator=(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(Map&& other) noexcept;
  ~Map();

  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  bool contains(std::string_view key) const { return find_entry(key) != nullptr; }

  /// The entry for `key`, or null.
  Entry* find_entry(std::string_view key);
  const Entry* find_entry(std::string_view key) const;
  /// The value for `key`, or null.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  /// The value for `key`; MissingKeyError when missing.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  /// The value for `key`, or `fallback`.
  Value get(std::string_view key, Value fallback = {}) const;

  /// Sets `key` to `value`: a new key goes last, an existing key keeps its place (and its mark
  /// unless `mark` is known).
  Value& set(std::string key, Value value, Mark mark = {});
  /// The value for `key`, inserting `value` last when missing.
  Value& setdefault(std::string key, Value value = {});
  /// Removes `key`; whether it was there.
  bool erase(std::string_view key);
  /// Removes `key` and returns its value; MissingKeyError when missing.
  Value pop(std::string_view key);
  /// Removes `key` and returns its value, or `fallback` when missing.
  Value pop(std::string_view key, Value fallback);
  /// Renames `from` to `to` in place (same position, value and mark). MissingKeyError when `from`
  /// is missing; InvalidValueError naming both when `to` exists already.
  void rename(std::string_view from, std::string to);
  /// Inserts `key` at `position` (0 = first); InvalidValueError when it exists.
  Value& insert_at(size_t position, std::string key, Value value, Mark mark = {});
  void clear();
  /// Makes room for `count` entries in all, so that adding keys up to that many allocates little.
  void reserve(size_t count);

  std::vector<std::string> keys() const;
  iterator begin() { return iterator(order_.begin()); }
  iterator end() { return iterator(order_.end()); }
  const_iterator begin() const { return const_iterator(order_.begin()); }
  const_iterator end() const { return const_iterator(order_.end()); }
  /// The entry at `position` in insertion order.
  Entry& entry_at(size_t position) { return *order_.at(position); }
  const Entry& entry_at(size_t position) const { return *order_.at(position); }

  /// An independent copy, recursively.
  Map deep_copy() const;

  friend bool operator==(const Map& a, const Map& b);

 private:
  struct Block;  // a run of entry slots, allocated at once
  struct IndexSlot {
    size_t hash = 0;
    Entry* entry = nullptr;  // null: a free slot
  };

  void* take_slot();
  void give_back(void* slot) noexcept;
  void add_block(size_t capacity);
  Entry& add_entry(size_t position, std::string key, Value value, Mark mark);
  void drop_entry(Entry* entry) noexcept;
  void release() noexcept;
  void index_entry(Entry* entry);
  void index_insert(Entry* entry, size_t hash) noexcept;
  void index_erase(const Entry* entry) noexcept;
  void rebuild_index(size_t for_count = 0);  // sized for at least `for_count` keys

  Entries order_;
  // Entries live in blocks that are freed only with the map, so references to them stay valid
  // while keys are added; the slots of removed entries are reused.
  Block* blocks_ = nullptr;     // newest first
  void* free_slots_ = nullptr;  // chained through the slots' own storage
  // Open addressing with linear probing, built once the map grows past a few keys; small maps are
  // searched linearly.
  std::vector<IndexSlot> index_;
};

/// A new shared empty map / list.
inline MapPtr new_map() { return std::make_shared<Map>(); }
inline ListPtr new_list() { return std::make_shared<List>(); }

}  // namespace varnit
