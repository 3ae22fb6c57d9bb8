// What the tests of the run's closing steps share: a scratch run-information directory and a
// capture of the module logger.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "varnit/log/log_handlers.h"
#include "varnit/log/logging.h"
#include "varnit/testing/log_test_support.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_report_state.h"

namespace wispen::wispen_main::testing {

/// Records what the module logger logs, at every level, while it lives.
class ModuleLogCapture {
 public:
  ModuleLogCapture() : logger_(varnit::get_logger(kModuleLoggerName)) {
    saved_level_ = logger_.level();
    logger_.set_level(varnit::kDebug);
    logger_.add_handler(capture_);
  }
  ~ModuleLogCapture() {
    logger_.remove_handler(capture_);
    logger_.set_level(saved_level_);
  }
  const std::vector<varnit::CaptureHandler::Entry>& entries() const { return capture_->entries(); }
  std::vector<std::string> messages() const { return capture_->messages(); }
  /// The messages logged at `level`, in order.
  std::vector<std::string> at(int level) const {
    std::vector<std::string> found;
    for (const auto& entry : entries()) {
      if (entry.level == level) found.push_back(entry.message);
    }
    return found;
  }

 private:
  varnit::Logger& logger_;
  int saved_level_;
  std::shared_ptr<varnit::CaptureHandler> capture_ = std::make_shared<varnit::CaptureHandler>();
};

/// A scratch directory holding "runinfo" (made, empty) and the place of "archive" (not made),
/// with a state that points at both.
class RunDirectories {
 public:
  RunDirectories() {
    std::filesystem::create_directory(runinfo());
    state.runinfo_dir = runinfo().string();
    state.archive_dir = archive().string();
  }
  std::filesystem::path runinfo() const { return root_.path() / "runinfo"; }
  std::filesystem::path archive() const { return root_.path() / "archive"; }
  /// Writes `content` to `relative` under the run-information directory.
  void write(const std::string& relative, const std::string& content) const {
    std::filesystem::path path = runinfo() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  /// Every regular file under the archive directory.
  std::vector<std::filesystem::path> archive_files() const {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(archive())) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive())) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }

  RunReportState state;

 private:
  varnit::test_support::TempDir root_;
};

}  // namespace wispen::wispen_main::testing
