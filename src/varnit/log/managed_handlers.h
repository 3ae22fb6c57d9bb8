// The framework's two process-wide handlers, made on first use and never destroyed:
//
//   managed_handlers.screen   records to standard output ("<stdout>"), framework format;
//   managed_handlers.tasklog  records to the run's log file, chosen with changeFile().
//
// Use them through `->` (managed_handlers.tasklog->changeFile(path)); each converts to a
// std::shared_ptr<Handler> for Logger::add_handler. Attaching them is the program's choice.
//
// Forked children and the task log. A child forked while `enableForked()` is on writes its task
// log to a file of its own in the same directory as the parent's: forked_log_pattern with
// {parent} replaced by the parent's log file name without extension and {pid} by the child's
// process id, followed by the parent's extension. With the parent logging to
// "/runs/x/Wispen.log" and the pattern "{parent}_DeviceLaunch_:pid-{pid}", child 4242 writes
// "/runs/x/Wispen_DeviceLaunch_:pid-4242.log". A child forked inside a next_fork_logfile(name)
// scope writes to `name` instead (a bare file name lies in the parent's log directory; a path with
// a directory part, absolute or relative, is used as given). Any other
// child keeps appending to its parent's file. The switch happens in the child right after fork();
// the scope's file is opened by the parent when the scope starts, so the child only takes over the
// descriptor: a forked child then pays for no path handling, allocation or open of its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "varnit/log/log_handlers.h"

namespace varnit {

inline constexpr std::string_view kDefaultForkedLogPattern = "{parent}:pid-{pid}";

/// The screen handler: a stream handler on standard output with the framework format.
class ScreenHandler : public StreamHandler {
 public:
  ScreenHandler();
};

class TaskLogHandler;

/// A forked child's task log, opened by the parent ahead of the fork (see
/// TaskLogHandler::open_fork_logfile); `file` is closed when it could not be opened.
struct ForkLogFile {
  std::string name;
  LogFile file;
};

/// While alive, processes forked by this one write their task log to the file it names; leaving
/// it restores the name that was pending before.
class ForkLogScope {
 public:
  /// Takes over `previous_file`, the file opened for the name pending before, which was pending
  /// for the children of `previous_owner`.
  ForkLogScope(TaskLogHandler& handler, std::optional<std::string> previous, pid_t previous_owner,
               LogFile& previous_file);
  /// Closes this process's copy of the scope's file.
  ~ForkLogScope();
  ForkLogScope(const ForkLogScope&) = delete;
  ForkLogScope& operator=(const ForkLogScope&) = delete;

 private:
  TaskLogHandler& handler_;
  std::optional<std::string> previous_;
  pid_t previous_owner_;
  LogFile previous_file_;
};

/// The task log: every record of the process to one file, with per-child files after a fork.
/// Records are dropped until a file is chosen.
class TaskLogHandler : public Handler {
 public:
  TaskLogHandler();

  /// Sends records to `path` from now on (appending when it exists). Throws OsError naming the
  /// path when it cannot be opened; the previous file stays in use then.
  void changeFile(const std::string& path);
  /// Closes the log file: records are dropped again until the next changeFile. Throws nothing.
  void closeFile() { file_.close(); }
  /// The current log file, or "" before changeFile and after closeFile.
  const std::string& logfile() const;
  std::optional<std::string> stream_name() const override;

  /// From now on every forked child gets a task log of its own (see the file comment).
  void enableForked() { fork_registered_ = true; }
  /// Forked children keep writing to the parent's task log again.
  void disableForked() { fork_registered_ = false; }
  /// Whether forked children get task logs of their own.
  bool forkRegistered() const { return fork_registered_; }
  /// Name pattern of forked children's task logs, with {parent} and {pid}.
  std::string forked_log_pattern{kDefaultForkedLogPattern};

  /// Makes children forked while the returned scope lives write their task log to `name`, which
  /// is opened (created) here, in this process; when it cannot be, each child tries again.
  [[nodiscard]] ForkLogScope next_fork_logfile(std::string name);
  /// Opens `name` for a child forked later, so that a parent forking several children back to
  /// back opens their files before the first fork.
  ForkLogFile open_fork_logfile(std::string name) const;
  /// As next_fork_logfile(name), with the file `prepared` opened already; allocates nothing.
  [[nodiscard]] ForkLogScope next_fork_logfile(ForkLogFile prepared) noexcept;
  /// The file a child with process id `pid` would write to under forked logging ("" when the
  /// parent has no log file).
  std::string forked_logfile(pid_t pid) const;

  void emit(const LogRecord& record) override;

  /// Switches a freshly forked child to its own file when that is asked for; runs in the child
  /// after every fork. A file that cannot be opened is reported on standard error and the child
  /// keeps the parent's file.
  void after_fork_in_child();

 private:
  friend class ForkLogScope;
  std::string in_log_directory(const std::string& name) const;

  LogFile file_;
  bool fork_registered_ = false;
  std::optional<std::string> next_fork_file_;
  pid_t next_fork_owner_ = -1;  // the process whose children next_fork_file_ is for
  LogFile next_fork_opened_;    // next_fork_file_ opened by this process, when it could be
};

/// A handle on one managed handler: `->` reaches it, and it converts to std::shared_ptr<Handler>.
template <class H>
class ManagedHandlerRef {
 public:
  /// The handler, made on first use.
  std::shared_ptr<H> get() const;
  H* operator->() const { return get().get(); }
  H& operator*() const { return *get(); }
  operator std::shared_ptr<Handler>() const { return get(); }
};

template <>
std::shared_ptr<ScreenHandler> ManagedHandlerRef<ScreenHandler>::get() const;
template <>
std::shared_ptr<TaskLogHandler> ManagedHandlerRef<TaskLogHandler>::get() const;

struct ManagedHandlers {
  ManagedHandlerRef<ScreenHandler> screen;
  ManagedHandlerRef<TaskLogHandler> tasklog;
};

/// The process-wide managed handlers (no state of its own: safe to use at any time).
extern constinit ManagedHandlers managed_handlers;

}  // namespace varnit
