// Values across XML-RPC: varnit::Value to and from xmlrpc-c's C values.
//
// Maps go through the C struct calls, which keep the order in which keys were set (the C++ struct
// type of xmlrpc-c sorts its keys). Integers that fit 32 bits travel as <int>, larger ones as
// <i8>; nothing travels as <nil/>. As in every XML document, a carriage return in a text arrives
// as a line feed. Each parameter and each reply may nest lists and maps kMaxNestingDepth deep, as
// every other layer takes, and no deeper.
#pragma once

#include <xmlrpc-c/base.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "varnit/core/bounds.h"
#include "varnit/core/value.h"

namespace varnit {

/// The largest XML document either side of a call accepts (xmlrpc-c's own default is 512 KiB).
inline constexpr size_t kXmlRpcSizeLimit = size_t{64} << 20;

/// Raises xmlrpc-c's XML size limit to kXmlRpcSizeLimit and its nesting limit to what
/// kMaxNestingDepth allows, for this process, once; call it before a fork so that both processes
/// agree. Throws nothing.
void init_xmlrpc() noexcept;

/// Releases one reference of an xmlrpc-c value.
struct XmlRpcValueRelease {
  void operator()(xmlrpc_value* value) const noexcept;
};
using XmlRpcValuePtr = std::unique_ptr<xmlrpc_value, XmlRpcValueRelease>;

/// An xmlrpc-c error environment that turns a recorded fault into a failure.
class XmlRpcEnv {
 public:
  XmlRpcEnv();
  ~XmlRpcEnv();
  XmlRpcEnv(const XmlRpcEnv&) = delete;
  XmlRpcEnv& operator=(const XmlRpcEnv&) = delete;

  xmlrpc_env* get() { return &env_; }
  /// Throws InvalidValueError with `what` and xmlrpc-c's text when a fault is recorded.
  void check(std::string_view what);

 private:
  xmlrpc_env env_;
};

/// A new xmlrpc-c value holding `value`. Throws WrongTypeError for a class, module or object
/// handle (which cannot cross a process), InvalidValueError for what xmlrpc-c refuses (a number
/// that is not finite, text that is not UTF-8) and for nesting past kMaxNestingDepth.
XmlRpcValuePtr to_xmlrpc(const Value& value);

/// The array of a call's parameters, each of them a value of its own (as to_xmlrpc makes it), not
/// nested one deeper for the array. Throws what to_xmlrpc throws.
XmlRpcValuePtr to_xmlrpc_params(const List& params);

/// The Value that `value` holds: date-times as their ISO 8601 text, base64 data as text. Throws
/// WrongTypeError for a value that has no such form, InvalidValueError for a malformed one or one
/// nested past kMaxNestingDepth.
Value from_xmlrpc(xmlrpc_value* value);

}  // namespace varnit
