/*
 * Converts results to and from mappings and compares and prints them. The outcome's number doubles
 * as an index into one table of names, which both name() and from_value() rely on, and
 * from_value() rebuilds its result through clone().
 */
#include "varnit/report/results.h"

#include <fmt/format.h>

#include <array>

namespace varnit {

namespace {
// Must stay in the order of Result::Code: kErrored is 2 and so finds "errored".
constexpr std::array<std::string_view, 6> kNames = {"passed",  "failed",  "errored",
                                                    "aborted", "blocked", "skipped"};
}  // namespace

std::string_view Result::name() const { return kNames[static_cast<size_t>(code_)]; }

Result Result::clone(std::optional<std::string> reason, Value data) const {
  // Starts from the outcome alone, so a reason or data held by this result is dropped unless
  // passed in again.
  Result copy(code_);
  copy.reason_ = std::move(reason);
  copy.data_ = std::move(data);
  return copy;
}

Value Result::to_value() const {
  auto map = new_map();
  map->set("result", std::string(name()));
  if (reason_) map->set("reason", *reason_);
  if (!data_.is_none()) map->set("data", data_);
  return Value(map);
}

Result Result::from_value(const Value& value) {
  const Value* name = value.is_map() ? value.as_map().find("result") : nullptr;
  if (name && name->is_text()) {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] != name->as_text()) continue;
      std::optional<std::string> reason;
      const Value* given = value.as_map().find("reason");
      // A reason that is not text is ignored rather than refused.
      if (given && given->is_text()) reason = given->as_text();
      return Result(static_cast<Code>(i)).clone(reason, value.as_map().get("data"));
    }
  }
  throw InvalidValueError(
      fmt::format("not a result: a mapping with 'result' naming one of "
                  "passed, failed, errored, aborted, blocked, skipped "
                  "expected, got {}",
                  value.type_name()));
}

bool operator==(const Result& a, const Result& b) {
  return a.code_ == b.code_ && a.reason_ == b.reason_ && a.data_ == b.data_;
}

void PrintTo(const Result& result, std::ostream* out) {
  *out << result.name();
  if (result.reason()) *out << " (" << *result.reason() << ")";
}

// Recurses up to the outermost parent, so names come out from the outside in.
std::string TestableId::str() const { return parent_ ? parent_->str() + "." + name_ : name_; }

}  // namespace varnit
