// The contract between the device clean worker and a cleaner: what `clean` is called with, and
// what a cleaner declares so the worker can call it. Cleaner plug-ins derive from BaseCleaner
// (cleaner_base.h), which fulfils it.
#pragma once

#include <memory>
#include <string>

#include "varnit/cli/argspec.h"

namespace varnit {
class Device;
}

namespace wispen {

class WispenSteps;
class WispenDeviceReporter;

/// The keyword arguments of one call of `clean`.
struct CleanArguments {
  /// The test-bed device to clean; always given.
  std::shared_ptr<varnit::Device> device;
  /// The steps container; given only when `clean` declares a parameter `steps`.
  std::shared_ptr<WispenSteps> steps;
  /// The device section reporter; given only when `clean` declares a parameter `reporter`.
  std::shared_ptr<WispenDeviceReporter> reporter;
};

/// What the device clean worker needs of a cleaner object.
class Cleaner {
 public:
  virtual ~Cleaner() = default;
  /// Cleans `args.device`; a clean fails by throwing.
  virtual void clean(const CleanArguments& args) = 0;
  /// The parameters `clean` declares ("device", and "steps" / "reporter" when it takes them).
  virtual varnit::FullArgSpec clean_argspec() const = 0;
  /// The name of the cleaner's class, without its module.
  virtual std::string class_name() const = 0;
  /// The documentation text the cleaner's own class declares ("" for none).
  virtual std::string class_doc() const = 0;
};

}  // namespace wispen
