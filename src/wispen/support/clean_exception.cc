/*
 * Carries the failure of a device's clean as four texts, so that it can cross a process boundary,
 * which an exception object cannot. The public constructor reduces an exception to its texts,
 * to_value packs them into a map and from_value rebuilds the record from one. Each way of making a
 * record ends in the private constructor, which also composes the base class message.
 */
#include "wispen/support/clean_exception.h"

#include <fmt/format.h>

#include "varnit/log/traceback.h"

namespace wispen {

namespace {

// Kind "E" with message "bad" gives "E: bad"; with an empty message it gives "E" alone, without a
// dangling colon.
std::string describe(const std::string& kind, const std::string& message) {
  return message.empty() ? kind : kind + ": " + message;
}

// A value that is no map, an absent key and a field that is not text all give the same error; an
// empty text is accepted.
std::string text_field(const varnit::Value& value, const char* key) {
  const varnit::Value* field = value.is_map() ? value.as_map().find(key) : nullptr;
  if (!field || !field->is_text()) {
    throw varnit::InvalidValueError(
        fmt::format("not a clean failure record: the text '{}' is missing", key));
  }
  return field->as_text();
}

// Returns its argument so that the null check can stand inside a constructor's argument list.
std::exception_ptr checked(std::exception_ptr error) {
  if (!error) throw varnit::InvalidValueError("a clean failure record needs a failure");
  return error;
}

}  // namespace

CleanExceptionWithTraceback::CleanExceptionWithTraceback(std::exception_ptr error,
                                                         std::string device_name)
    : CleanExceptionWithTraceback(varnit::kind_name(checked(error)), varnit::message_of(error),
                                  varnit::format_exception_text(error), std::move(device_name)) {}

// The base class is initialised before the members, so describe reads the kind and message before
// they are moved from.
CleanExceptionWithTraceback::CleanExceptionWithTraceback(std::string error_kind,
                                                         std::string error_message, std::string tb,
                                                         std::string device_name)
    : varnit::Error(describe(error_kind, error_message)),
      error_kind_(std::move(error_kind)),
      error_message_(std::move(error_message)),
      tb_(std::move(tb)),
      device_name_(std::move(device_name)) {}

CleanExceptionWithTraceback CleanExceptionWithTraceback::from_parts(std::string error_kind,
                                                                    std::string error_message,
                                                                    std::string tb,
                                                                    std::string device_name) {
  return CleanExceptionWithTraceback(std::move(error_kind), std::move(error_message), std::move(tb),
                                     std::move(device_name));
}

varnit::Value CleanExceptionWithTraceback::to_value() const {
  // These four keys must match those that from_value reads.
  return varnit::Value::map(
      {{"kind", error_kind_}, {"message", error_message_}, {"tb", tb_}, {"device", device_name_}});
}

CleanExceptionWithTraceback CleanExceptionWithTraceback::from_value(const varnit::Value& value) {
  return CleanExceptionWithTraceback(text_field(value, "kind"), text_field(value, "message"),
                                     text_field(value, "tb"), text_field(value, "device"));
}

}  // namespace wispen
