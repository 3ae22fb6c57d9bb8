// The clean step of the run and the live log viewer beside it.
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/repr.h"
#include "varnit/log/logging.h"
#include "varnit/process/closing_failure.h"
#include "varnit/process/spawn.h"
#include "wispen/engine/engine.h"
#include "wispen/reporter/standalone.h"
#include "wispen/support/cleandef_devices.h"
#include "wispen/wispen_main/failure_report.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

using varnit::Value;

namespace {

// How long the live log viewer has to end after its terminate request when the run ends.
constexpr auto kViewerGrace = std::chrono::seconds(2);

std::string as_text(const Value& value) {
  return value.is_text() ? value.as_text() : varnit::repr(value);
}

// Logs "Clean finished!" on the root logger when the clean step leaves, whichever way.
class CleanFinishedNote {
 public:
  CleanFinishedNote() = default;
  CleanFinishedNote(const CleanFinishedNote&) = delete;
  CleanFinishedNote& operator=(const CleanFinishedNote&) = delete;
  ~CleanFinishedNote() { varnit::get_logger("").info("Clean finished!"); }
};

}  // namespace

void WispenMain::do_clean_if_required() {
  std::vector<Value> cleandefs;
  for (const auto& entry : cleaninfo["cleaners"].as_map()) cleandefs.push_back(entry.value);
  update_cleandefs_with_actual_device_names(testbed.get(), cleandefs);
  const varnit::Map& devices = cleaninfo["devices"].as_map();
  WispenEngine::update_testbed(*testbed, devices);

  // The report server and every worker are forked from here on, and a fork copies the page table
  // of all the memory the process holds: give back what the set-up freed.
  ::malloc_trim(0);
  reporter->start({
      .result_id = result_id,
      .testbed = testbed ? Value(testbed->name()) : Value(),
      .clean_files = clean_files,
      .submitter = submitter,
      .user = user,
      .cli = cli,
      .host = runtime_env.host.name,
  });
  start_liveview();
  WispenEngine engine =
      WispenEngine::from_cleandefs(cleandefs, varnit::truthy(debug), reporter.get());
  module_logger().info(
      fmt::format("Executing wispen on testbed: {}", testbed ? testbed->name() : "None"));
  module_logger().info(fmt::format("   clean files: {}\n", varnit::repr(clean_files)));

  CleanFinishedNote note;
  auto closing_steps = [this] {
    // Reading the report back for the summary takes a while when the report is large: whatever
    // cuts it short (an interrupt), the report is still closed and written, and neither failure
    // is lost (an interrupt wins). Only the summary mail reads the texts: with mail off the report
    // is not fetched, so that a large one cannot fail a run whose every step succeeded.
    varnit::run_then_close(
        [this] {
          if (!varnit::truthy(no_mail)) generate_task_email_reports();
        },
        [this] { reporter->stop(); });
    stop_liveview();
  };
  try {
    if (!clean_devices.is_none()) {
      std::vector<std::vector<varnit::DeviceRef>> groups;
      for (const auto& group : clean_devices.as_list()) {
        std::vector<varnit::DeviceRef>& devices = groups.emplace_back();
        for (const auto& name : group.as_list()) {
          if (varnit::DeviceRef device = testbed->devices().find(name.as_text())) {
            devices.push_back(std::move(device));
          }
        }
      }
      engine.clean(groups);
    } else {
      engine.clean_testbed(*testbed);
    }
  } catch (const std::exception&) {
    // A closing step that fails too does not hide the clean's failure: both are told, and an
    // interrupt among them is the one that leaves.
    varnit::close_on_failure(std::current_exception(), [&] {
      if (bringup) bringup->set_interactive(false);
      closing_steps();
    });
  } catch (...) {
    // An interrupt or an exit request skips the closing steps (no summary is read back, the
    // topology is not held), but the report is still ended as after any other end of the clean:
    // a report server stuck in its write is stopped and said so, leaving no half-written file.
    varnit::close_on_failure(std::current_exception(), [&] { reporter->stop(); });
  }
  closing_steps();
}

void WispenMain::start_liveview() {
  if (!varnit::truthy(liveview) || !varnit::truthy(runinfo_dir)) {
    liveview_process.reset();
    return;
  }
  std::string directory = as_text(runinfo_dir);
  varnit::get_logger("").debug(fmt::format("runinfo_dir: {}", directory));
  std::vector<std::string> command = {
      "varnit", "logs", "view", directory, "--liveview", "--host", as_text(liveview_host)};
  if (varnit::truthy(liveview_port)) {
    command.insert(command.end(), {"--port", as_text(liveview_port)});
  }
  if (varnit::truthy(liveview_callback_url)) {
    command.insert(command.end(),
                   {"--callback-url", as_text(liveview_callback_url), "--no-browser"});
  }
  if (varnit::truthy(liveview_callback_token)) {
    command.insert(command.end(), {"--callback-token", as_text(liveview_callback_token)});
  }
  command.push_back("-q");
  // The viewer ends with the run, however the run ends.
  liveview_process = varnit::spawn_process(command, {.parent_death_signal = SIGTERM});
}

void WispenMain::stop_liveview() {
  if (liveview_process) liveview_process->terminate();
}

void WispenMain::end_liveview() noexcept {
  // The viewer ends with the run, whichever way the run ends: also when its closing steps did not
  // run, and when it ignores the terminate request (its parent-death signal is that same request).
  // Nothing allocated here: this also runs on the way out of a run that ran out of memory.
  if (liveview_process) {
    varnit::end_each_child([this](const auto& act) { act(*liveview_process); }, kViewerGrace);
  }
}

}  // namespace wispen::wispen_main
