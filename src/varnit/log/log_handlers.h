// Where log records go. A handler has its own level (records below it are dropped), a formatter,
// and a stream name that tells what it writes to ("<stdout>", "<stderr>", a file path) or nothing.
//
// Handlers write each record at once (stream handlers flush, file handlers make one write() to a
// file opened for appending), so no record sits in a buffer when the process forks and a child
// never writes its parent's records a second time.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnit/log/log_formatters.h"
#include "varnit/log/log_record.h"

namespace varnit {

class Handler {
 public:
  virtual ~Handler() = default;

  /// Sets the handler's level; records below it are not emitted.
  void set_level(int level) { level_ = level; }
  int level() const { return level_; }
  /// Replaces the formatter (null: bare messages).
  void set_formatter(std::shared_ptr<Formatter> formatter) { formatter_ = std::move(formatter); }
  const std::shared_ptr<Formatter>& formatter() const { return formatter_; }

  /// Emits `record` when it passes the handler's level; a failure while emitting is reported on
  /// standard error and never reaches the caller.
  void handle(const LogRecord& record);
  /// Writes `record` out. May throw; handle() contains it.
  virtual void emit(const LogRecord& record) = 0;
  /// Pushes out anything buffered.
  virtual void flush() {}
  /// What the handler writes to ("<stdout>", "<stderr>", a file path), or nothing.
  virtual std::optional<std::string> stream_name() const { return std::nullopt; }
  /// Whether the handler writes to standard output or standard error; records not meant for the
  /// screen skip such a handler.
  virtual bool writes_to_screen() const { return false; }

 protected:
  /// The record through the formatter, or its bare message when there is none; either way shown
  /// by the one rule of varnit/log/shown_text.h.
  std::string format(const LogRecord& record, bool terminal) const;

 private:
  int level_ = kNotSet;
  std::shared_ptr<Formatter> formatter_;
};

/// Writes records, one line each, to a stdio stream.
class StreamHandler : public Handler {
 public:
  /// `name` defaults to "<stdout>" / "<stderr>" for those streams and to nothing otherwise.
  explicit StreamHandler(FILE* stream = stderr, std::optional<std::string> name = std::nullopt);
  void emit(const LogRecord& record) override;
  void flush() override;
  std::optional<std::string> stream_name() const override { return name_; }
  bool writes_to_screen() const override;
  FILE* stream() const { return stream_; }

 private:
  FILE* stream_;
  std::optional<std::string> name_;
  std::optional<bool> terminal_;  // whether the stream is a terminal, asked once
};

/// A log file opened for appending and written one record per write(), so that processes that
/// share it after a fork interleave whole records.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  LogFile(LogFile&& other) noexcept { swap(other); }
  LogFile& operator=(LogFile&& other) noexcept {
    if (this != &other) {
      close();
      swap(other);
    }
    return *this;
  }

  /// Opens `path` (created when missing, appended to when present), closing the previous file.
  /// Throws OsError naming the path when it cannot be opened; the previous file stays open then.
  void open(const std::string& path);
  void close();
  /// Closes the descriptor alone, writing nothing else: for a freshly forked child, whose pages
  /// are its parent's until written.
  void close_descriptor() noexcept;
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  /// Exchanges the files of the two; allocates nothing (safe in a freshly forked child).
  void swap(LogFile& other) noexcept {
    std::swap(fd_, other.fd_);
    path_.swap(other.path_);
  }
  /// Appends `line` and a line feed, allocating nothing. Throws OsError when the write fails.
  void write_line(std::string_view line);

 private:
  int fd_ = -1;
  std::string path_;
};

/// Writes records, one line each, to a file.
class FileHandler : public Handler {
 public:
  /// Opens `path` for appending; throws OsError naming the path when it cannot.
  explicit FileHandler(const std::string& path);
  void emit(const LogRecord& record) override;
  std::optional<std::string> stream_name() const override { return file_.path(); }

 private:
  LogFile file_;
};

/// Keeps every record it is given, for tests.
class CaptureHandler : public Handler {
 public:
  struct Entry {
    int level;
    std::string logger_name;
    std::string message;
    bool operator==(const Entry&) const = default;
  };
  void emit(const LogRecord& record) override;
  const std::vector<Entry>& entries() const { return entries_; }
  /// The messages alone, in order.
  std::vector<std::string> messages() const;
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace varnit
