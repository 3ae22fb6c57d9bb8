// Sections and steps of the framework's test-script component.
//
// A `Section` is something reported as one section of a report (a device clean, a test case); a
// nested section knows the section it belongs to. `Steps` is the container through which a script
// records its steps: each `start` gives a `Step`, which may carry the place in the source that
// started it (`StepSource`).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "varnit/core/value.h"

namespace varnit {

class Section {
 public:
  virtual ~Section() = default;
  /// The section this one is nested in, or null. Not owned.
  const Section* parent = nullptr;
};

/// Where a step was started: a file name and a line, each possibly nothing.
struct StepSource {
  Value name;      ///< the source file name, or nothing
  Value location;  ///< the line in that file, or nothing
};

/// One step: what it was started with, and its source once known.
class Step : public Section {
 public:
  Step(std::string name, bool continue_, Value description)
      : name(std::move(name)), continue_(continue_), description(std::move(description)) {}

  const std::string name;
  const bool continue_;
  const Value description;
  /// Where the step was started, when the container records it.
  std::shared_ptr<StepSource> source;
};

class Steps {
 public:
  /// A container whose steps belong to `parent` (not owned; may be null).
  explicit Steps(const Section* parent = nullptr) : parent_(parent) {}
  virtual ~Steps() = default;

  /// The section the steps belong to, or null.
  const Section* parent() const { return parent_; }

  /// Starts a step: the positional arguments are its name (text) and optionally its description;
  /// the keywords `continue_` (a bool, default true) and `description` are accepted. Throws
  /// WrongTypeError for any other keyword, a missing or non-text name, or too many positional
  /// arguments.
  std::shared_ptr<Step> start(const List& args, const Map& kwargs = {});

  /// The steps started so far, in order.
  const std::vector<std::shared_ptr<Step>>& steps() const { return steps_; }

 private:
  const Section* parent_;
  std::vector<std::shared_ptr<Step>> steps_;
};

}  // namespace varnit
