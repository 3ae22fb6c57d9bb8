// The device clean worker (module "varnit.wispen.worker"): runs one cleaner on one device in a
// child process forked from the clean engine, reports the device as one section of the run's
// report, and sends one CleanOutcome back on the engine's queue.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "varnit/core/value.h"
#include "varnit/log/logging.h"
#include "varnit/process/fork.h"
#include "varnit/report/results.h"
#include "varnit/report/section_reporter.h"
#include "varnit/report/steps.h"
#include "wispen/cleaner_base/clean_contract.h"
#include "wispen/reporter/reporter.h"
#include "wispen/support/clean_exception.h"

namespace wispen {

inline constexpr const char* kWorkerLogger = "varnit.wispen.worker";
inline constexpr const char* kWorkerModule = "varnit.wispen.worker";

/// Loads the module once per process: registers its marker `__wispen_infra__`. Throws what the
/// registry throws on the first call.
void load_worker_module();

/// The message a worker sends its engine: the device's name, the clean's failure (nothing when the
/// clean returned), the device's clean data as the clean left it, and whether the worker may leave
/// processes behind (false only when the worker, a subreaper, knows it has no descendant left: the
/// engine then looks for no orphans of it).
struct CleanOutcome {
  std::string device_name;
  std::optional<CleanExceptionWithTraceback> error;
  varnit::Value clean_data;
  bool processes_left = true;

  /// The outcome as a mapping, to send to another process. Throws nothing but bad_alloc.
  varnit::Value to_value() const;
  /// The outcome that to_value() gave. Throws InvalidValueError for anything else.
  static CleanOutcome from_value(const varnit::Value& value);
};

/// Where a worker puts its outcome.
class OutcomeQueue {
 public:
  virtual ~OutcomeQueue() = default;
  /// Sends `outcome`. Throws when it cannot be sent (nothing of it is sent then, when the failure
  /// is in turning it into bytes).
  virtual void put(const CleanOutcome& outcome) = 0;
};

/// The steps container handed to cleaners: each step records where it was started.
class WispenSteps : public varnit::Steps {
 public:
  using varnit::Steps::Steps;

  /// Starts a step through the base container with `args` and `kwargs`, then sets its source:
  /// `file_` and `line` when both are given (not nothing), else the file and line of the call.
  /// Throws what the base start throws.
  std::shared_ptr<varnit::Step> start(const varnit::List& args, const varnit::Map& kwargs = {},
                                      varnit::Value file_ = {}, varnit::Value line = {},
                                      std::source_location where = std::source_location::current());
};

/// The arguments of a worker, as the engine gives them.
struct WispenWorkerArgs {
  /// The cleaner object; it must fulfil the Cleaner contract.
  varnit::ObjectRef cleaner = {};
  std::shared_ptr<varnit::Device> device = {};
  /// The reporter the engine holds (the run reporter), or null.
  const varnit::ReportingParent* reporter = nullptr;
  /// The device's log file (a text, or nothing).
  varnit::Value logfile = {};
  std::shared_ptr<OutcomeQueue> queue = {};
  /// Stored only; the engine keeps the time-out.
  varnit::Value timeout = {};
  bool debug_ = false;
};

class WispenWorker : public DeviceSection {
 public:
  /// Builds the worker, its device section reporter and the cleaner's keyword arguments. Throws
  /// MissingAttributeError for a cleaner without a `clean` operation, and what reading the
  /// reporter's `plugin` throws other than MissingAttributeError.
  explicit WispenWorker(WispenWorkerArgs args);
  WispenWorker(const WispenWorker&) = delete;
  WispenWorker& operator=(const WispenWorker&) = delete;

  /// Forks the worker process, which runs run() and ends; it is killed when this process ends,
  /// and the processes it leaves running go to this process's care when it ends. Throws OsError
  /// when fork fails.
  void start();
  /// The worker process (empty before start).
  varnit::ChildProcess& process() { return process_; }

  /// The worker's body, in the worker process: opens the section, cleans, reports a failure,
  /// sends the outcome, closes the section. Sends exactly one outcome unless interrupted or asked
  /// to exit; a failure of its own steps (not of the clean) is thrown after the outcome is sent.
  void run();

  // The section's fields (DeviceSection).
  const varnit::TestableId& uid() const override { return uid_; }
  const Cleaner& cleaner() const override { return *cleaner_; }
  const varnit::Value& logfile() const override { return logfile_; }
  /// The stored result, or Passed when none is stored.
  varnit::Result result() const override { return result_.value_or(varnit::Passed); }
  const std::shared_ptr<varnit::Device>& device() const override { return device_; }

  /// Stores `result` (nothing: reads give Passed again).
  void set_result(std::optional<varnit::Result> result) { result_ = std::move(result); }

  /// The cleaner object as given.
  const varnit::ObjectRef& cleaner_object() const { return cleaner_object_; }
  /// The device section reporter.
  const std::shared_ptr<WispenDeviceReporter>& reporter() const { return reporter_; }
  const varnit::Value& timeout() const { return timeout_; }
  bool debug() const { return debug_; }
  /// The keyword arguments `clean` is called with.
  const CleanArguments& cleaner_kwargs() const { return cleaner_kwargs_; }
  /// The clean's failure record, once run() has seen the clean fail.
  const std::optional<CleanExceptionWithTraceback>& err() const { return err_; }

 private:
  void handle_clean_failure(std::exception_ptr failure, std::exception_ptr& own_failure);
  void send_outcome(std::exception_ptr& own_failure);

  varnit::ObjectRef cleaner_object_;
  bool subreaper_ = false;  // in the worker process, once it is a child subreaper
  Cleaner* cleaner_;
  std::shared_ptr<varnit::Device> device_;
  varnit::TestableId uid_;
  std::shared_ptr<WispenDeviceReporter> reporter_;
  varnit::Value logfile_;
  std::shared_ptr<OutcomeQueue> queue_;
  varnit::Value timeout_;
  bool debug_;
  std::optional<varnit::Result> result_;
  CleanArguments cleaner_kwargs_;
  std::optional<CleanExceptionWithTraceback> err_;
  // Made before the fork, so that the worker process neither creates its logger nor formats these
  // lines: every page it writes or code it first runs costs it a fault.
  varnit::Logger* logger_;
  std::string starting_line_;
  std::string finished_line_;
  varnit::ChildProcess process_;
};

}  // namespace wispen
