/*
 * Keeps the process-wide logger tree and carries messages through it. A lookup makes the missing
 * loggers from the outermost name down. A message is checked once against the effective level of
 * the logger it was made on, then becomes a record that climbs the parent chain from handler to
 * handler. Failures take the same path after being turned into text. Building the tree, on first
 * use, also registers the flush before forks.
 */
#include "varnit/log/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "fmt/format.h"
#include "varnit/core/error.h"
#include "varnit/core/fork_hooks.h"
#include "varnit/log/shown_text.h"
#include "varnit/log/traceback.h"

namespace varnit {

namespace {

// Loggers are added but never erased, which keeps the raw parent pointers and the references
// handed out by `get_logger` valid.
struct LoggerTree {
  std::unique_ptr<Logger> root;
  // std::map keeps loggers in place (unique_ptr) and lets get_logger look up by string_view.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> named;
  std::function<std::string(std::exception_ptr)> trace_formatter;

  LoggerTree() : root(std::make_unique<Logger>("root", nullptr)) {
    root->set_level(kWarning);
    // Text still buffered at a fork would be copied into the child and could be written twice.
    add_before_fork_hook(flush_all_handlers);
  }
};

// Never destroyed: code that runs during exit may still log.
LoggerTree& tree() {
  static LoggerTree* instance = new LoggerTree;
  return *instance;
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case kNotSet:
      return "NOTSET";
    case kDebug:
      return "DEBUG";
    case kInfo:
      return "INFO";
    case kWarning:
      return "WARNING";
    case kError:
      return "ERROR";
    case kCritical:
      return "CRITICAL";
    default:
      return fmt::format("Level {}", level);
  }
}

int parse_log_level(std::string_view name) {
  std::string upper(name);
  // `toupper` is undefined for negative values other than EOF, so each char goes in as unsigned.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::pair<const char*, int> kNames[] = {
      {"NOTSET", kNotSet}, {"DEBUG", kDebug}, {"INFO", kInfo},         {"WARNING", kWarning},
      {"WARN", kWarning},  {"ERROR", kError}, {"CRITICAL", kCritical}, {"FATAL", kCritical}};
  for (const auto& [known, level] : kNames) {
    if (upper == known) return level;
  }
  throw InvalidValueError(fmt::format("Unknown log level: '{}'", name));
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

int Logger::effective_level() const {
  // Walks up on each call instead of caching, so a level set later on an ancestor takes effect at
  // once. With the root at WARNING, "a" at ERROR and "a.b" unset, "a.b" yields ERROR.
  for (const Logger* logger = this; logger != nullptr; logger = logger->parent_) {
    if (logger->level_ != kNotSet) return logger->level_;
  }
  return kNotSet;
}

void Logger::log(int level, std::string_view msg, LogReach reach) {
  if (!is_enabled_for(level)) return;
  LogRecord record{level,      name_,    std::string(msg),
                   get_time(), getpid(), reach == LogReach::kEverywhere};
  call_handlers(record);
}

void Logger::exception(std::string_view msg, std::exception_ptr e, LogReach reach) {
  // Checked here as well as in `log`, so that a disabled logger doesn't pay for building the
  // trace.
  if (!is_enabled_for(kError)) return;
  if (!e) return log(kError, msg, reach);
  const auto& formatter = tree().trace_formatter;
  std::string trace;
  // A formatter that throws a std::exception costs just the trace: the message is still logged,
  // with a note in the trace's place.
  try {
    trace = formatter ? formatter(e) : format_exception_text(e);
  } catch (const std::exception& failure) {
    trace = fmt::format("(trace unavailable: {})", failure.what());
  }
  while (!trace.empty() && trace.back() == '\n') trace.pop_back();
  log(kError, fmt::format("{}\n{}", msg, trace), reach);
}

void Logger::call_handlers(const LogRecord& record) const {
  bool found = false;
  for (const Logger* logger = this; logger != nullptr; logger = logger->parent_) {
    for (const auto& handler : logger->handlers_) {
      found = true;
      handler->handle(record);
    }
    // Tested after this logger's own handlers have run, so they still see the record when
    // propagation is off. The ancestors' levels are not consulted on the way up.
    if (!logger->propagate) break;
  }
  // `found` is set by attached handlers even when their own level drops the record, so a record
  // refused by all of them doesn't come out here.
  if (!found && record.level >= kWarning && record.on_screen) {
    write_shown(stderr, record.message + "\n");
  }
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  if (!handler) return;
  if (std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) return;
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

Logger& get_logger(std::string_view dotted_name) {
  LoggerTree& loggers = tree();
  if (dotted_name.empty() || dotted_name == "root") return *loggers.root;
  if (auto found = loggers.named.find(dotted_name); found != loggers.named.end()) {
    return *found->second;
  }
  // Make the missing ancestors first, outermost down, so every logger has its parent at hand.
  Logger* parent = loggers.root.get();
  size_t dot = dotted_name.find('.');
  // For "a.b.c" the dots give "a", then "a.b"; each one found or made becomes the parent of the
  // next, and "a.b.c" itself is made after the loop.
  while (dot != std::string_view::npos) {
    std::string_view ancestor = dotted_name.substr(0, dot);
    auto found = loggers.named.find(ancestor);
    if (found == loggers.named.end()) {
      found = loggers.named
                  .emplace(std::string(ancestor),
                           std::make_unique<Logger>(std::string(ancestor), parent))
                  .first;
    }
    parent = found->second.get();
    dot = dotted_name.find('.', dot + 1);
  }
  auto made = loggers.named.emplace(std::string(dotted_name),
                                    std::make_unique<Logger>(std::string(dotted_name), parent));
  return *made.first->second;
}

void flush_all_handlers() {
  LoggerTree& loggers = tree();
  // A handler attached to several loggers is flushed once for each of them.
  for (const auto& handler : loggers.root->handlers()) handler->flush();
  for (const auto& [name, logger] : loggers.named) {
    for (const auto& handler : logger->handlers()) handler->flush();
  }
}

void set_trace_formatter(std::function<std::string(std::exception_ptr)> formatter) {
  // An empty function brings the standard trace back.
  tree().trace_formatter = std::move(formatter);
}

}  // namespace varnit
