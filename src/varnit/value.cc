/*
 * Implements a dynamically typed value and the ordered, string-keyed map it can hold. A value
 * keeps one alternative in the variant v_, and its typed accessors check the kind first and throw
 * WrongTypeError on a mismatch. Lists and maps sit behind shared pointers, so copying a value
 * shares them and deep_copy separates them. A map owns its entries in a vector; past
 * kIndexThreshold entries, a hash index over the same entries answers lookups. Code that adds,
 * removes or renames an entry must keep both in step.
 */
#include "varnit/value.h"

#include <fmt/format.h>

#include <algorithm>

namespace varnit {

namespace {
// Maps up to this size are searched linearly; most clean-file mappings are small.
constexpr size_t kIndexThreshold = 8;

[[noreturn]] void wrong_type(const Value& v, const char* expected) {
  throw WrongTypeError(fmt::format("expected {}, got {}", expected, v.type_name()));
}
}  // namespace

const std::string& ClassInfo::doc() const {
  static const std::string kNoDoc;
  return kNoDoc;
}

std::shared_ptr<Object> ClassInfo::make(const Map&) const {
  throw NotImplementedError(fmt::format("class '{}' cannot make objects", dotted_name()));
}

std::shared_ptr<const ClassInfo> ModuleInfo::get_class(std::string_view class_name) const {
  throw MissingAttributeError(fmt::format("module '{}' has no class '{}'", name(), class_name));
}

std::string Mark::str() const {
  if (!known()) return "";
  return fmt::format("{}:{}:{}", file ? *file : std::string("<string>"), line, column);
}

// A null pointer becomes None, here and in the map, class, module and object constructors, so code
// that sees one of those kinds can dereference without a null check. The test reads v_ because l
// has been moved from.
Value::Value(ListPtr l) : v_(std::move(l)) {
  if (!std::get<ListPtr>(v_)) v_ = std::monostate{};
}
Value::Value(MapPtr m) : v_(std::move(m)) {
  if (!std::get<MapPtr>(v_)) v_ = std::monostate{};
}
Value::Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
Value::Value(ClassRef c) : v_(std::move(c)) {
  if (!std::get<ClassRef>(v_)) v_ = std::monostate{};
}
Value::Value(ModuleRef m) : v_(std::move(m)) {
  if (!std::get<ModuleRef>(v_)) v_ = std::monostate{};
}
Value::Value(ObjectRef o) : v_(std::move(o)) {
  if (!std::get<ObjectRef>(v_)) v_ = std::monostate{};
}

Value Value::list(std::initializer_list<Value> items) { return Value(List(items)); }

Value Value::map(std::initializer_list<std::pair<std::string, Value>> items) {
  return Value(std::make_shared<Map>(items));
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_type(*this, "bool");
  return std::get<bool>(v_);
}
int64_t Value::as_int() const {
  if (!is_int()) wrong_type(*this, "int");
  return std::get<int64_t>(v_);
}
// An int widens to double, so one accessor serves both number kinds; a bool is refused.
double Value::as_double() const {
  if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
  if (!is_double()) wrong_type(*this, "float");
  return std::get<double>(v_);
}
const std::string& Value::as_text() const {
  if (!is_text()) wrong_type(*this, "str");
  return std::get<std::string>(v_);
}
// Constness stops at the value: a const Value still hands out a mutable list, and a change shows
// in every value sharing it. The same goes for as_map.
List& Value::as_list() const { return *list_ptr(); }
Map& Value::as_map() const { return *map_ptr(); }
const ListPtr& Value::list_ptr() const {
  if (!is_list()) wrong_type(*this, "list");
  return std::get<ListPtr>(v_);
}
const MapPtr& Value::map_ptr() const {
  if (!is_map()) wrong_type(*this, "dict");
  return std::get<MapPtr>(v_);
}
const ClassRef& Value::as_class() const {
  if (!is_class()) wrong_type(*this, "type");
  return std::get<ClassRef>(v_);
}
const ModuleRef& Value::as_module() const {
  if (!is_module()) wrong_type(*this, "module");
  return std::get<ModuleRef>(v_);
}
const ObjectRef& Value::as_object() const {
  if (!is_object()) wrong_type(*this, "object");
  return std::get<ObjectRef>(v_);
}

// Never inserts: a missing key throws MissingKeyError from Map::at, so assigning through the
// result can only change an existing key.
Value& Value::operator[](std::string_view key) const {
  if (!is_map()) {
    throw WrongTypeError(fmt::format("'{}' object is not subscriptable by key '{}'", type_name(), key));
  }
  return as_map().at(key);
}

bool Value::contains(std::string_view key) const { return map_ptr()->contains(key); }

Value Value::get(std::string_view key, Value fallback) const {
  return map_ptr()->get(key, std::move(fallback));
}

Value& Value::operator[](size_t index) const {
  List& l = as_list();
  if (index >= l.size()) {
    throw IndexError(fmt::format("list index {} out of range (size {})", index, l.size()));
  }
  return l[index];
}

size_t Value::size() const {
  switch (kind()) {
    case Kind::kList: return as_list().size();
    case Kind::kMap: return as_map().size();
    // Counts bytes, not characters: a two-byte UTF-8 letter counts as 2.
    case Kind::kText: return as_text().size();
    default: throw WrongTypeError(fmt::format("object of type '{}' has no len()", type_name()));
  }
}

// Recurses through lists and maps, so no nested container stays shared. Classes, modules and
// objects reach the last line, where the copy refers to the same one.
Value Value::deep_copy() const {
  if (is_list()) {
    List copy;
    copy.reserve(as_list().size());
    for (const Value& item : as_list()) copy.push_back(item.deep_copy());
    return Value(std::move(copy));
  }
  if (is_map()) return Value(as_map().deep_copy());
  return *this;
}

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::kNone: return "NoneType";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kDouble: return "float";
    case Kind::kText: return "str";
    case Kind::kList: return "list";
    case Kind::kMap: return "dict";
    case Kind::kClass: return "type";
    case Kind::kModule: return "module";
    case Kind::kObject: return std::get<ObjectRef>(v_)->type_name();
  }
  return "?";
}

bool operator==(const Value& a, const Value& b) {
  // A mixed int and double compare as doubles, so 1 equals 1.0. Two ints skip this and compare
  // exactly below, since above 2^53 distinct ints can round to the same double.
  if (a.is_number() && b.is_number() && !(a.is_int() && b.is_int())) {
    return a.as_double() == b.as_double();
  }
  // bool and int are distinct kinds here, unlike in some dynamic languages: True != 1.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNone: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kInt: return a.as_int() == b.as_int();
    case Value::Kind::kDouble: return a.as_double() == b.as_double();
    case Value::Kind::kText: return a.as_text() == b.as_text();
    case Value::Kind::kList:
      // Values sharing one list are equal without a walk through the items, even when an item is a
      // NaN. Maps take the same short cut.
      return a.list_ptr() == b.list_ptr() || a.as_list() == b.as_list();
    case Value::Kind::kMap: return a.map_ptr() == b.map_ptr() || a.as_map() == b.as_map();
    case Value::Kind::kClass: return a.as_class() == b.as_class();
    case Value::Kind::kModule: return a.as_module() == b.as_module();
    case Value::Kind::kObject: return a.as_object() == b.as_object();
  }
  return false;
}

// A NaN is true because it differs from 0.0. Classes, modules and objects reach the default and
// are true whatever they hold.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNone: return false;
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInt: return v.as_int() != 0;
    case Value::Kind::kDouble: return v.as_double() != 0.0;
    case Value::Kind::kText: return !v.as_text().empty();
    case Value::Kind::kList: return !v.as_list().empty();
    case Value::Kind::kMap: return !v.as_map().empty();
    default: return true;
  }
}

// ---- Map ----

Map::Map(std::initializer_list<std::pair<std::string, Value>> items) {
  // Going through set lets a repeated key keep its first place and take its last value: a=1, b=2,
  // a=3 gives a=3, b=2.
  for (const auto& [k, v] : items) set(k, v);
}

// Allocates new entries but copies their values shallowly, so nested lists and maps stay shared
// with other. The index is rebuilt, not copied, because its views and pointers refer to other's
// entries.
Map::Map(const Map& other) {
  entries_.reserve(other.entries_.size());
  for (const auto& e : other.entries_) entries_.push_back(std::make_unique<Entry>(*e));
  if (other.index_) rebuild_index();
}

Map& Map::operator=(const Map& other) {
  if (this != &other) {
    // Copying into a local first leaves this map untouched if an allocation throws.
    Map copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Call this once the entry is in entries_: the size check counts it and a rebuild picks it up
// there. The ninth entry builds the index; later ones are added singly.
void Map::index_entry(Entry* e) {
  if (index_) {
    index_->emplace(e->key, e);
  } else if (entries_.size() > kIndexThreshold) {
    rebuild_index();
  }
}

// The index keys are views into each Entry's own key. Entries are allocated one by one, so when
// the vector grows only its pointers move, and the views and Entry addresses stay valid.
void Map::rebuild_index() {
  index_ = std::make_unique<std::unordered_map<std::string_view, Entry*>>();
  index_->reserve(entries_.size() * 2);
  for (const auto& e : entries_) index_->emplace(e->key, e.get());
}

Map::Entry* Map::find_entry(std::string_view key) {
  return const_cast<Entry*>(static_cast<const Map*>(this)->find_entry(key));
}

const Map::Entry* Map::find_entry(std::string_view key) const {
  // An existing index alone decides, even after erasures bring the map back under the threshold,
  // so an entry left out of it could not be found by key.
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? nullptr : it->second;
  }
  for (const auto& e : entries_) {
    if (e->key == key) return e.get();
  }
  return nullptr;
}

Value* Map::find(std::string_view key) {
  Entry* e = find_entry(key);
  return e ? &e->value : nullptr;
}
const Value* Map::find(std::string_view key) const {
  const Entry* e = find_entry(key);
  return e ? &e->value : nullptr;
}

Value& Map::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw MissingKeyError(fmt::format("'{}'", key));
}
const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw MissingKeyError(fmt::format("'{}'", key));
}

Value Map::get(std::string_view key, Value fallback) const {
  const Value* v = find(key);
  return v ? *v : fallback;
}

// An existing key keeps its place, and its old mark unless the new one is known. The returned
// reference survives later additions, because the entry itself does not move, and ends when the
// entry is erased.
Value& Map::set(std::string key, Value value, Mark mark) {
  if (Entry* e = find_entry(key)) {
    e->value = std::move(value);
    if (mark.known()) e->mark = std::move(mark);
    return e->value;
  }
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(key), std::move(value), std::move(mark)}));
  index_entry(entries_.back().get());
  return entries_.back()->value;
}

Value& Map::setdefault(std::string key, Value value) {
  if (Value* v = find(key)) return *v;
  return set(std::move(key), std::move(value));
}

bool Map::erase(std::string_view key) {
  // Linear even with an index, because erasing from the vector needs a position, which the index
  // does not hold.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const std::unique_ptr<Entry>& e) { return e->key == key; });
  if (it == entries_.end()) return false;
  // Must come before the entry is destroyed: the index key is a view into it.
  if (index_) index_->erase((*it)->key);
  entries_.erase(it);
  return true;
}

Value Map::pop(std::string_view key) {
  Value* v = find(key);
  if (!v) throw MissingKeyError(fmt::format("'{}'", key));
  // Taken out first, since erase destroys the entry v points into.
  Value out = std::move(*v);
  erase(key);
  return out;
}

Value Map::pop(std::string_view key, Value fallback) {
  Value* v = find(key);
  if (!v) return fallback;
  Value out = std::move(*v);
  erase(key);
  return out;
}

void Map::rename(std::string_view from, std::string to) {
  Entry* e = find_entry(from);
  if (!e) throw MissingKeyError(fmt::format("'{}'", from));
  // Comes after the lookup, so renaming a missing key to itself still throws, and before the next
  // check, which would find the key itself and refuse.
  if (from == to) return;
  if (contains(to)) {
    throw InvalidValueError(
        fmt::format("cannot rename '{}' to '{}': '{}' exists already", from, to, to));
  }
  // The old key must leave the index while its characters are intact, because the index reads them
  // through its view.
  if (index_) index_->erase(e->key);
  e->key = std::move(to);
  if (index_) index_->emplace(e->key, e);
}

Value& Map::insert_at(size_t position, std::string key, Value value, Mark mark) {
  if (contains(key)) throw InvalidValueError(fmt::format("key '{}' exists already", key));
  // A position past the end appends: 10 in a map of 2 becomes 2.
  position = std::min(position, entries_.size());
  auto it = entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position),
                            std::make_unique<Entry>(Entry{std::move(key), std::move(value), std::move(mark)}));
  index_entry(it->get());
  return (*it)->value;
}

void Map::clear() {
  entries_.clear();
  // Erasing never drops the index, but clearing does, so a refilled map is searched linearly until
  // its ninth entry.
  index_.reset();
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e->key);
  return out;
}

Map Map::deep_copy() const {
  Map copy;
  copy.entries_.reserve(entries_.size());
  for (const auto& e : entries_) {
    // Skips set, since the source keys are already distinct, and leaves the index to one build at
    // the end.
    copy.entries_.push_back(std::make_unique<Entry>(Entry{e->key, e->value.deep_copy(), e->mark}));
  }
  if (entries_.size() > kIndexThreshold) copy.rebuild_index();
  return copy;
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  // Mapping equality ignores order, as the clean files' mappings do.
  for (const auto& e : a) {
    // With equal sizes and unique keys, checking one way is enough: if b has each key of a, it has
    // no others. Marks play no part.
    const Value* other = b.find(e.key);
    if (!other || !(e.value == *other)) return false;
  }
  return true;
}

}  // namespace varnit
