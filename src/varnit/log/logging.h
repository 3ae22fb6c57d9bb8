// Named loggers in a tree. "a.b.c" is a child of "a.b", which is a child of "a", which is a child
// of the root logger. A logger without a level of its own takes the level of its nearest ancestor
// that has one; the root starts at WARNING. A record that passes the level of the logger it was
// made on goes to that logger's handlers and then, while `propagate` is true, to its ancestors'
// handlers (each handler applies its own level). When no handler is found anywhere, records at
// WARNING and above go to standard error as bare messages, so nothing serious is lost before
// logging is configured.
//
// Messages are finished texts: callers format them (fmt::format) before the call.
// The logger tree is process-wide state; the process is single-threaded by design, so it takes no
// locks. A forked child inherits it with the rest of memory.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/log/log_handlers.h"
#include "varnit/log/log_record.h"

namespace varnit {

/// Which handlers a record goes to: all of them, or only those that do not write to standard
/// output or standard error (the run's log files), for what the user is shown elsewhere in short.
enum class LogReach { kEverywhere, kOffScreen };

class Logger {
 public:
  Logger(std::string name, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// The dotted name ("root" for the root logger).
  const std::string& name() const { return name_; }
  /// The nearest ancestor logger, null for the root.
  Logger* parent() const { return parent_; }

  /// Sets this logger's own level (kNotSet: inherit from the ancestors).
  void set_level(int level) { level_ = level; }
  /// This logger's own level (kNotSet when it inherits).
  int level() const { return level_; }
  /// The level in force: its own, else the nearest ancestor's that is set, else kNotSet.
  int effective_level() const;
  /// Whether a record at `level` passes this logger.
  bool is_enabled_for(int level) const { return level >= effective_level(); }

  void debug(std::string_view msg) { log(kDebug, msg); }
  void info(std::string_view msg) { log(kInfo, msg); }
  void warning(std::string_view msg) { log(kWarning, msg); }
  void error(std::string_view msg) { log(kError, msg); }
  void critical(std::string_view msg) { log(kCritical, msg); }
  /// Logs `msg` at `level` when this logger is enabled for it, to the handlers `reach` names.
  /// Throws nothing.
  void log(int level, std::string_view msg, LogReach reach = LogReach::kEverywhere);
  /// Logs `msg` at ERROR followed by a line feed and the trace text of `e` (see
  /// set_trace_formatter); just `msg` when `e` is null. Throws nothing.
  void exception(std::string_view msg, std::exception_ptr e = std::current_exception(),
                 LogReach reach = LogReach::kEverywhere);

  /// Attaches `handler`; a handler already attached is not attached twice.
  void add_handler(std::shared_ptr<Handler> handler);
  /// Detaches `handler` when it is attached.
  void remove_handler(const std::shared_ptr<Handler>& handler);
  /// The attached handlers, in the order they were attached.
  const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }

  /// Whether records also go to the ancestors' handlers.
  bool propagate = true;

 private:
  void call_handlers(const LogRecord& record) const;

  std::string name_;
  Logger* parent_;
  int level_ = kNotSet;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

/// The logger of that dotted name, made on first use with its ancestors; "" or "root" is the root.
/// The reference stays valid for the life of the process. Throws nothing.
Logger& get_logger(std::string_view dotted_name);

/// Flushes every handler attached to any logger (also run before every fork).
void flush_all_handlers();

/// Sets how Logger::exception turns a failure into trace text (lines, "\n"-separated). The default
/// is the standard trace (varnit/log/traceback.h).
void set_trace_formatter(std::function<std::string(std::exception_ptr)> formatter);

}  // namespace varnit
