#include "wispen/engine/engine.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <ranges>
#include <set>

#include "varnit/core/deadline.h"
#include "varnit/core/os_error.h"
#include "varnit/core/repr.h"
#include "varnit/core/value_codec.h"
#include "varnit/host/file_name.h"
#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/process/adopted_processes.h"
#include "varnit/process/fork.h"
#include "varnit/process/resource_limits.h"
#include "varnit/process/signals.h"
#include "varnit/report/record_channel.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/worker/worker.h"

namespace wispen {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Every wait of the clean on its device workers.
varnit::WaitSite device_workers_site("the device workers");

// How long a worker past its time-out has to end after SIGTERM before it is killed.
constexpr auto kTerminateGrace = std::chrono::seconds(5);
// How long workers have to end after SIGTERM when the engine itself is interrupted.
constexpr auto kInterruptGrace = std::chrono::seconds(2);
// How long the processes a worker left behind have to end after SIGTERM.
constexpr auto kLeftBehindGrace = std::chrono::seconds(2);
// The reason of a device whose clean Control-C or an exit request ended, and of one whose clean a
// request to end the run (SIGTERM, SIGHUP) ended.
constexpr const char* kInterrupted = "interrupted";
constexpr const char* kTerminated = "terminated";
// Poll step when the kernel gives no process descriptor to wait on.
constexpr auto kReapPollStep = std::chrono::milliseconds(20);
// Descriptors kept free for everything else, and used per running worker in this process.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kDescriptorsPerWorker = 4;
// While workers are being started, events are looked at once per batch of starts, a batch being
// the running workers divided by this, and at least kLeastStartsPerLook starts.
constexpr size_t kStartsPerLook = 8;
constexpr size_t kLeastStartsPerLook = 8;

varnit::Logger& logger() { return varnit::get_logger(kEngineLogger); }

std::string seconds_text(std::chrono::nanoseconds duration) {
  return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

// A worker's queue: the writing end of its record channel.
class ChannelOutcomeQueue : public OutcomeQueue {
 public:
  void put(const CleanOutcome& outcome) override {
    writer_.send(varnit::encode_value(outcome.to_value()));
  }
  /// The writing end the worker forked next sends to.
  void connect(varnit::ChannelWriter writer) noexcept { writer_ = std::move(writer); }
  /// Closes this process's copy of the writing end.
  void close() noexcept { writer_.close(); }

 private:
  varnit::ChannelWriter writer_;
};

// Whether child `pid` has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // reaped by someone else: gone all the same
  }
  return info.si_pid == pid;
}

constexpr const char* kInterruptedResultsKept = "the interrupted devices' results to be kept";

// Runs `body`; when an interrupt or exit request leaves it, runs `on_interrupt` first, given the
// reason of what it cut short; a further interrupt (Control-C is often pressed twice, a CI runner
// may send SIGTERM again) ends that step's wait, and so does the wait lasting long (see
// SignalActionsHeld): the user is never held by a settling that does not end.
template <typename Body, typename OnInterrupt>
void with_interrupt_step(Body body, OnInterrupt on_interrupt) {
  try {
    body();
  } catch (const varnit::KeyboardInterrupt& interrupt) {
    varnit::SignalActionsHeld held(kInterruptedResultsKept, /*after_interrupt=*/true);
    on_interrupt(interrupt.signo == SIGINT ? kInterrupted : kTerminated);
    throw;
  } catch (const varnit::ExitRequest&) {
    varnit::SignalActionsHeld held(kInterruptedResultsKept, /*after_interrupt=*/true);
    on_interrupt(kInterrupted);
    throw;
  }
}

std::string safe_file_part(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
  }
  return out.empty() ? "device" : out;
}

}  // namespace

CleanFailedError::CleanFailedError(std::vector<DeviceCleanResult> failures)
    : varnit::Error([&failures] {
        std::string text = fmt::format("The clean failed for {} device{}:", failures.size(),
                                       failures.size() == 1 ? "" : "s");
        for (const DeviceCleanResult& failure : failures) {
          text += fmt::format("\n  {}: {}", failure.device, failure.reason);
        }
        return text;
      }()),
      failures_(std::move(failures)) {}

// The workers of devices cleaned side by side. Every worker started is reaped before the run is
// left, whatever ends it.
class WispenEngine::GroupRun {
 public:
  GroupRun(WispenEngine& engine, std::vector<varnit::DeviceRef> devices)
      : engine_(engine), devices_(std::move(devices)) {
    size_t limit = varnit::raise_open_file_limit();
    max_running_ = std::max<size_t>(
        1, (limit - std::min(limit, kReservedDescriptors)) / kDescriptorsPerWorker);
  }

  ~GroupRun() {
    // Running workers are left here only when the run failed or was interrupted.
    end_running_workers();
    end_left_behind();
  }

  GroupRun(const GroupRun&) = delete;
  GroupRun& operator=(const GroupRun&) = delete;

  /// Cleans the devices. After an interrupt or exit request, every device started has its result
  /// before it propagates: what its worker sent, or Aborted.
  void run() {
    with_interrupt_step([this] { run_workers(); },
                        [this](const char* reason) { abort_running(reason); });
  }

 private:
  void run_workers() {
    slots_.reserve(devices_.size());
    living_.reserve(devices_.size());
    size_t next = 0;        // the next device to prepare
    size_t unlaunched = 0;  // the first prepared slot not launched: refused forks wait from here
    size_t running = 0;
    while (next < devices_.size() || unlaunched < slots_.size() || running > 0) {
      // Starting goes on in batches, looking at events (without waiting) in between: workers that
      // ended meanwhile are reaped, so the process keeps the descriptors of the running ones only,
      // which every fork copies. A batch grows with the workers running, keeping the looks cheap.
      // Its workers are prepared first, forked back to back, and settled after: between two forks
      // this process then writes almost nothing, so it takes few copy-on-write faults on the pages
      // its live workers share with it. Workers whose fork was refused go first, once a running
      // worker has ended.
      size_t first = unlaunched;
      size_t end = unlaunched;
      if (!awaiting_an_end_) {
        size_t wanted = std::min(std::max(kLeastStartsPerLook, running / kStartsPerLook),
                                 max_running_ - running);
        end = std::min(slots_.size(), unlaunched + wanted);
        for (size_t k = std::min(wanted - (end - first), devices_.size() - next); k > 0; --k) {
          prepare(devices_[next++]);
          ++end;
        }
      }
      unlaunched = end;
      size_t launched = 0;
      for (size_t index = first; index < end; ++index) {
        Slot& slot = slots_[index];
        if (slot.finished) continue;
        if (launch(slot, running + launched > 0)) {
          if (!slot.finished) ++launched;
          continue;
        }
        // Refused for want of processes or memory while others run: this one and the rest of
        // the batch wait, in their order, for one of those to end.
        unlaunched = end = index;
        awaiting_an_end_ = true;
        break;
      }
      for (size_t index = first; index < end; ++index) {
        if (slots_[index].finished) continue;
        settle_start(slots_[index]);
        living_.push_back(index);
        ++running;
      }
      if (running == 0) continue;
      bool starting = (next < devices_.size() || unlaunched < slots_.size()) &&
                      running < max_running_ && !awaiting_an_end_;
      for (size_t index : wait_for_events(!starting)) {
        advance(slots_[index]);
        if (slots_[index].finished) {
          --running;
          slots_[index].worker.reset();  // reaped: its memory serves the workers started next
          awaiting_an_end_ = false;
        }
      }
      std::erase_if(living_, [this](size_t index) { return slots_[index].finished; });
    }
  }

  struct Slot {
    varnit::DeviceRef device;
    const Assignment* assignment = nullptr;
    std::unique_ptr<WispenWorker> worker;
    std::shared_ptr<ChannelOutcomeQueue> queue;  // until the worker is started
    std::optional<varnit::ForkLogFile> logfile;  // until the worker is started
    varnit::ChannelReader reader;
    std::optional<CleanOutcome> outcome;
    std::string outcome_problem;
    std::optional<SteadyClock::time_point> deadline;
    std::optional<SteadyClock::time_point> kill_at;
    bool timed_out = false;
    bool finished = false;
  };

  // Makes everything the worker of `device` needs, short of its process; a device whose worker
  // cannot be made is finished here.
  void prepare(const varnit::DeviceRef& device) {
    Slot& slot = slots_.emplace_back();
    slot.device = device;
    auto found = engine_.assignments_.find(device->name());
    if (found == engine_.assignments_.end()) {
      finish_without_worker(slot, "no cleaner definition names this device");
      return;
    }
    slot.assignment = &found->second;
    try {
      slot.queue = std::make_shared<ChannelOutcomeQueue>();
      std::optional<std::string> logfile = worker_logfile(device->name());
      varnit::Value timeout;
      if (slot.assignment->timeout) {
        timeout = std::chrono::duration<double>(*slot.assignment->timeout).count();
      }
      slot.worker = std::make_unique<WispenWorker>(WispenWorkerArgs{
          .cleaner = slot.assignment->cleaner,
          .device = device,
          .reporter = engine_.reporter_,
          .logfile = logfile ? varnit::Value(*logfile) : varnit::Value(),
          .queue = slot.queue,
          .timeout = timeout,
          .debug_ = engine_.debug_,
      });
      if (logfile) slot.logfile = varnit::managed_handlers.tasklog->open_fork_logfile(*logfile);
    } catch (const std::exception&) {
      fail_to_start(slot);
    }
  }

  // Forks the prepared worker. Its channel is made here, right before its fork, so that no other
  // worker holds its writing end. Returns false, leaving the slot prepared, when the kernel
  // refused the fork for want of processes or memory and `others_running`: it may succeed once one
  // of them has ended. Any other failure finishes the device.
  bool launch(Slot& slot, bool others_running) {
    try {
      varnit::RecordChannel channel = varnit::RecordChannel::make();
      slot.queue->connect(std::move(channel.writer));
      slot.reader = std::move(channel.reader);
      if (!slot.logfile && slot.worker->logfile().is_text()) {
        // A retry: the file opened ahead went with the refused fork.
        slot.logfile =
            varnit::managed_handlers.tasklog->open_fork_logfile(slot.worker->logfile().as_text());
      }
      if (slot.logfile) {
        varnit::ForkLogScope scope =
            varnit::managed_handlers.tasklog->next_fork_logfile(std::move(*slot.logfile));
        slot.logfile.reset();
        slot.worker->start();
      } else {
        slot.worker->start();
      }
      slot.queue->close();  // the worker holds the only writing end now
    } catch (const varnit::ForkRefusedError& e) {
      if (!others_running) {
        fail_to_start(slot);
        return true;
      }
      logger().info(
          fmt::format("Cannot start the worker of device '{}' yet ({}): trying again "
                      "once a running worker has ended",
                      slot.device->name(), e.what()));
      slot.queue->close();
      slot.reader = varnit::ChannelReader();
      return false;
    } catch (const std::exception&) {
      fail_to_start(slot);
    }
    return true;
  }

  // Whether the slot's worker process was forked.
  static bool started(const Slot& slot) { return slot.worker && slot.worker->process().pid() > 0; }

  // After the forks of a batch: what the started worker no longer needs here goes.
  void settle_start(Slot& slot) {
    slot.queue.reset();
    slot.logfile.reset();
    if (slot.assignment->timeout) slot.deadline = SteadyClock::now() + *slot.assignment->timeout;
  }

  void fail_to_start(Slot& slot) {
    std::string why = varnit::kind_name(std::current_exception()) + ": " +
                      varnit::message_of(std::current_exception());
    slot.worker.reset();
    slot.queue.reset();
    slot.logfile.reset();
    slot.reader = varnit::ChannelReader();
    finish_without_worker(slot, "its worker could not be started: " + why);
  }

  // The worker's own log file beside the run's log ("Wispen_<device>.log"), or nothing when the
  // run logs to no file. A name too long for one file name is shortened (varnit::fit_file_name).
  std::optional<std::string> worker_logfile(const std::string& device_name) {
    const std::string& run_log = varnit::managed_handlers.tasklog->logfile();
    if (run_log.empty()) return std::nullopt;
    std::filesystem::path run_path(run_log);
    std::string base = run_path.stem().string() + "_" + safe_file_part(device_name);
    std::string name = varnit::fit_file_name(base, ".log");
    // Unique across the whole clean: two names may clean to one file name in different groups.
    for (int n = 2; !engine_.used_logfiles_.insert(name).second; ++n)
      name = varnit::fit_file_name(fmt::format("{}_{}", base, n), ".log");
    return (run_path.parent_path() / name).string();
  }

  // Waits until a worker sends something or ends, or a time-out comes due (without `wait`, only
  // looks); returns the slots to look at.
  std::vector<size_t> wait_for_events(bool wait) {
    std::vector<pollfd> fds;
    std::vector<size_t> fd_slot;
    std::vector<size_t> due;
    std::optional<SteadyClock::time_point> wake;
    auto wake_by = [&wake](SteadyClock::time_point at) { wake = wake ? std::min(*wake, at) : at; };
    for (size_t index : living_) {
      Slot& slot = slots_[index];
      if (!slot.reader.at_eof()) {
        fds.push_back(pollfd{slot.reader.fd(), POLLIN, 0});
        fd_slot.push_back(index);
      }
      int process_fd = slot.worker->process().poll_fd();
      if (process_fd >= 0) {
        fds.push_back(pollfd{process_fd, POLLIN, 0});
        fd_slot.push_back(index);
      } else {
        due.push_back(index);  // no descriptor to wait on: looked at every poll step
        wake_by(SteadyClock::now() + kReapPollStep);
      }
      if (slot.deadline && !slot.timed_out) wake_by(*slot.deadline);
      if (slot.kill_at) wake_by(*slot.kill_at);
    }
    varnit::Timeout timeout;
    if (wake) timeout = std::max<SteadyClock::duration>(*wake - SteadyClock::now(), {});
    if (wait) {
      varnit::interruptible_poll_at(device_workers_site, fds, timeout);
    } else if (::poll(fds.data(), fds.size(), 0) < 0 && errno != EINTR) {
      // A look between starts leaves recorded signals to the wait once the group is started.
      varnit::raise_os_error("poll");
    }
    SteadyClock::time_point now = SteadyClock::now();
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents != 0) due.push_back(fd_slot[k]);
    }
    for (size_t index : living_) {
      const Slot& slot = slots_[index];
      if ((slot.deadline && !slot.timed_out && now >= *slot.deadline) ||
          (slot.kill_at && now >= *slot.kill_at)) {
        due.push_back(index);
      }
    }
    std::sort(due.begin(), due.end());
    due.erase(std::unique(due.begin(), due.end()), due.end());
    return due;
  }

  void take(Slot& slot, varnit::ChannelRead read) {
    for (std::string& record : read.records) {
      if (slot.outcome) {
        logger().warning(fmt::format("Ignoring a second outcome from the worker of device '{}'",
                                     slot.device->name()));
        continue;
      }
      try {
        slot.outcome = CleanOutcome::from_value(varnit::decode_value(record));
      } catch (const std::exception& e) {
        slot.outcome_problem = std::string("its outcome could not be read: ") + e.what();
      }
    }
    if (read.truncated && !slot.outcome) slot.outcome_problem = "its outcome was cut short";
  }

  // Once the worker has ended, everything it sent is in the channel: reads it all. A process the
  // worker left behind may hold the channel open, so the end of what is there counts as its end.
  void drain(Slot& slot) { take(slot, slot.reader.read_rest()); }

  // Reads what the worker sent, reaps it once it has ended, and enforces its time-out.
  void advance(Slot& slot) {
    varnit::ChildProcess& process = slot.worker->process();
    if (!slot.reader.at_eof()) take(slot, slot.reader.read_available());
    if (has_ended(process.pid())) {
      drain(slot);
      process.wait();
      // Control-C (or a SIGTERM to the process group) reaches the workers with this process: the
      // interrupt, not the worker's end, decides the device's result.
      if (!slot.outcome && process.term_signal() &&
          varnit::is_interrupt_signal(*process.term_signal())) {
        varnit::check_signals();
      }
      finish(slot);
      // A worker that knew it left nothing behind spares the look for orphans; any other may have
      // (the group's end looks once more all the same).
      if (!slot.outcome || slot.outcome->processes_left) end_left_behind();
      return;
    }
    SteadyClock::time_point now = SteadyClock::now();
    if (slot.deadline && !slot.timed_out && now >= *slot.deadline) {
      slot.timed_out = true;
      logger().error(fmt::format("Device '{}' clean timed out after {} seconds: ending its worker",
                                 slot.device->name(), seconds_text(*slot.assignment->timeout)));
      process.terminate();
      slot.kill_at = now + kTerminateGrace;
    } else if (slot.kill_at && now >= *slot.kill_at) {
      process.kill();
      slot.kill_at.reset();
    }
  }

  // Ends and reaps every worker still running. Allocates nothing: it runs on the way out of a
  // failure, running out of memory included (a destructor calls it).
  void end_running_workers() noexcept {
    varnit::end_each_child(
        [this](const auto& act) {
          for (Slot& slot : slots_) {
            if (slot.worker && !slot.worker->process().reaped()) act(slot.worker->process());
          }
        },
        kInterruptGrace);
  }

  // Ends the processes that ended workers left behind (adopted by this process), sparing those
  // adopted before the clean.
  void end_left_behind() noexcept {
    varnit::end_adopted_processes(kLeftBehindGrace, engine_.adopted_before_);
  }

  // After an interrupt: ends the running workers and gives each device started and not finished
  // the outcome its worker sent, or Aborted with `reason`.
  void abort_running(const char* reason) {
    end_running_workers();
    for (Slot& slot : slots_) {
      if (!started(slot) || slot.finished) continue;
      drain(slot);
      if (slot.outcome) {
        finish(slot);
        continue;
      }
      slot.finished = true;
      settle_section(slot, varnit::Aborted.clone(reason));
      logger().warning(fmt::format("Device '{}' clean {} ({})", slot.device->name(), reason,
                                   describe_end(slot.worker->process())));
      engine_.results_.push_back(DeviceCleanResult{slot.device->name(), false, reason});
    }
  }

  static std::string describe_end(const varnit::ChildProcess& process) {
    if (std::optional<int> signo = process.term_signal()) {
      const char* name = sigabbrev_np(*signo);
      return fmt::format("killed by signal {}{}", *signo,
                         name ? fmt::format(" (SIG{})", name) : std::string());
    }
    if (std::optional<int> code = process.exit_code()) return fmt::format("exit code {}", *code);
    return "unknown exit status";
  }

  void finish(Slot& slot) {
    slot.finished = true;
    const varnit::ChildProcess& process = slot.worker->process();
    if (slot.outcome) {
      slot.device->set_clean(slot.outcome->clean_data);
      const std::optional<CleanExceptionWithTraceback>& error = slot.outcome->error;
      if (process.exit_code() != 0) {
        // A worker ends cleanly only once it has closed its section: this one may not have
        // opened or closed it, so the section gets the outcome's result.
        logger().warning(fmt::format("The worker of device '{}' ended with {} after its outcome",
                                     slot.device->name(), describe_end(process)));
        settle_section(slot,
                       error ? varnit::Failed.clone(error->what(), error->tb()) : varnit::Passed);
      }
      record(slot, !error, error ? error->what() : "");
      return;
    }
    std::string reason;
    if (slot.timed_out) {
      reason = fmt::format("timed out after {} seconds", seconds_text(*slot.assignment->timeout));
    } else if (!slot.outcome_problem.empty()) {
      reason = slot.outcome_problem + " (" + describe_end(process) + ")";
    } else {
      reason = "its worker ended without an outcome (" + describe_end(process) + ")";
    }
    settle_section(slot, varnit::Errored.clone(reason));
    record(slot, false, reason);
  }

  void finish_without_worker(Slot& slot, const std::string& reason) {
    slot.finished = true;
    settle_section(slot, varnit::Errored.clone(reason));
    record(slot, false, reason);
  }

  // Closes (or adds) the device's report section with `result`, when the worker could not.
  void settle_section(const Slot& slot, const varnit::Result& result) {
    engine_.settle_section(slot.worker ? slot.worker->uid().str() : slot.device->name(),
                           slot.device->name(), result);
  }

  void record(const Slot& slot, bool passed, const std::string& reason) {
    if (passed) {
      logger().info(fmt::format("Device '{}' clean passed", slot.device->name()));
    } else {
      logger().error(fmt::format("Device '{}' clean failed: {}", slot.device->name(), reason));
    }
    engine_.results_.push_back(DeviceCleanResult{slot.device->name(), passed, reason});
  }

  WispenEngine& engine_;
  std::vector<varnit::DeviceRef> devices_;
  std::vector<Slot> slots_;
  std::vector<size_t> living_;    // the slots whose worker was started and is not finished
  bool awaiting_an_end_ = false;  // a fork was refused: no start until a running worker ends
  size_t max_running_ = 1;
};

void WispenEngine::update_testbed(const varnit::Testbed& testbed, const varnit::Map& devices) {
  for (const varnit::Map::Entry& entry : devices) {
    if (varnit::DeviceRef device = testbed.devices().find(entry.key)) {
      device->set_clean(entry.value);
    } else {
      logger().debug(fmt::format("Device '{}' is not in the test bed", entry.key));
    }
  }
}

WispenEngine WispenEngine::from_cleandefs(const std::vector<varnit::Value>& cleandefs, bool debug_,
                                          const varnit::ReportingParent* reporter) {
  WispenEngine engine(debug_, reporter);
  for (const varnit::Value& cleandef : cleandefs) {
    if (!cleandef.is_map()) {
      throw varnit::InvalidValueError(
          fmt::format("a cleaner definition must be a mapping, got {}", cleandef.type_name()));
    }
    const varnit::Map& definition = cleandef.as_map();
    const varnit::Value* cls = definition.find("class");
    if (!cls || !cls->is_class()) {
      throw varnit::InvalidValueError(
          fmt::format("the cleaner definition for devices {} has no cleaner 'class'",
                      varnit::repr(definition.get("devices"))));
    }
    std::string name = cls->as_class()->name();
    const varnit::Value devices = definition.get("devices");
    if (!devices.is_list() || devices.as_list().empty()) {
      throw varnit::InvalidValueError(fmt::format("No devices are being cleaned by '{}'", name));
    }
    Assignment assignment{nullptr, name, std::nullopt};
    if (const varnit::Value* timeout = definition.find("timeout"); timeout && !timeout->is_none()) {
      if (!timeout->is_number() || timeout->is_bool() || timeout->as_double() <= 0) {
        throw varnit::InvalidValueError(
            fmt::format("cleaner '{}': 'timeout' must be a positive number of seconds", name));
      }
      assignment.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(timeout->as_double()));
    }
    assignment.cleaner = WispenFactory::call(base_cleaner_class(), {}, definition);
    for (const varnit::Value& device : devices.as_list()) {
      if (!device.is_text()) {
        throw varnit::InvalidValueError(fmt::format(
            "cleaner '{}': device names must be texts, got {}", name, device.type_name()));
      }
      auto [at, added] = engine.assignments_.emplace(device.as_text(), assignment);
      if (!added) {
        throw varnit::InvalidValueError(fmt::format("device '{}' is cleaned by both '{}' and '{}'",
                                                    device.as_text(), at->second.cleaner_name,
                                                    name));
      }
    }
  }
  return engine;
}

void WispenEngine::clean_group(const std::vector<varnit::DeviceRef>& group) {
  // A device named twice in a group is cleaned once.
  std::vector<varnit::DeviceRef> devices;
  std::set<std::string> seen;
  for (const varnit::DeviceRef& device : group) {
    if (device && seen.insert(device->name()).second) devices.push_back(device);
  }
  if (devices.empty()) return;
  auto names =
      devices | std::views::transform([](const varnit::DeviceRef& d) { return d->name(); });
  logger().info(
      fmt::format("Cleaning device{}: {}", devices.size() == 1 ? "" : "s", fmt::join(names, ", ")));
  if (debug_) {
    for (const varnit::DeviceRef& device : devices) GroupRun(*this, {device}).run();
  } else {
    GroupRun(*this, devices).run();
  }
}

void WispenEngine::clean(const std::vector<std::vector<varnit::DeviceRef>>& devices) {
  results_.clear();
  used_logfiles_.clear();
  adopted_before_.clear();
  try {
    for (pid_t pid : varnit::adopted_processes()) adopted_before_.insert(pid);
  } catch (const varnit::OsError&) {
    // No /proc to read: nothing adopted can be found, now or later.
  }
  with_interrupt_step(
      [&] {
        for (const auto& group : devices) clean_group(group);
      },
      [&](const char* reason) {
        abort_never_started(devices, reason);
        write_report_as_it_stands();
      });
  std::vector<DeviceCleanResult> failures;
  for (const DeviceCleanResult& result : results_) {
    if (!result.passed) failures.push_back(result);
  }
  if (!failures.empty()) throw CleanFailedError(std::move(failures));
}

void WispenEngine::abort_never_started(const std::vector<std::vector<varnit::DeviceRef>>& devices,
                                       const char* reason) {
  std::set<std::string, std::less<>> settled;
  for (const DeviceCleanResult& result : results_) settled.insert(result.device);
  std::string why = fmt::format("never started: the run was {}", reason);
  for (const auto& group : devices) {
    for (const varnit::DeviceRef& device : group) {
      if (!device || !settled.insert(device->name()).second) continue;
      settle_section(device->name(), device->name(), varnit::Aborted.clone(why));
      logger().warning(fmt::format("Device '{}' clean {}", device->name(), why));
      results_.push_back(DeviceCleanResult{device->name(), false, why});
    }
  }
}

void WispenEngine::settle_section(const std::string& section_id, const std::string& device,
                                  const varnit::Result& result) const {
  if (!reporter_) return;
  std::shared_ptr<varnit::ReportClient> client = reporter_->report_client();
  if (!client) return;
  try {
    client->settle_section(section_id,
                           varnit::Map{{"type", "Device"}, {"result", result.to_value()}});
  } catch (const std::exception& e) {
    logger().warning(
        fmt::format("Cannot close the report section of device '{}': {}", device, e.what()));
  }
}

void WispenEngine::write_report_as_it_stands() const {
  if (!reporter_) return;
  try {
    if (std::shared_ptr<varnit::ReportClient> client = reporter_->report_client()) {
      client->generate_report();
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Cannot write the results file: ") + e.what());
  }
}

void WispenEngine::clean_testbed(const varnit::Testbed& testbed) {
  std::vector<varnit::DeviceRef> group;
  for (const varnit::DeviceRef& device : testbed.devices()) {
    if (assignments_.contains(device->name())) group.push_back(device);
  }
  clean({group});
}

}  // namespace wispen
