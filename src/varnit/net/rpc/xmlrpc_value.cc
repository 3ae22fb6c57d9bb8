/*
 * Converts values between varnit's Value and xmlrpc-c's reference-counted xmlrpc_value, in both
 * directions. Each direction is a recursive walk that passes its depth down and refuses lists and
 * maps nested too deep. Library calls report failure through an XmlRpcEnv, which has to be checked
 * before their result is used, and check() turns a fault into InvalidValueError. New references
 * are held in XmlRpcValuePtr, so a half-built tree is released when an exception leaves the walk.
 */
#include "varnit/net/rpc/xmlrpc_value.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "varnit/core/error.h"

namespace varnit {

namespace {

// The creating call is an argument and so has already run when the body starts: `env` holds its
// outcome, and `made` is wrapped only if there was no fault.
XmlRpcValuePtr checked(XmlRpcEnv& env, xmlrpc_value* made, std::string_view what) {
  env.check(what);  // after a fault `made` is no value at all (xmlrpc-c may leave it unset)
  return XmlRpcValuePtr(made);
}

// Uses the plain 32-bit integer where the number fits, since i8 is an extension that not every
// peer knows: 2147483647 goes out as an int, 2147483648 as an i8.
XmlRpcValuePtr integer(XmlRpcEnv& env, int64_t number) {
  if (number >= std::numeric_limits<int32_t>::min() &&
      number <= std::numeric_limits<int32_t>::max()) {
    return checked(env, xmlrpc_int_new(env.get(), static_cast<int>(number)), "integer");
  }
  return checked(env, xmlrpc_i8_new(env.get(), number), "integer");
}

// xmlrpc-c hands out C strings from malloc.
std::string take_c_string(const char* text, size_t length) {
  // Copies by length, not up to a terminator, so zero bytes inside text or binary data survive.
  std::string copy(text, length);
  std::free(const_cast<char*>(text));
  return copy;
}

// `depth` counts the lists and maps around the one about to be made or read.
void check_depth_for_container(size_t depth) {
  // The outermost container has depth 0, so a limit of 3 would admit depths 0, 1 and 2 and refuse
  // 3. Scalars are not checked and may sit in the deepest container.
  if (depth >= kMaxNestingDepth) {
    throw InvalidValueError(
        fmt::format("XML-RPC value nested deeper than {} levels", kMaxNestingDepth));
  }
}

XmlRpcValuePtr to_xmlrpc_at(const Value& value, size_t depth);
Value from_xmlrpc_at(xmlrpc_value* value, size_t depth);

}  // namespace

void init_xmlrpc() noexcept {
  static std::once_flag once;
  // The limits are global to the process in xmlrpc-c; call_once lets threads that arrive together
  // wait until both are set.
  std::call_once(once, [] {
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, kXmlRpcSizeLimit);
    // xmlrpc-c counts a scalar as a level of its own: the deepest list holding one needs one more.
    xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, kMaxNestingDepth + 1);
  });
}

// Gives up one reference only: an element already appended to an array lives on through the
// array's own reference.
void XmlRpcValueRelease::operator()(xmlrpc_value* value) const noexcept { xmlrpc_DECREF(value); }

XmlRpcEnv::XmlRpcEnv() { xmlrpc_env_init(&env_); }
XmlRpcEnv::~XmlRpcEnv() { xmlrpc_env_clean(&env_); }

void XmlRpcEnv::check(std::string_view what) {
  if (!env_.fault_occurred) return;
  // The text is copied first because cleaning the environment frees the fault string. The fresh
  // init leaves the environment usable after the throw.
  std::string text = fmt::format("{}: {}", what, env_.fault_string ? env_.fault_string : "");
  xmlrpc_env_clean(&env_);
  xmlrpc_env_init(&env_);
  throw InvalidValueError(text);
}

XmlRpcValuePtr to_xmlrpc(const Value& value) { return to_xmlrpc_at(value, 0); }

XmlRpcValuePtr to_xmlrpc_params(const List& params) {
  XmlRpcEnv env;
  XmlRpcValuePtr array = checked(env, xmlrpc_array_new(env.get()), "parameters");
  for (const Value& param : params) {
    // Each parameter starts again at depth 0: the array of parameters itself does not count
    // towards the nesting limit.
    XmlRpcValuePtr element = to_xmlrpc_at(param, 0);
    // The array takes its own reference, so `element` may drop its one at the end of the turn.
    xmlrpc_array_append_item(env.get(), array.get(), element.get());
    env.check("parameters");
  }
  return array;
}

// Borrows `value`: the caller still owns its reference afterwards.
Value from_xmlrpc(xmlrpc_value* value) { return from_xmlrpc_at(value, 0); }

namespace {

XmlRpcValuePtr to_xmlrpc_at(const Value& value, size_t depth) {
  XmlRpcEnv env;
  switch (value.kind()) {
    case Value::Kind::kNone:
      return checked(env, xmlrpc_nil_new(env.get()), "nil");
    case Value::Kind::kBool:
      return checked(env, xmlrpc_bool_new(env.get(), value.as_bool()), "boolean");
    case Value::Kind::kInt:
      return integer(env, value.as_int());
    case Value::Kind::kDouble:
      // XML-RPC has no notation for infinities or NaN, so they are refused before the library sees
      // them.
      if (!std::isfinite(value.as_double())) {
        throw InvalidValueError(
            fmt::format("Cannot send the number {} over XML-RPC", value.as_double()));
      }
      return checked(env, xmlrpc_double_new(env.get(), value.as_double()), "number");
    case Value::Kind::kText: {
      const std::string& text = value.as_text();
      return checked(env, xmlrpc_string_new_lp(env.get(), text.size(), text.data()), "text");
    }
    case Value::Kind::kList: {
      // Checked before the children are visited, which also bounds the recursion.
      check_depth_for_container(depth);
      XmlRpcValuePtr array = checked(env, xmlrpc_array_new(env.get()), "list");
      for (const Value& item : value.as_list()) {
        XmlRpcValuePtr element = to_xmlrpc_at(item, depth + 1);
        xmlrpc_array_append_item(env.get(), array.get(), element.get());
        env.check("list");
      }
      return array;
    }
    case Value::Kind::kMap: {
      check_depth_for_container(depth);
      XmlRpcValuePtr strct = checked(env, xmlrpc_struct_new(env.get()), "mapping");
      for (const Map::Entry& entry : value.as_map()) {
        XmlRpcValuePtr member = to_xmlrpc_at(entry.value, depth + 1);
        xmlrpc_struct_set_value_n(env.get(), strct.get(), entry.key.data(), entry.key.size(),
                                  member.get());
        // Names the key in the error, so a failure in a large mapping can be traced to its entry.
        env.check(fmt::format("key '{}'", entry.key));
      }
      return strct;
    }
    default:
      throw WrongTypeError(
          fmt::format("Cannot send a value of type '{}' over XML-RPC", value.type_name()));
  }
}

Value from_xmlrpc_at(xmlrpc_value* value, size_t depth) {
  XmlRpcEnv env;
  switch (xmlrpc_value_type(value)) {
    case XMLRPC_TYPE_NIL:
      return Value();
    case XMLRPC_TYPE_BOOL: {
      xmlrpc_bool flag = 0;
      xmlrpc_read_bool(env.get(), value, &flag);
      env.check("boolean");
      return Value(flag != 0);
    }
    case XMLRPC_TYPE_INT: {
      int number = 0;
      xmlrpc_read_int(env.get(), value, &number);
      env.check("integer");
      return Value(number);
    }
    case XMLRPC_TYPE_I8: {
      xmlrpc_int64 number = 0;
      xmlrpc_read_i8(env.get(), value, &number);
      env.check("integer");
      return Value(static_cast<long long>(number));
    }
    case XMLRPC_TYPE_DOUBLE: {
      double number = 0;
      xmlrpc_read_double(env.get(), value, &number);
      env.check("number");
      return Value(number);
    }
    case XMLRPC_TYPE_STRING: {
      size_t length = 0;
      const char* text = nullptr;
      xmlrpc_read_string_lp(env.get(), value, &length, &text);
      env.check("text");
      return Value(take_c_string(text, length));
    }
    case XMLRPC_TYPE_DATETIME: {
      const char* text = nullptr;
      xmlrpc_read_datetime_8601(env.get(), value, &text);
      env.check("date-time");
      // No length is reported here, so it is measured up to the terminator. The date-time becomes
      // plain text, and sending it back would make it a string.
      return Value(take_c_string(text, std::char_traits<char>::length(text)));
    }
    case XMLRPC_TYPE_BASE64: {
      size_t length = 0;
      const unsigned char* bytes = nullptr;
      xmlrpc_read_base64(env.get(), value, &length, &bytes);
      env.check("base64 data");
      // The decoded bytes become text as well; the result no longer shows that they came as
      // base64.
      return Value(take_c_string(reinterpret_cast<const char*>(bytes), length));
    }
    case XMLRPC_TYPE_ARRAY: {
      check_depth_for_container(depth);
      int size = xmlrpc_array_size(env.get(), value);
      env.check("list");
      auto list = new_list();
      list->reserve(static_cast<size_t>(size));
      for (int i = 0; i < size; ++i) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(env.get(), value, static_cast<unsigned>(i), &item);
        env.check("list");
        // Unlike a struct's members below, an array item is read as a new reference and must be
        // released. It is wrapped only after the check, since a fault may leave it unset.
        XmlRpcValuePtr owned(item);
        list->push_back(from_xmlrpc_at(item, depth + 1));
      }
      return Value(list);
    }
    case XMLRPC_TYPE_STRUCT: {
      check_depth_for_container(depth);
      int size = xmlrpc_struct_size(env.get(), value);
      env.check("mapping");
      auto map = new_map();
      map->reserve(static_cast<size_t>(size));
      for (int i = 0; i < size; ++i) {
        // Borrowed references, in the order the keys were set.
        xmlrpc_value* key = nullptr;
        xmlrpc_value* member = nullptr;
        xmlrpc_struct_get_key_and_value(env.get(), value, i, &key, &member);
        env.check("mapping");
        // Both are borrowed from the struct, so neither is wrapped in an owner. A key that is not
        // text makes as_text() fail.
        map->set(from_xmlrpc_at(key, depth + 1).as_text(), from_xmlrpc_at(member, depth + 1));
      }
      return Value(map);
    }
    default:
      throw WrongTypeError("An XML-RPC value of a type that has no counterpart here");
  }
}

}  // namespace

}  // namespace varnit
