// Result values of the framework and the identifiers of what is tested.
//
// A `Result` is one of a few fixed outcomes (passed, failed, ...) that may carry a reason and data:
// `Failed.clone(...)` gives a failed result with the reason and the data of one failure. Results
// travel between processes as mappings (to_value / from_value).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "varnit/core/value.h"

namespace varnit {

class Result {
 public:
  enum class Code { kPassed, kFailed, kErrored, kAborted, kBlocked, kSkipped };

  constexpr explicit Result(Code code) : code_(code) {}

  Code code() const { return code_; }
  /// The result's name in reports: "passed", "failed", "errored", "aborted", "blocked", "skipped".
  std::string_view name() const;
  /// The reason given to clone(), or nothing.
  const std::optional<std::string>& reason() const { return reason_; }
  /// The data given to clone(), or nothing.
  const Value& data() const { return data_; }

  /// The same outcome carrying `reason` and `data`. Throws nothing.
  Result clone(std::optional<std::string> reason = std::nullopt, Value data = {}) const;

  /// {result: name[, reason][, data]}. Throws nothing.
  Value to_value() const;
  /// The result that to_value() gave. Throws InvalidValueError naming the value otherwise.
  static Result from_value(const Value& value);

  /// Same outcome, reason and data.
  friend bool operator==(const Result& a, const Result& b);

 private:
  Code code_;
  std::optional<std::string> reason_;
  Value data_;
};

/// Shows a result in test failures.
void PrintTo(const Result& result, std::ostream* out);

/// Whether `result` has the outcome of `plain` (reason and data not compared).
inline bool same_outcome(const Result& result, const Result& plain) {
  return result.code() == plain.code();
}

inline const Result Passed{Result::Code::kPassed};
inline const Result Failed{Result::Code::kFailed};
inline const Result Errored{Result::Code::kErrored};
inline const Result Aborted{Result::Code::kAborted};
inline const Result Blocked{Result::Code::kBlocked};
inline const Result Skipped{Result::Code::kSkipped};

/// The identifier of something tested: its name, under the identifier of what holds it.
class TestableId {
 public:
  explicit TestableId(std::string name, std::shared_ptr<const TestableId> parent = nullptr)
      : name_(std::move(name)), parent_(std::move(parent)) {}

  const std::string& name() const { return name_; }
  const std::shared_ptr<const TestableId>& parent() const { return parent_; }
  /// The text form: the parent's text form, ".", the name; just the name without a parent.
  std::string str() const;

 private:
  std::string name_;
  std::shared_ptr<const TestableId> parent_;
};

}  // namespace varnit
