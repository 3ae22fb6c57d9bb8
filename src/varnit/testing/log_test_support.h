// Helpers shared by the logging tests: a scratch directory, whole-file reads, and scopes that put
// the process-wide logging state (loggers, the task log, the warning settings) back as they were.
#pragma once

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/log/warnings.h"

namespace varnit::test_support {

/// A fresh directory under the system's temporary area, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnit_log_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The whole content of `path` ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Keeps the level, `propagate` and handlers of the logger `name` ("" for the root) and puts them
/// back when the scope ends.
class ScopedLoggerState {
 public:
  explicit ScopedLoggerState(std::string_view name = "")
      : logger_(get_logger(name)),
        level_(logger_.level()),
        propagate_(logger_.propagate),
        handlers_(logger_.handlers()) {}
  ~ScopedLoggerState() {
    std::vector<std::shared_ptr<Handler>> attached = logger_.handlers();
    for (const auto& handler : attached) logger_.remove_handler(handler);
    for (const auto& handler : handlers_) logger_.add_handler(handler);
    logger_.propagate = propagate_;
    logger_.set_level(level_);
  }
  ScopedLoggerState(const ScopedLoggerState&) = delete;
  ScopedLoggerState& operator=(const ScopedLoggerState&) = delete;

 private:
  Logger& logger_;
  int level_;
  bool propagate_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

/// Keeps the task log's file, forked logging and name pattern and puts them back when the scope
/// ends (closing the file a test chose when there was none before).
class ScopedTaskLog {
 public:
  ScopedTaskLog()
      : logfile_(managed_handlers.tasklog->logfile()),
        forked_(managed_handlers.tasklog->forkRegistered()),
        pattern_(managed_handlers.tasklog->forked_log_pattern) {}
  ~ScopedTaskLog() {
    TaskLogHandler& tasklog = *managed_handlers.tasklog;
    if (logfile_.empty()) {
      tasklog.closeFile();
    } else if (tasklog.logfile() != logfile_) {
      try {
        tasklog.changeFile(logfile_);
      } catch (const std::exception&) {
        tasklog.closeFile();  // the old file is gone: better no task log than the test's
      }
    }
    if (forked_) {
      tasklog.enableForked();
    } else {
      tasklog.disableForked();
    }
    tasklog.forked_log_pattern = pattern_;
  }
  ScopedTaskLog(const ScopedTaskLog&) = delete;
  ScopedTaskLog& operator=(const ScopedTaskLog&) = delete;

 private:
  std::string logfile_;
  bool forked_;
  std::string pattern_;
};

/// Puts the warning settings back to the initial ones, which every test starts from, when the
/// scope ends.
class ScopedWarningSettings {
 public:
  ScopedWarningSettings() = default;
  ~ScopedWarningSettings() { reset_warning_settings(); }
  ScopedWarningSettings(const ScopedWarningSettings&) = delete;
  ScopedWarningSettings& operator=(const ScopedWarningSettings&) = delete;
};

}  // namespace varnit::test_support
