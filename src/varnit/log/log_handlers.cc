/*
 * Delivers log records to streams, files or memory. Handler::handle filters a record by level and
 * screen use, then calls the subclass's emit and turns its standard exceptions into a note on
 * standard error. The stream and file handlers get their text from Handler::format and write it
 * out at once; the capturing one stores the record's fields instead.
 */
#include "varnit/log/log_handlers.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "fmt/format.h"
#include "varnit/core/error.h"
#include "varnit/log/shown_text.h"

namespace varnit {

void Handler::handle(const LogRecord& record) {
  if (record.level < level_) return;
  if (!record.on_screen && writes_to_screen()) return;
  try {
    emit(record);
  } catch (const std::bad_alloc&) {
    std::fputs("--- Logging error ---\nout of memory while writing a log record\n", stderr);
  } catch (const std::exception& e) {
    // Logging must not turn into a failure of the code that logs.
    write_shown(stderr, std::string("--- Logging error ---\n") + e.what() + "\n");
  }
}

std::string Handler::format(const LogRecord& record, bool terminal) const {
  if (formatter_) return formatter_->format(record, terminal);
  std::string shown;
  append_shown(shown, record.message, {});  // a bare message has no lead to forge
  return shown;
}

namespace {
std::optional<std::string> standard_stream_name(FILE* stream) {
  if (stream == stdout) return "<stdout>";
  if (stream == stderr) return "<stderr>";
  return std::nullopt;
}
}  // namespace

StreamHandler::StreamHandler(FILE* stream, std::optional<std::string> name)
    : stream_(stream), name_(name ? std::move(name) : standard_stream_name(stream)) {}

void StreamHandler::emit(const LogRecord& record) {
  // Asked at the first record and then kept, so a stream redirected later is still treated as it
  // was at first.
  if (!terminal_) {
    int fd = fileno(stream_);
    terminal_ = fd >= 0 && isatty(fd) == 1;
  }
  std::string line = format(record, *terminal_);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

void StreamHandler::flush() { std::fflush(stream_); }

bool StreamHandler::writes_to_screen() const {
  // Compares descriptors, not FILE pointers, so another FILE opened on descriptor 1 or 2 also
  // counts as the screen, although standard_stream_name gives it no name.
  int fd = fileno(stream_);
  return fd == STDOUT_FILENO || fd == STDERR_FILENO;
}

LogFile::~LogFile() { close(); }

void LogFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw OsError(fmt::format("Cannot open log file '{}': {}", path, std::strerror(errno)));
  }
  // The old file is closed only once the new one is open, so a failed open leaves the previous log
  // in use.
  close();
  fd_ = fd;
  path_ = path;
}

void LogFile::close_descriptor() noexcept {
  // Leaves path_ as it was, unlike close().
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

void LogFile::write_line(std::string_view line) {
  // With no file open the line is dropped silently.
  if (fd_ < 0) return;
  // The line and its line feed in one call: a forked worker logs without allocating, and lines
  // of processes appending to one file stay whole.
  static const char kLineFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                    {const_cast<char*>(&kLineFeed), 1}};
  iovec* pending = parts;
  int count = 2;
  // writev may take only part of the data. If 4 bytes of "abcdef" go out, the first part shrinks
  // to "ef" and the next call sends "ef" and the line feed.
  while (count > 0) {
    ssize_t n = ::writev(fd_, pending, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(fmt::format("Cannot write log file '{}': {}", path_, std::strerror(errno)));
    }
    auto written = static_cast<size_t>(n);
    // Steps over parts written in full. An empty line has length 0 and is passed at once, leaving
    // just the line feed to count.
    while (count > 0 && written >= pending->iov_len) {
      written -= pending->iov_len;
      ++pending;
      --count;
    }
    if (count > 0) {
      pending->iov_base = static_cast<char*>(pending->iov_base) + written;
      pending->iov_len -= written;
    }
  }
}

FileHandler::FileHandler(const std::string& path) {
  file_.open(path);
  set_formatter(std::make_shared<Formatter>(kDefaultLogFormat));
}

void FileHandler::emit(const LogRecord& record) { file_.write_line(format(record, false)); }

// Stores the message as logged, without the formatter or the masking and escaping that
// Handler::format applies.
void CaptureHandler::emit(const LogRecord& record) {
  entries_.push_back({record.level, record.logger_name, record.message});
}

std::vector<std::string> CaptureHandler::messages() const {
  std::vector<std::string> out;
  for (const Entry& entry : entries_) out.push_back(entry.message);
  return out;
}

}  // namespace varnit
