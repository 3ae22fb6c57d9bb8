/*
 * Checks a script-style call by hand, positional arguments first and then keywords, and records
 * the resulting step.
 */
#include "varnit/report/steps.h"

#include <fmt/format.h>

namespace varnit {

std::shared_ptr<Step> Steps::start(const List& args, const Map& kwargs) {
  if (args.empty() || !args[0].is_text()) {
    throw WrongTypeError("start() needs the step's name (a text) as its first argument");
  }
  if (args.size() > 2) {
    throw WrongTypeError(
        fmt::format("start() takes at most 2 positional arguments but {} were given", args.size()));
  }
  bool continue_ = true;
  Value description = args.size() > 1 ? args[1] : Value();
  for (const Map::Entry& entry : kwargs) {
    if (entry.key == "continue_") {
      continue_ = entry.value.as_bool();
    } else if (entry.key == "description" && args.size() < 2) {
      // Accepted only if no second positional argument gave it: start("a", "b", description="c")
      // throws below.
      description = entry.value;
    } else if (entry.key == "description") {
      throw WrongTypeError("start() got multiple values for argument 'description'");
    } else {
      throw WrongTypeError(
          fmt::format("start() got an unexpected keyword argument '{}'", entry.key));
    }
  }
  // Made only after every argument has passed, so a refused call adds no step.
  auto step = std::make_shared<Step>(args[0].as_text(), continue_, std::move(description));
  step->parent = parent_;
  // The container and the caller share one Step.
  steps_.push_back(step);
  return step;
}

}  // namespace varnit
