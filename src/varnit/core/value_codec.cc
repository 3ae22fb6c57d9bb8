/*
 * Turns a Value into tagged bytes and back. encode_into walks the value depth first, appending a
 * one-byte tag and then the payload to a shared output string; Reader repeats that walk over the
 * bytes with a cursor that only moves forward. The two switches must therefore agree on each tag
 * and payload. Both sides count the enclosing containers against the same bound, and class and
 * module handles are rebuilt by looking up their names.
 */
#include "varnit/core/value_codec.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "varnit/core/registry.h"

namespace varnit {

namespace {

// A bool is folded into its tag and has no payload. A new tag needs a branch both in encode_into
// and in Reader::value.
enum Tag : char {
  kNone = 'N',
  kTrue = 'T',
  kFalse = 'F',
  kInt = 'I',
  kDouble = 'D',
  kText = 'S',
  kList = 'L',
  kMap = 'M',
  kClass = 'C',
  kModule = 'U',
};

// Writes the least significant byte first whatever the host's byte order, so 258 becomes 02 01
// followed by six zero bytes.
void put_u64(std::string& out, uint64_t n) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out.append(bytes, 8);
}

// The length goes first, so a text may hold NUL or tag letters without ending early; "key" takes 8
// + 3 bytes.
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

// `depth` counts the lists and maps around `value`; one more is too deep when they are as many as
// the bound.
void check_depth_for_container(size_t depth) {
  if (depth >= kMaxNestingDepth) {
    throw InvalidValueError(fmt::format("value nested deeper than {} levels", kMaxNestingDepth));
  }
}

void encode_into(std::string& out, const Value& value, size_t depth) {
  switch (value.kind()) {
    case Value::Kind::kNone:
      out.push_back(kNone);
      return;
    case Value::Kind::kBool:
      out.push_back(value.as_bool() ? kTrue : kFalse);
      return;
    case Value::Kind::kInt:
      out.push_back(kInt);
      // A negative number travels as its two's complement pattern, which Reader casts back: -7 is
      // written as 2^64 - 7.
      put_u64(out, static_cast<uint64_t>(value.as_int()));
      return;
    case Value::Kind::kDouble: {
      out.push_back(kDouble);
      double d = value.as_double();
      uint64_t bits;
      // Copying the bits rather than printing the number keeps details such as the sign of -0.0.
      std::memcpy(&bits, &d, sizeof bits);
      put_u64(out, bits);
      return;
    }
    case Value::Kind::kText:
      out.push_back(kText);
      put_text(out, value.as_text());
      return;
    case Value::Kind::kList:
      // Checked before descending, so a shared list that contains itself ends in an exception
      // instead of endless recursion.
      check_depth_for_container(depth);
      out.push_back(kList);
      put_u64(out, value.as_list().size());
      for (const Value& item : value.as_list()) encode_into(out, item, depth + 1);
      return;
    case Value::Kind::kMap:
      check_depth_for_container(depth);
      out.push_back(kMap);
      put_u64(out, value.as_map().size());
      for (const Map::Entry& entry : value.as_map()) {
        put_text(out, entry.key);
        encode_into(out, entry.value, depth + 1);
      }
      return;
    case Value::Kind::kClass:
      out.push_back(kClass);
      put_text(out, value.as_class()->dotted_name());
      return;
    case Value::Kind::kModule:
      out.push_back(kModule);
      put_text(out, value.as_module()->name());
      return;
    case Value::Kind::kObject:
      throw WrongTypeError(fmt::format("an object of type '{}' cannot be sent to another process",
                                       value.type_name()));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  Value value(size_t depth) {
    char tag = byte();
    // Refuses a container at the same depth as check_depth_for_container, so whatever nesting can
    // be encoded can also be decoded, and the input cannot drive the recursion deeper.
    if ((tag == kList || tag == kMap) && depth >= kMaxNestingDepth) malformed("nested too deeply");
    switch (tag) {
      case kNone:
        return Value();
      case kTrue:
        return Value(true);
      case kFalse:
        return Value(false);
      case kInt:
        return Value(static_cast<long long>(u64()));
      case kDouble: {
        uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value(d);
      }
      case kText:
        return Value(text());
      case kList: {
        uint64_t count = length();
        auto list = new_list();
        // length() has already held the count to the bytes that remain, so a short record cannot
        // ask for a huge reservation.
        list->reserve(count);
        for (uint64_t i = 0; i < count; ++i) list->push_back(value(depth + 1));
        return Value(list);
      }
      case kMap: {
        uint64_t count = length();
        auto map = new_map();
        for (uint64_t i = 0; i < count; ++i) {
          // Read in a statement of its own because the order in which call arguments are evaluated
          // is unspecified, and the key's bytes come before the value's. A repeated key overwrites
          // the earlier value and keeps its place.
          std::string key = text();
          map->set(std::move(key), value(depth + 1));
        }
        return Value(map);
      }
      case kClass: {
        Value found = import_from_name(text());
        if (!found.is_class()) malformed("a class name that names no class");
        return found;
      }
      case kModule:
        return Value(ModuleRef(import_module(text())));
      default:
        malformed("unknown tag");
    }
  }

  void expect_end() const {
    if (pos_ != bytes_.size()) malformed("extra bytes after the value");
  }

 private:
  [[noreturn]] void malformed(const char* why) const {
    throw InvalidValueError(fmt::format("malformed value record at byte {}: {}", pos_, why));
  }
  void need(uint64_t n) const {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // n.
    if (n > bytes_.size() - pos_) malformed("truncated");
  }
  char byte() {
    need(1);
    return bytes_[pos_++];
  }
  // Inverse of put_u64. Each byte passes through unsigned char, since a negative char would be
  // sign-extended over the higher bytes.
  uint64_t u64() {
    need(8);
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
      n |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return n;
  }
  // A count of entries: each needs at least one byte, so a count past the rest is malformed.
  uint64_t length() {
    uint64_t n = u64();
    need(n);
    return n;
  }
  std::string text() {
    uint64_t n = length();
    std::string s(bytes_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::string encode_value(const Value& value) {
  std::string out;
  encode_into(out, value, 0);
  return out;
}

// Reader stops after one complete value, so leftover bytes are noticed only by the closing
// expect_end().
Value decode_value(std::string_view bytes) {
  Reader reader(bytes);
  Value value = reader.value(0);
  reader.expect_end();
  return value;
}

}  // namespace varnit
