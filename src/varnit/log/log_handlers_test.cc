#include "varnit/log/log_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(Handler, FailureWhileEmittingStaysInside) {
  struct Failing : Handler {
    void emit(const LogRecord&) override { throw OsError("disk full"); }
  } failing;
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(failing.handle(record(kError, "x")));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("disk full"));
}

TEST(StreamHandler, WritesOneLinePerRecordAndNamesStandardStreams) {
  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  StreamHandler handler(stream, "memory");
  handler.set_formatter(std::make_shared<Formatter>("{levelname}:{message}"));
  handler.handle(record(kInfo, "one"));
  handler.handle(record(kError, "two\nlines"));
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
  FileHandler handler(path.string());
  handler.set_formatter(std::make_shared<Formatter>("%{name}-{levelname}: {message}"));
  handler.handle(record(kWarning, "first"));
  handler.handle(record(kDebug, "second"));
  EXPECT_EQ(read_file(path), "earlier\n%t-WARNING: first\n%t-DEBUG: second\n");
  EXPECT_EQ(handler.stream_name(), path.string());
}

TEST(FileHandler, UnopenableFileIsAnOsErrorNamingThePath) {
  test_support::TempDir dir;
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
