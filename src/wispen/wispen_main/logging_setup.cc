// Where the run writes: warning capture, console formatters, the run-information directory (or a
// temporary log directory), the task log, the run reporter, the log levels and "env.txt".
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "varnit/core/error.h"
#include "varnit/host/env_report.h"
#include "varnit/host/new_path.h"
#include "varnit/host/replace_file.h"
#include "varnit/log/log_formatters.h"
#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/log/warnings.h"
#include "varnit/process/event_loop.h"
#include "wispen/reporter/standalone.h"
#include "wispen/wispen_main/cli_parsers.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

namespace fs = std::filesystem;

namespace {

// The level `loglevel` names: a level name in any case, or a level number. `option` is the option
// the value was given with, which the failure names.
int requested_level(const varnit::Value& loglevel, const std::string& option) {
  if (loglevel.is_text()) {
    std::string upper = loglevel.as_text();
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    try {
      return varnit::parse_log_level(upper);
    } catch (const varnit::InvalidValueError&) {
      throw varnit::InvalidValueError(
          fmt::format("{}: unknown level '{}' (use DEBUG, INFO, WARNING, ERROR or CRITICAL)",
                      option, loglevel.as_text()));
    }
  }
  if (loglevel.is_int()) return static_cast<int>(loglevel.as_int());
  throw varnit::InvalidValueError(
      fmt::format("{}: a level name or number is needed, not a {}", option, loglevel.type_name()));
}

}  // namespace

std::string WispenMain::option_name(std::string_view dest) const {
  return local_parser ? option_name_for(*local_parser, dest) : std::string(dest);
}

void WispenMain::configure_logging() {
  varnit::enable_warnings_to_log();
  varnit::enable_deprecation_warnings(R"((varnit\..*|morphnet\..*))");

  varnit::Logger& root = varnit::get_logger("");
  for (const auto& handler : root.handlers()) {
    std::optional<std::string> stream;
    try {
      stream = handler->stream_name();
    } catch (const std::exception&) {
      continue;
    }
    if (!stream) continue;
    if (stream->find("stdout") != std::string::npos ||
        stream->find("stderr") != std::string::npos) {
      handler->set_formatter(std::make_shared<varnit::ColouredScreenFormatter>());
    }
  }

  if (!help_requested) {
    if (varnit::truthy(no_logdir) || !varnit::truthy(runinfo_dir)) {
      tmplogdir = std::make_unique<varnit::TemporaryDirectory>("wispen");
      runinfo_dir = nullptr;
    } else {
      // The run's own directory is made new: another run that took the same time stamp keeps
      // its files, and this run takes the next free name.
      std::error_code ec;
      std::string made;
      fs::path parent = fs::path(runinfo_dir.as_text()).parent_path();
      if (!parent.empty()) fs::create_directories(parent, ec);
      if (!ec) made = varnit::make_new_directory(runinfo_dir.as_text(), ec);
      if (ec) {
        // The default lies in the installation, which the user running it may not write.
        throw varnit::OsError(fmt::format(
            "cannot make the run-information directory {}: {} (choose a directory you can write "
            "with {} DIR, and one for the results archive with {} DIR)",
            runinfo_dir.as_text(), ec.message(), option_name("runinfo_dir"),
            option_name("archive_dir")));
      }
      runinfo_dir = made;
    }
    std::string log_directory = runinfo_dir.is_text() ? runinfo_dir.as_text() : tmplogdir->name();
    std::string logfile = (fs::path(log_directory) / "Wispen.log").string();
    varnit::managed_handlers.tasklog->changeFile(logfile);
    root.add_handler(varnit::managed_handlers.tasklog);
    reporter = std::make_shared<WispenReporter>(log_directory, logfile);
  }

  root.set_level(requested_level(loglevel, option_name("loglevel")));
  varnit::get_logger(varnit::kEventLoopLogger).set_level(varnit::kWarning);
}

void WispenMain::write_env_file() {
  varnit::check_varnit_version();
  if (help_requested) return;
  // Made in memory (a few kilobytes) and written whole: a failed write leaves no cut-short file
  // for the archive, and its failure names the file and the system's reason.
  std::ostringstream text;
  text.exceptions(std::ios::badbit);  // memory that runs out must not leave a cut-short text
  varnit::write_runtime_values(text, runtime_env);
  varnit::write_env_variables(text);
  varnit::write_installed_packages(text);
  varnit::write_tcl_pkgs(text);
  varnit::replace_file((fs::path(runinfo_dir.as_text()) / "env.txt").string(), text.view());
}

}  // namespace wispen::wispen_main
