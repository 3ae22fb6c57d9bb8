// The failure of one device's clean as it travels from the device clean worker to the engine: the
// failure's kind, message and formatted trace, and the device's name.
#pragma once

#include <exception>
#include <string>

#include "varnit/core/error.h"
#include "varnit/core/value.h"

namespace wispen {

class CleanExceptionWithTraceback : public varnit::Error {
 public:
  /// Records `error` (a failure of the clean of `device_name`) with its formatted trace. Throws
  /// InvalidValueError when `error` is null.
  CleanExceptionWithTraceback(std::exception_ptr error, std::string device_name);

  /// A record made from a kind, a message and a trace text as they are, for when a failure cannot
  /// be formatted (or has been received from another process). Throws nothing but bad_alloc.
  static CleanExceptionWithTraceback from_parts(std::string error_kind, std::string error_message,
                                                std::string tb, std::string device_name);

  const char* kind() const noexcept override { return "CleanExceptionWithTraceback"; }

  /// The failure's trace in the standard form, ending with its kind and message.
  const std::string& tb() const { return tb_; }
  const std::string& device_name() const { return device_name_; }
  /// The kind name and the message of the failure recorded.
  const std::string& error_kind() const { return error_kind_; }
  const std::string& error_message() const { return error_message_; }

  /// The record as a mapping, to send to another process. Throws nothing but bad_alloc.
  varnit::Value to_value() const;
  /// The record that to_value() gave. Throws InvalidValueError for anything else.
  static CleanExceptionWithTraceback from_value(const varnit::Value& value);

 private:
  CleanExceptionWithTraceback(std::string error_kind, std::string error_message, std::string tb,
                              std::string device_name);

  std::string error_kind_;
  std::string error_message_;
  std::string tb_;
  std::string device_name_;
};

}  // namespace wispen
