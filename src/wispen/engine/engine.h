// The clean engine (package module "engine"): cleans devices through device clean workers, one
// forked worker per device, and raises when any device's clean failed.
//
// Groups of devices are cleaned one after another; the devices of a group are cleaned in parallel
// (in debug mode one after another, so a person can follow each one). A worker's time-out is its
// cleaner definition's `timeout` option, in seconds, when given. Every outcome is read before its
// worker is reaped; a worker that ends without an outcome, or runs past its time-out, counts as a
// failed device, and its report section is closed with the reason; a worker that sent its
// outcome but ended in failure has its section closed (or added) with the outcome's result. A
// worker whose fork the kernel refuses for want of processes or memory waits for a running worker
// of its group to end and is forked again; only with none running does its device fail. An
// interrupt (or any failure of the engine itself) stops and reaps every running worker before it
// propagates; after an interrupt or exit request each device started and not finished has its
// section settled as Aborted ("interrupted"; "terminated" after a request to end the run, SIGTERM
// or SIGHUP) and the results file is written as it stands; a further interrupt meanwhile is
// handled only once that is done. Each device the interrupt kept from starting, in this group or a
// later one, is settled as Aborted too, with a reason saying it never started.
//
// The run's process is meant to be a child subreaper: the processes a worker leaves behind are
// then adopted by it, and ended and reaped after that worker is reaped and when a clean ends, each
// by its pid. Processes adopted before the clean are left alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/value.h"
#include "varnit/report/section_reporter.h"
#include "varnit/yaml/testbed.h"

namespace wispen {

inline constexpr const char* kEngineLogger = "varnit.wispen.engine";

/// How one device's clean ended.
struct DeviceCleanResult {
  std::string device;
  bool passed = false;
  /// Why it failed ("" when it passed).
  std::string reason;
};

/// The clean of one or more devices failed; the message names each with its reason.
class CleanFailedError : public varnit::Error {
 public:
  explicit CleanFailedError(std::vector<DeviceCleanResult> failures);
  const char* kind() const noexcept override { return "CleanFailedError"; }
  /// The failed devices, in the order they were cleaned.
  const std::vector<DeviceCleanResult>& failures() const { return failures_; }

 private:
  std::vector<DeviceCleanResult> failures_;
};

class WispenEngine {
 public:
  /// Gives each device of `testbed` that `devices` names (device name to clean settings, as the
  /// clean information holds them) those settings as its clean data; names the test bed does not
  /// hold are skipped. Throws nothing of its own.
  static void update_testbed(const varnit::Testbed& testbed, const varnit::Map& devices);

  /// An engine for the cleaner definitions `cleandefs` (mappings with `class`, `devices` and the
  /// cleaner's options): one cleaner object per definition, made through the cleaner factory.
  /// `reporter` (not owned; may be null) is handed to every worker. Throws InvalidValueError naming
  /// the cleaner for a definition without a class or devices, a `timeout` that is no positive
  /// number, or a device claimed by two definitions; and what making the cleaner throws.
  static WispenEngine from_cleandefs(const std::vector<varnit::Value>& cleandefs, bool debug_,
                                     const varnit::ReportingParent* reporter);

  /// Cleans the groups in order. A device without a cleaner definition fails. Throws
  /// CleanFailedError once all groups ran when any device failed; KeyboardInterrupt, ExitRequest
  /// and OsError after every running worker was ended and reaped (the first two once the results
  /// file is written).
  void clean(const std::vector<std::vector<varnit::DeviceRef>>& devices);
  /// Cleans, as one group, every device of `testbed` that a cleaner definition names. Throws as
  /// clean.
  void clean_testbed(const varnit::Testbed& testbed);

  /// One result per device of the last clean, in the order the devices were given.
  const std::vector<DeviceCleanResult>& results() const { return results_; }

 private:
  struct Assignment {
    varnit::ObjectRef cleaner;
    std::string cleaner_name;
    std::optional<std::chrono::nanoseconds> timeout;
  };
  class GroupRun;

  WispenEngine(bool debug, const varnit::ReportingParent* reporter)
      : debug_(debug), reporter_(reporter) {}

  void clean_group(const std::vector<varnit::DeviceRef>& group);
  // After an interrupt (`reason`): every device of `devices` without a result yet never started;
  // its section is added as Aborted, saying so.
  void abort_never_started(const std::vector<std::vector<varnit::DeviceRef>>& devices,
                           const char* reason);
  // Closes (or adds) report section `section_id` of `device` with `result`; logs a failure.
  void settle_section(const std::string& section_id, const std::string& device,
                      const varnit::Result& result) const;
  // Has the report server write the results file with what it holds; logs a failure.
  void write_report_as_it_stands() const;

  bool debug_;
  const varnit::ReportingParent* reporter_;
  std::map<std::string, Assignment, std::less<>> assignments_;
  std::vector<DeviceCleanResult> results_;
  std::set<std::string> used_logfiles_;  // the worker log file names given out in this clean
  std::set<pid_t> adopted_before_;       // adopted before the clean started: not the clean's to end
};

}  // namespace wispen
