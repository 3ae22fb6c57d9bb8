#include "varnit/log/managed_handlers.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "varnit/log/shown_text.h"

namespace varnit {

constinit ManagedHandlers managed_handlers{};

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Null until the task log is first used; the fork handler reads it without making it.
TaskLogHandler* made_tasklog = nullptr;

void tasklog_after_fork_in_child() {
  if (made_tasklog != nullptr) made_tasklog->after_fork_in_child();
}

}  // namespace

ScreenHandler::ScreenHandler() : StreamHandler(stdout) {
  set_formatter(std::make_shared<Formatter>(kDefaultLogFormat));
}

ForkLogScope::ForkLogScope(TaskLogHandler& handler, std::optional<std::string> previous,
                           pid_t previous_owner, LogFile& previous_file)
    : handler_(handler), previous_(std::move(previous)), previous_owner_(previous_owner) {
  previous_file_.swap(previous_file);
}

ForkLogScope::~ForkLogScope() {
  handler_.next_fork_file_ = std::move(previous_);
  handler_.next_fork_owner_ = previous_owner_;
  handler_.next_fork_opened_.swap(previous_file_);
  previous_file_.close();
}

TaskLogHandler::TaskLogHandler() { set_formatter(std::make_shared<Formatter>(kDefaultLogFormat)); }

void TaskLogHandler::changeFile(const std::string& path) { file_.open(path); }

const std::string& TaskLogHandler::logfile() const { return file_.path(); }

std::optional<std::string> TaskLogHandler::stream_name() const {
  if (!file_.is_open()) return std::nullopt;
  return file_.path();
}

ForkLogScope TaskLogHandler::next_fork_logfile(std::string name) {
  return next_fork_logfile(open_fork_logfile(std::move(name)));
}

ForkLogFile TaskLogHandler::open_fork_logfile(std::string name) const {
  ForkLogFile prepared{std::move(name), {}};
  try {
    prepared.file.open(in_log_directory(prepared.name));
  } catch (const std::exception&) {
    // Each child tries again, and says why it cannot.
  }
  return prepared;
}

ForkLogScope TaskLogHandler::next_fork_logfile(ForkLogFile prepared) noexcept {
  std::optional<std::string> previous = std::move(next_fork_file_);
  pid_t previous_owner = std::exchange(next_fork_owner_, getpid());
  next_fork_file_ = std::move(prepared.name);
  next_fork_opened_.swap(prepared.file);  // `prepared.file` holds the previous scope's file now
  return ForkLogScope(*this, std::move(previous), previous_owner, prepared.file);
}

std::string TaskLogHandler::in_log_directory(const std::string& name) const {
  std::filesystem::path path(name);
  // A name with a directory part is a path already (relative to the working directory, as the
  // parent's own log path is): joining it again would double a relative log directory.
  if (path.has_parent_path() || !file_.is_open()) return name;
  return (std::filesystem::path(file_.path()).parent_path() / path).string();
}

std::string TaskLogHandler::forked_logfile(pid_t pid) const {
  if (!file_.is_open()) return "";
  std::filesystem::path parent(file_.path());
  std::string name = replace_all(forked_log_pattern, "{parent}", parent.stem().string());
  name = replace_all(std::move(name), "{pid}", std::to_string(pid));
  return in_log_directory(name + parent.extension().string());
}

void TaskLogHandler::emit(const LogRecord& record) {
  if (file_.is_open()) file_.write_line(format(record, false));
}

void TaskLogHandler::after_fork_in_child() {
  // A scope is for the children of the process that made it, not for grandchildren forked later.
  // Its name stays in place here: freeing it would write to pages the child shares with its parent.
  bool scoped = next_fork_file_ && next_fork_owner_ == getppid();
  if (scoped && next_fork_opened_.is_open()) {
    // Taken over as the parent opened it: the parent's log is closed, nothing is allocated.
    file_.swap(next_fork_opened_);
    next_fork_opened_.close_descriptor();
    return;
  }
  std::string target;
  if (scoped) {
    target = in_log_directory(*next_fork_file_);
  } else if (fork_registered_) {
    target = forked_logfile(getpid());
  }
  if (target.empty()) return;
  try {
    file_.open(target);
  } catch (const std::exception& e) {
    write_shown(stderr, std::string(e.what()) + "; the task log stays in the parent's file\n");
  }
}

template <>
std::shared_ptr<ScreenHandler> ManagedHandlerRef<ScreenHandler>::get() const {
  // Never destroyed: code that runs during exit may still log.
  static auto* screen = new std::shared_ptr<ScreenHandler>(std::make_shared<ScreenHandler>());
  return *screen;
}

template <>
std::shared_ptr<TaskLogHandler> ManagedHandlerRef<TaskLogHandler>::get() const {
  static auto* tasklog = [] {
    auto* handler = new std::shared_ptr<TaskLogHandler>(std::make_shared<TaskLogHandler>());
    made_tasklog = handler->get();
    pthread_atfork(nullptr, nullptr, tasklog_after_fork_in_child);
    return handler;
  }();
  return *tasklog;
}

}  // namespace varnit
