#include "varnit/core/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <new>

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
double Value::as_double() const {
  if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
  if (!is_double()) wrong_type(*this, "float");
  return std::get<double>(v_);
}
const std::string& Value::as_text() const {
  if (!is_text()) wrong_type(*this, "str");
  return std::get<std::string>(v_);
}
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

Value& Value::operator[](std::string_view key) const {
  if (!is_map()) {
    throw WrongTypeError(
        fmt::format("'{}' object is not subscriptable by key '{}'", type_name(), key));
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
    case Kind::kList:
      return as_list().size();
    case Kind::kMap:
      return as_map().size();
    case Kind::kText:
      return as_text().size();
    default:
      throw WrongTypeError(fmt::format("object of type '{}' has no len()", type_name()));
  }
}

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
    case Kind::kNone:
      return "NoneType";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "float";
    case Kind::kText:
      return "str";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "dict";
    case Kind::kClass:
      return "type";
    case Kind::kModule:
      return "module";
    case Kind::kObject:
      return std::get<ObjectRef>(v_)->type_name();
  }
  return "?";
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number() && !(a.is_int() && b.is_int())) {
    return a.as_double() == b.as_double();
  }
  // bool and int are distinct kinds here, unlike in some dynamic languages: True != 1.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNone:
      return true;
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kInt:
      return a.as_int() == b.as_int();
    case Value::Kind::kDouble:
      return a.as_double() == b.as_double();
    case Value::Kind::kText:
      return a.as_text() == b.as_text();
    case Value::Kind::kList:
      return a.list_ptr() == b.list_ptr() || a.as_list() == b.as_list();
    case Value::Kind::kMap:
      return a.map_ptr() == b.map_ptr() || a.as_map() == b.as_map();
    case Value::Kind::kClass:
      return a.as_class() == b.as_class();
    case Value::Kind::kModule:
      return a.as_module() == b.as_module();
    case Value::Kind::kObject:
      return a.as_object() == b.as_object();
  }
  return false;
}

bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNone:
      return false;
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int() != 0;
    case Value::Kind::kDouble:
      return v.as_double() != 0.0;
    case Value::Kind::kText:
      return !v.as_text().empty();
    case Value::Kind::kList:
      return !v.as_list().empty();
    case Value::Kind::kMap:
      return !v.as_map().empty();
    default:
      return true;
  }
}

// ---- Map ----

struct Map::Block {
  Block* next;
  size_t capacity;
  size_t used;

  // Slot `i`, past the header.
  void* slot(size_t i) {
    constexpr size_t header =
        (sizeof(Block) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
    return reinterpret_cast<std::byte*>(this) + header + i * sizeof(Entry);
  }
  static size_t bytes(size_t capacity) {
    return (sizeof(Block) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry) +
           capacity * sizeof(Entry);
  }
};

namespace {
// The slots of a map's first block; each further block doubles the last.
constexpr size_t kFirstBlockSlots = 2;

size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

Map::Map(std::initializer_list<std::pair<std::string, Value>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

Map::Map(const Map& other) : Map() {
  if (!other.empty()) add_block(other.size());
  for (const Entry* e : other.order_) order_.push_back(new (take_slot()) Entry(*e));
  if (!other.index_.empty()) rebuild_index();
}

Map& Map::operator=(const Map& other) {
  if (this != &other) {
    Map copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Map::Map(Map&& other) noexcept
    : order_(std::move(other.order_)),
      blocks_(std::exchange(other.blocks_, nullptr)),
      free_slots_(std::exchange(other.free_slots_, nullptr)),
      index_(std::move(other.index_)) {
  other.order_.clear();
  other.index_.clear();
}

Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) {
    release();
    order_ = std::move(other.order_);
    blocks_ = std::exchange(other.blocks_, nullptr);
    free_slots_ = std::exchange(other.free_slots_, nullptr);
    index_ = std::move(other.index_);
    other.order_.clear();
    other.index_.clear();
  }
  return *this;
}

Map::~Map() { release(); }

void Map::release() noexcept {
  for (Entry* e : order_) e->~Entry();
  order_.clear();
  while (blocks_) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
  free_slots_ = nullptr;
  index_.clear();
}

void Map::add_block(size_t capacity) {
  // Every slot of the older blocks is taken or free-listed, so the order grows by at most this.
  order_.reserve(order_.size() + capacity);
  void* raw = ::operator new(Block::bytes(capacity));
  // Slots only the newest block hands out: those the current one has left go to the free list.
  while (blocks_ && blocks_->used < blocks_->capacity) give_back(blocks_->slot(blocks_->used++));
  blocks_ = new (raw) Block{blocks_, capacity, 0};
}

void Map::reserve(size_t count) {
  if (count <= order_.size()) return;
  size_t needed = count - order_.size();
  size_t spare = blocks_ ? blocks_->capacity - blocks_->used : 0;
  if (needed > spare) add_block(needed);
  order_.reserve(count);
  if (count > kIndexThreshold && index_.size() < count * 2) rebuild_index(count);
}

void* Map::take_slot() {
  if (free_slots_) {
    void* slot = free_slots_;
    free_slots_ = *static_cast<void**>(slot);
    return slot;
  }
  if (!blocks_ || blocks_->used == blocks_->capacity) {
    add_block(blocks_ ? blocks_->capacity * 2 : kFirstBlockSlots);
  }
  return blocks_->slot(blocks_->used++);
}

void Map::give_back(void* slot) noexcept {
  *static_cast<void**>(slot) = free_slots_;
  free_slots_ = slot;
}

void Map::drop_entry(Entry* entry) noexcept {
  entry->~Entry();
  give_back(entry);
}

Map::Entry& Map::add_entry(size_t position, std::string key, Value value, Mark mark) {
  void* slot = take_slot();
  auto at = static_cast<std::ptrdiff_t>(position);
  try {
    order_.insert(order_.begin() + at, nullptr);
  } catch (...) {
    give_back(slot);
    throw;
  }
  auto* entry = new (slot) Entry{std::move(key), std::move(value), std::move(mark)};
  order_[position] = entry;
  try {
    index_entry(entry);
  } catch (...) {
    order_.erase(order_.begin() + at);
    drop_entry(entry);
    throw;
  }
  return *entry;
}

void Map::index_entry(Entry* entry) {
  if (index_.empty()) {
    if (order_.size() > kIndexThreshold) rebuild_index();
  } else if (order_.size() * 4 > index_.size() * 3) {
    rebuild_index();
  } else {
    index_insert(entry, hash_key(entry->key));
  }
}

void Map::index_insert(Entry* entry, size_t hash) noexcept {
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  while (index_[i].entry) i = (i + 1) & mask;
  index_[i] = IndexSlot{hash, entry};
}

void Map::index_erase(const Entry* entry) noexcept {
  if (index_.empty()) return;
  size_t mask = index_.size() - 1;
  size_t hole = hash_key(entry->key) & mask;
  while (index_[hole].entry != entry) hole = (hole + 1) & mask;
  // Shift back the slots after the hole that may live there, so that no probe stops short.
  for (size_t next = (hole + 1) & mask; index_[next].entry; next = (next + 1) & mask) {
    size_t home = index_[next].hash & mask;
    bool home_in_between =
        hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (!home_in_between) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = IndexSlot{};
}

void Map::rebuild_index(size_t for_count) {
  size_t size = 16;
  while (size < std::max(for_count, order_.size()) * 2) size *= 2;
  std::vector<IndexSlot> fresh(size);
  index_.swap(fresh);
  for (Entry* e : order_) index_insert(e, hash_key(e->key));
}

Map::Entry* Map::find_entry(std::string_view key) {
  return const_cast<Entry*>(static_cast<const Map*>(this)->find_entry(key));
}

const Map::Entry* Map::find_entry(std::string_view key) const {
  if (!index_.empty()) {
    size_t hash = hash_key(key);
    size_t mask = index_.size() - 1;
    for (size_t i = hash & mask; index_[i].entry; i = (i + 1) & mask) {
      if (index_[i].hash == hash && index_[i].entry->key == key) return index_[i].entry;
    }
    return nullptr;
  }
  for (const Entry* e : order_) {
    if (e->key == key) return e;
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

Value& Map::set(std::string key, Value value, Mark mark) {
  if (Entry* e = find_entry(key)) {
    e->value = std::move(value);
    if (mark.known()) e->mark = std::move(mark);
    return e->value;
  }
  return add_entry(order_.size(), std::move(key), std::move(value), std::move(mark)).value;
}

Value& Map::setdefault(std::string key, Value value) {
  if (Value* v = find(key)) return *v;
  return set(std::move(key), std::move(value));
}

bool Map::erase(std::string_view key) {
  Entry* e = find_entry(key);
  if (!e) return false;
  index_erase(e);
  order_.erase(std::find(order_.begin(), order_.end(), e));
  drop_entry(e);
  return true;
}

Value Map::pop(std::string_view key) {
  Value* v = find(key);
  if (!v) throw MissingKeyError(fmt::format("'{}'", key));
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
  if (from == to) return;
  if (contains(to)) {
    throw InvalidValueError(
        fmt::format("cannot rename '{}' to '{}': '{}' exists already", from, to, to));
  }
  index_erase(e);
  e->key = std::move(to);
  if (!index_.empty()) index_insert(e, hash_key(e->key));
}

Value& Map::insert_at(size_t position, std::string key, Value value, Mark mark) {
  if (contains(key)) throw InvalidValueError(fmt::format("key '{}' exists already", key));
  position = std::min(position, order_.size());
  return add_entry(position, std::move(key), std::move(value), std::move(mark)).value;
}

void Map::clear() {
  release();
  index_.shrink_to_fit();
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const Entry* e : order_) out.push_back(e->key);
  return out;
}

Map Map::deep_copy() const {
  Map copy;
  if (!empty()) copy.add_block(size());
  for (const Entry* e : order_) {
    copy.order_.push_back(new (copy.take_slot()) Entry{e->key, e->value.deep_copy(), e->mark});
  }
  if (size() > kIndexThreshold) copy.rebuild_index();
  return copy;
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  // Mapping equality ignores order, as the clean files' mappings do.
  for (const auto& e : a) {
    const Value* other = b.find(e.key);
    if (!other || !(e.value == *other)) return false;
  }
  return true;
}

}  // namespace varnit
