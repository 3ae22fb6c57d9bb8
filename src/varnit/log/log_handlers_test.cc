/*
 * Drives the log handlers directly, with no logger in between, so a record meets just the
 * handler's own level check, formatter and output. One helper builds the records and fixes the
 * logger name at "t"; the tests then read back what was captured, written to a temporary stream or
 * file, or printed on standard error. Failures differ by moment: one while emitting is contained
 * in the handler, one while opening a file is thrown to the caller.
 */
#include "varnit/log/log_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>

#include "varnit/core/error.h"
#include "varnit/testing/log_test_support.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

LogRecord record(int level, std::string message) {
  return LogRecord{level, "t", std::move(message), get_time(), 1};
}

TEST(Handler, DropsRecordsBelowItsLevel) {
  CaptureHandler handler;
  handler.set_level(kWarning);
  handler.handle(record(kInfo, "info"));
  handler.handle(record(kWarning, "warning"));
  handler.handle(record(kCritical, "critical"));
  EXPECT_THAT(handler.messages(), ::testing::ElementsAre("warning", "critical"));
}

// What a failing handler says on standard error names the failure; running out of memory, whose
// own text ("std::bad_alloc") says nothing, is named as such.
TEST(Handler, FailureWhileEmittingStaysInside) {
  struct Case {
    std::function<void()> failure;
    const char* said;
  } cases[] = {
      {[] { throw OsError("disk full"); }, "--- Logging error ---\ndisk full\n"},
      {[] { throw std::bad_alloc(); },
       "--- Logging error ---\nout of memory while writing a log record\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    // The function is held by reference, so `cases` must outlive the handler, which is rebuilt on
    // each turn of the loop.
    struct Failing : Handler {
      explicit Failing(const std::function<void()>& fail) : fail_(fail) {}
      void emit(const LogRecord&) override { fail_(); }
      const std::function<void()>& fail_;
    } failing(c.failure);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(failing.handle(record(kError, "x")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
  }
}

TEST(StreamHandler, WritesOneLinePerRecordAndNamesStandardStreams) {
  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  StreamHandler handler(stream, "memory");
  handler.set_formatter(std::make_shared<Formatter>("{levelname}:{message}"));
  handler.handle(record(kInfo, "one"));
  handler.handle(record(kError, "two\nlines"));
  // The handler wrote through this same stream, so it has to be repositioned to the start before
  // it can be read.
  std::rewind(stream);
  char buffer[64] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, stream);
  std::fclose(stream);
  EXPECT_EQ(std::string(buffer, n), "INFO:one\nERROR:two\nlines\n");

  EXPECT_EQ(StreamHandler(stdout).stream_name(), "<stdout>");
  EXPECT_EQ(StreamHandler(stderr).stream_name(), "<stderr>");
  EXPECT_EQ(StreamHandler(stream).stream_name(), std::nullopt);
  EXPECT_EQ(handler.stream_name(), "memory");
}

TEST(FileHandler, AppendsFormattedRecordsAndNamesItsPath) {
  test_support::TempDir dir;
  fs::path path = dir.path() / "run.log";
  { std::ofstream(path) << "earlier\n"; }
  // The temporary stream above is closed by now, so "earlier\n" is in the file before the handler
  // opens it.
  FileHandler handler(path.string());
  // The leading '%' is plain text to this format: only the braces are replaced, giving
  // "%t-WARNING: first".
  handler.set_formatter(std::make_shared<Formatter>("%{name}-{levelname}: {message}"));
  handler.handle(record(kWarning, "first"));
  handler.handle(record(kDebug, "second"));
  EXPECT_EQ(read_file(path), "earlier\n%t-WARNING: first\n%t-DEBUG: second\n");
  EXPECT_EQ(handler.stream_name(), path.string());
}

TEST(FileHandler, UnopenableFileIsAnOsErrorNamingThePath) {
  test_support::TempDir dir;
  // The directory "missing" is never created, so opening a file in it has to fail.
  std::string path = (dir.path() / "missing" / "run.log").string();
  try {
    FileHandler handler(path);
    FAIL() << "opened " << path;
  } catch (const OsError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(path));
  }
}

}  // namespace
}  // namespace varnit
