#include "wispen/worker/worker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "varnit/core/out_of_memory.h"
#include "varnit/core/registry.h"
#include "varnit/log/logging.h"
#include "varnit/process/adopted_processes.h"
#include "varnit/process/post_mortem.h"
#include "varnit/yaml/testbed.h"

namespace wispen {

namespace {

Cleaner* cleaner_of(const varnit::ObjectRef& object) {
  auto* cleaner = dynamic_cast<Cleaner*>(object.get());
  if (!cleaner) {
    throw varnit::MissingAttributeError(fmt::format("'{}' object has no attribute 'clean'",
                                                    object ? object->type_name() : "NoneType"));
  }
  return cleaner;
}

std::shared_ptr<const varnit::TestableId> plugin_of(const varnit::ReportingParent* reporter) {
  if (!reporter) return nullptr;
  try {
    return reporter->plugin();
  } catch (const varnit::MissingAttributeError&) {
    return nullptr;  // a reporter without a plug-in entry: the identifier has no parent
  }
}

// The keyword names of a clean call, in the order they are given.
std::vector<std::string> keyword_names(const CleanArguments& kwargs) {
  std::vector<std::string> names{"device"};
  if (kwargs.steps) names.push_back("steps");
  if (kwargs.reporter) names.push_back("reporter");
  return names;
}

void keep_first(std::exception_ptr& first, std::exception_ptr failure) {
  if (!first) first = failure;
}

}  // namespace

void load_worker_module() {
  static std::once_flag once;
  std::call_once(
      once, [] { varnit::Registry::global().add_value(kWorkerModule, "__wispen_infra__", true); });
}

varnit::Value CleanOutcome::to_value() const {
  return varnit::Value::map({{"device", device_name},
                             {"error", error ? error->to_value() : varnit::Value()},
                             {"clean", clean_data},
                             {"processes_left", processes_left}});
}

CleanOutcome CleanOutcome::from_value(const varnit::Value& value) {
  const varnit::Value* device = value.is_map() ? value.as_map().find("device") : nullptr;
  if (!device || !device->is_text()) {
    throw varnit::InvalidValueError("not a clean outcome: the device name is missing");
  }
  CleanOutcome outcome{device->as_text(), std::nullopt, value.get("clean")};
  // A sender that does not say may have left processes.
  const varnit::Value left = value.get("processes_left");
  outcome.processes_left = !left.is_bool() || left.as_bool();
  if (!value.get("error").is_none()) {
    outcome.error = CleanExceptionWithTraceback::from_value(value.get("error"));
  }
  return outcome;
}

std::shared_ptr<varnit::Step> WispenSteps::start(const varnit::List& args,
                                                 const varnit::Map& kwargs, varnit::Value file_,
                                                 varnit::Value line, std::source_location where) {
  std::shared_ptr<varnit::Step> step = varnit::Steps::start(args, kwargs);
  if (file_.is_none() || line.is_none()) {
    bool known = where.line() != 0 && where.file_name() != nullptr && *where.file_name() != '\0';
    file_ = known ? varnit::Value(where.file_name()) : varnit::Value();
    line = known ? varnit::Value(static_cast<long long>(where.line())) : varnit::Value();
  }
  step->source = std::make_shared<varnit::StepSource>(varnit::StepSource{file_, line});
  return step;
}

WispenWorker::WispenWorker(WispenWorkerArgs args)
    : cleaner_object_(std::move(args.cleaner)),
      cleaner_(cleaner_of(cleaner_object_)),
      device_(std::move(args.device)),
      uid_(device_ ? device_->name() : throw varnit::WrongTypeError("a worker needs a device"),
           plugin_of(args.reporter)),
      reporter_(std::make_shared<WispenDeviceReporter>(*this, args.reporter)),
      logfile_(std::move(args.logfile)),
      queue_(std::move(args.queue)),
      timeout_(std::move(args.timeout)),
      debug_(args.debug_),
      logger_(&varnit::get_logger(kWorkerLogger)),
      starting_line_(fmt::format("Starting to clean device '{}' using '{}'", device_->name(),
                                 cleaner_->class_name())),
      finished_line_(fmt::format("Finished cleaning device '{}' using '{}'.", device_->name(),
                                 cleaner_->class_name())) {
  cleaner_kwargs_.device = device_;
  varnit::FullArgSpec argspec = cleaner_->clean_argspec();
  if (argspec.declares_arg("steps")) cleaner_kwargs_.steps = std::make_shared<WispenSteps>(this);
  if (argspec.declares_arg("reporter")) cleaner_kwargs_.reporter = reporter_;
  reporter_->prepare_start();
}

void WispenWorker::start() {
  process_ = varnit::fork_child(
      [this] {
        // What the clean leaves running stays below this worker until the worker ends; the
        // engine then adopts it and knows whose it was.
        try {
          varnit::become_child_subreaper();
          subreaper_ = true;
        } catch (const varnit::OsError&) {
          // The engine adopts such processes at once instead, and still ends them.
        }
        run();
        return 0;
      },
      // A worker whose engine is gone can deliver nothing: it ends, whatever its cleaner does
      // with SIGTERM.
      varnit::ForkOptions{.parent_death_signal = SIGKILL});
}

void WispenWorker::run() {
  varnit::Logger& logger = *logger_;
  // A failure of the worker's own steps: raised once the outcome is sent, so the process ends
  // non-zero, but never in place of the outcome.
  std::exception_ptr own_failure;
  bool section_open = false;
  // Running out of memory is named: the one failure whose own text says nothing of where.
  const std::string doing = fmt::format("cleaning the device '{}'", device_->name());
  try {
    varnit::while_doing(doing, [&] {
      logger.info(starting_line_);
      err_.reset();
      if (debug_ && std::freopen("/dev/stdin", "r", stdin) == nullptr) {
        int err = errno;
        throw varnit::OsError(fmt::format("cannot open '/dev/stdin': {}", strerror(err)));
      }
      reporter_->start();
    });
    section_open = true;
  } catch (const std::exception&) {
    own_failure = std::current_exception();
  }

  if (!own_failure) {
    try {
      varnit::while_doing(doing, [&] {
        cleaner_->clean_argspec().check_keyword_call("clean", keyword_names(cleaner_kwargs_));
        cleaner_->clean(cleaner_kwargs_);
      });
    } catch (const std::exception&) {
      handle_clean_failure(std::current_exception(), own_failure);
    }
  } else {
    // The clean never ran; the device's outcome says why.
    err_ = CleanExceptionWithTraceback(own_failure, device_->name());
    result_ = varnit::Failed.clone("The device could not be cleaned: " + std::string(err_->what()),
                                   err_->tb());
  }

  send_outcome(own_failure);
  if (section_open) {  // the clean ran (it runs exactly when its section was opened)
    logger.info(finished_line_);
  } else {
    logger.error(fmt::format("Did not clean device '{}' using '{}': {}", device_->name(),
                             cleaner_->class_name(), err_->what()));
  }
  if (section_open) {
    try {
      reporter_->stop();
    } catch (const std::exception&) {
      keep_first(own_failure, std::current_exception());
    }
  }
  if (own_failure) std::rethrow_exception(own_failure);
}

void WispenWorker::handle_clean_failure(std::exception_ptr failure,
                                        std::exception_ptr& own_failure) {
  std::string text = fmt::format(
      "Caught error while attempting to clean device:\n  cleaner = {}\n   device = {}\n      pid = "
      "{}\n\n",
      cleaner_->class_name(), device_->str(), getpid());
  try {
    err_.emplace(failure, device_->name());
  } catch (const std::exception&) {
    // The failure cannot be formatted: the record keeps its kind and message.
    err_ = CleanExceptionWithTraceback::from_parts(
        varnit::kind_name(failure), varnit::message_of(failure),
        varnit::kind_name(failure) + ": " + varnit::message_of(failure) + "\n", device_->name());
  }
  try {
    reporter_->add_detail(text + err_->tb());
  } catch (const std::exception&) {
    keep_first(own_failure, std::current_exception());
  }
  result_ = varnit::Failed.clone(text, err_->tb());
  if (debug_) varnit::post_mortem(err_->tb());
}

void WispenWorker::send_outcome(std::exception_ptr& own_failure) {
  // Nothing after the clean starts a process: a subreaper without children now leaves none.
  bool processes_left = !subreaper_ || varnit::has_child_processes();
  try {
    queue_->put(CleanOutcome{device_->name(), err_, device_->clean(), processes_left});
    return;
  } catch (const std::exception&) {
    std::exception_ptr failure = std::current_exception();
    // The outcome cannot be sent as it is (its clean data cannot travel, say): send one without
    // the data that says why, so the device's failure still reaches the engine.
    try {
      std::string why = "the clean outcome could not be sent: " + varnit::message_of(failure);
      queue_->put(CleanOutcome{device_->name(),
                               CleanExceptionWithTraceback::from_parts(
                                   varnit::kind_name(failure), why,
                                   varnit::kind_name(failure) + ": " + why + "\n", device_->name()),
                               varnit::Value(), processes_left});
    } catch (const std::exception&) {
      keep_first(own_failure, failure);
    }
  }
}

}  // namespace wispen
