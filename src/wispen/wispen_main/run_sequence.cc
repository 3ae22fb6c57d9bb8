// The run sequence: the steps of a prepared run in their fixed order. A failed step does not stop
// the run, so that teardown, uploads and the summary mail still happen.
#include <exception>
#include <optional>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/out_of_memory.h"
#include "varnit/log/logging.h"
#include "varnit/log/traceback.h"
#include "varnit/process/signals.h"
#include "wispen/wispen_main/failure_report.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/optional_services.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

int WispenMain::run(const varnit::Map& /*kwargs*/) {
  int exit_code = 0;
  std::string msg;
  std::optional<varnit::HttpReply> resp;
  std::vector<varnit::ObjectRef> file_servers;
  const OptionalServices& services = optional_services();

  // An interrupt recorded during the set-up is no step's failure: it ends the program. One
  // recorded while the file servers start is the next step's, so that they are still stopped.
  varnit::check_signals();
  if (services.start_servers && testbed && testbed->has_servers()) {
    file_servers = varnit::while_doing("starting the file servers", [&] {
      return services.start_servers->start_servers(testbed, runinfo_dir);
    });
  }

  // Steps 2 to 5 each catch every failure, interrupts and exit requests included. A signal
  // recorded while a step ran work that never waits is that step's failure too, not the next's.
  // So is every further interrupt recorded before the step's failure is reported (a Control-C
  // pressed again while the step was ending, as while a stuck bring-up worker is stopped): it is
  // reported with that failure, once, and never goes off in a later step.
  // Memory running out is the failure of the step that ran out, which the failure names.
  using varnit::while_doing;
  auto guarded = [&](auto&& step) {
    try {
      varnit::hold_memory_reserve();  // again, if an earlier step's failure used it
      step();
      varnit::check_signals();
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      msg = process_exception(failure, false);
      exit_code = 1;
      std::optional<int> further = varnit::take_recorded_interrupts();
      if (varnit::failure_is<varnit::KeyboardInterrupt>(failure)) {
        ending_interrupt = failure;
      } else if (further) {
        ending_interrupt = std::make_exception_ptr(varnit::KeyboardInterrupt{*further});
      }
    }
  };
  guarded([this] {
    while_doing("launching the dynamic topology",
                [this] { launch_dynamic_topology_if_required(); });
    while_doing("cleaning the devices", [this] { do_clean_if_required(); });
  });
  guarded([this] {
    while_doing("tearing down the dynamic topology",
                [this] { teardown_dynamic_topology_if_required(); });
  });
  guarded([this] {
    while_doing("uploading the results", [this] { upload_results_to_jolter_if_required(); });
  });
  if (services.INTERNAL && !varnit::truthy(no_upload)) {
    guarded([this, &resp] {
      resp = while_doing("uploading the results archive",
                         [this] { return upload_results_to_lirra(); });
    });
  }

  if (!varnit::truthy(no_mail)) {
    try {
      varnit::hold_memory_reserve();
      while_doing("sending the summary e-mail",
                  [&] { send_detailed_clean_email_report_to_user(resp, msg); });
    } catch (const std::exception& failure) {
      module_logger().error("Failed to send email.");
      module_logger().error(failure.what());
    }
    varnit::check_signals();  // an interrupt during the mail leaves the run
  }

  for (const auto& server : file_servers) {
    try {
      auto file_server = std::dynamic_pointer_cast<FileServer>(server);
      if (!file_server) {
        throw varnit::MissingAttributeError("file server " +
                                            (server ? server->type_name() : std::string("None")) +
                                            " has no exit operation");
      }
      file_server->exit();
    } catch (const std::exception&) {
      std::string trace = varnit::format_exception_text(std::current_exception());
      if (trace.ends_with('\n')) trace.pop_back();
      module_logger().warning("Issue stopping file server:\n" + trace);
    }
  }
  varnit::check_signals();  // an interrupt while the file servers stopped leaves the run

  cleanup();
  return exit_code;
}

void WispenMain::cleanup() {
  if (tmplogdir) tmplogdir->cleanup();
}

}  // namespace wispen::wispen_main
