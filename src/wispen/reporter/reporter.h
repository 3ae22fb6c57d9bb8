// The device section reporter (module "varnit.wispen.reporter.reporter"): reports the clean of one
// device as one section of type "Device" of the run's report.
#pragma once

#include <exception>
#include <memory>

#include "varnit/core/value.h"
#include "varnit/report/results.h"
#include "varnit/report/section_reporter.h"
#include "varnit/report/steps.h"
#include "wispen/cleaner_base/clean_contract.h"

namespace varnit {
class Device;
}

namespace wispen {

/// What the device section reporter reads of its section, the device clean worker.
class DeviceSection : public varnit::Section {
 public:
  /// The identifier of the device's section.
  virtual const varnit::TestableId& uid() const = 0;
  /// The cleaner object.
  virtual const Cleaner& cleaner() const = 0;
  /// The device's log file (a text, or nothing).
  virtual const varnit::Value& logfile() const = 0;
  /// The device's result (Passed while none is stored).
  virtual varnit::Result result() const = 0;
  /// The test-bed device.
  virtual const std::shared_ptr<varnit::Device>& device() const = 0;
};

class WispenDeviceReporter : public varnit::BaseSectionReporter {
 public:
  /// Reports `section` (not owned) under `parent`, through the parent's client when it has one.
  WispenDeviceReporter(DeviceSection& section, const varnit::ReportingParent* parent);

  /// The section: the device clean worker.
  DeviceSection& section() const { return section_; }
  /// The section's log file.
  const varnit::Value& logfile() const { return section_.logfile(); }

  /// Collects nothing from nested sections.
  void taskresults(varnit::Section& section);
  /// Opens the device section: type, id, cleaner, logfile and, when the cleaner's class has one,
  /// description. The fields are read even without a client. Throws what the reads and the client
  /// throw.
  void start();
  /// Reads and encodes start()'s request now, in the process that forks the worker, so that the
  /// worker only sends it. When a read fails, start() reads again and throws then.
  void prepare_start() noexcept;
  /// Closes the device section with the section's result and, when the device has clean data, the
  /// data as `device_clean`. The failure given (if any) is ignored. Throws as start.
  void stop(std::exception_ptr failure = nullptr);
  /// Adds `detail` to the section. Throws what the client throws.
  void add_detail(const varnit::Value& detail);
  /// Adds the keyword arguments `extras` to the section. Throws what the client throws.
  void add_extra(const varnit::Map& extras = {});

  // Reporters for nested sections: each makes `nested` belong to this reporter's section and
  // returns a SectionReporter for it, or null without a client.
  std::shared_ptr<varnit::SectionReporter> testcase(varnit::Section& nested);
  std::shared_ptr<varnit::SectionReporter> section(varnit::Section& nested);
  std::shared_ptr<varnit::SectionReporter> steps(varnit::Section& nested);
  std::shared_ptr<varnit::SectionReporter> child(varnit::Section& nested);

 private:
  std::shared_ptr<varnit::SectionReporter> nested_reporter(varnit::Section& nested);

  DeviceSection& section_;
  std::string start_request_;  // prepared by prepare_start()
};

}  // namespace wispen
