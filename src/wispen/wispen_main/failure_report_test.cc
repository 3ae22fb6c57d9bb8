/*
 * Checks what process_exception returns, logs and prints for different kinds of failure. A
 * capturing handler on the module's logger records the log entries, and standard output is
 * captured where bare text is expected. Most tests pass false for the mail; the one that mails
 * points the relay at a port that refuses connections.
 */
#include "wispen/wispen_main/failure_report.h"

#include <gtest/gtest.h>

#include <memory>

#include "varnit/log/logging.h"
#include "varnit/net/email.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/testing/test_servers.h"
#include "wispen/support/exceptions.h"
#include "wispen/wispen_main/module_constants.h"

namespace wispen::wispen_main {
namespace {

// The option-parsing failure is recognised by its kind's name alone.
class ArgsParseError : public varnit::Error {
 public:
  using Error::Error;
  // Only this string links the class to the code under test, which compares kind names and does
  // not know this type.
  const char* kind() const noexcept override { return "ArgsParseError"; }
};

class ProcessException : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.add_handler(capture_);
    // Lowers the level to debug so that the logger's own threshold does not hide an entry from the
    // capture.
    logger_.set_level(varnit::kDebug);
  }

  // Throws and catches the failure to get an exception_ptr as a handler would see it. Taking E by
  // value keeps the concrete type, on which the check for FailedToCreateBringupWorker depends.
  template <typename E>
  std::exception_ptr raised(E failure) {
    try {
      throw failure;
    } catch (...) {
      return std::current_exception();
    }
  }

  // Declared before the capture handler and built before SetUp runs, so it exists before the test
  // changes the logger.
  varnit::test_support::ScopedLoggerState logger_state_{kModuleLoggerName};
  varnit::Logger& logger_ = varnit::get_logger(kModuleLoggerName);
  std::shared_ptr<varnit::CaptureHandler> capture_ = std::make_shared<varnit::CaptureHandler>();
};

TEST_F(ProcessException, MessageWithTextHoldsTheTextAndTheTrace) {
  std::exception_ptr failure = raised(varnit::InvalidValueError("bad clean file"));
  std::string msg = process_exception(failure, false);
  const std::string head =
      "Wispen has failed at an early stage (main) with the following error:\r\n\r\nbad clean "
      "file\nTraceback (most recent call last):\n";
  EXPECT_EQ(msg.substr(0, head.size()), head);
  // Only the start and the end are compared, because the frames between them depend on the build.
  EXPECT_TRUE(msg.ends_with("InvalidValueError: bad clean file\n")) << msg;
  // Comparing the whole list also proves that the message was logged exactly once.
  EXPECT_EQ(capture_->messages(), std::vector<std::string>{msg});
  EXPECT_EQ(capture_->entries()[0].level, varnit::kError);
}

TEST_F(ProcessException, MessageWithoutTextIsFollowedDirectlyByTheTrace) {
  std::string msg = process_exception(raised(varnit::InvalidValueError("")), false);
  const std::string head = "Wispen has failed at an early stage (main).\nTraceback";
  EXPECT_EQ(msg.substr(0, head.size()), head);
  // Without a text, the trace's last line is the bare kind name, with no colon after it.
  EXPECT_TRUE(msg.ends_with("\nInvalidValueError\n")) << msg;
}

TEST_F(ProcessException, BareTextOnStandardOutputForParseAndBringupFailures) {
  // One case for each way to be recognised: by kind name, by the word in the text of another kind,
  // and by exception type.
  struct Case {
    std::exception_ptr failure;
    std::string printed;
  } cases[] = {
      {raised(ArgsParseError("wispen: error: argument -loglevel: expected one argument")),
       "wispen: error: argument -loglevel: expected one argument\n"},
      {raised(varnit::InvalidValueError("raised as ArgsParseError by a caller")),
       "raised as ArgsParseError by a caller\n"},
      {raised(exceptions::FailedToCreateBringupWorker()),
       exceptions::FailedToCreateBringupWorker().message() + "\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    std::string msg = process_exception(c.failure, false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    // The trace is missing from the printed text but must still be in the returned message.
    EXPECT_NE(msg.find("Traceback"), std::string::npos);
  }
  // Checked after the loop, so it covers the three cases together: what is printed is not logged
  // as well.
  EXPECT_TRUE(capture_->entries().empty());
}

// A mail that fails is logged with its reason, and the message is still returned.
TEST_F(ProcessException, FailedMailIsLoggedWithItsReasonAndTheMessageStillReturned) {
  varnit::testing::RefusingPort relay;  // no relay listens there
  const std::string address = "127.0.0.1:" + std::to_string(relay.port());
  wispen_test::ScopedEnv relay_setting(varnit::kMailRelayVariable, address);
  std::string msg = process_exception(raised(varnit::OsError("disk full")), true);
  EXPECT_NE(msg.find("disk full"), std::string::npos);
  // The three entries are the failure message, the fixed line about the mail and the reason.
  // Asserting the count first keeps the indexing below in range.
  ASSERT_EQ(capture_->messages().size(), 3u);
  EXPECT_EQ(capture_->messages()[1], "Failed to send email.");
  // The reason must name the relay address, so that the log shows which relay could not be
  // reached.
  EXPECT_NE(capture_->messages()[2].find(address), std::string::npos) << capture_->messages()[2];
}

TEST_F(ProcessException, InterruptIsReportedLikeAFailure) {
  std::string msg = process_exception(raised(varnit::KeyboardInterrupt{}), false);
  // The interrupt has no text of its own, so the short opening is used and its name appears only
  // through the trace.
  EXPECT_TRUE(msg.starts_with("Wispen has failed at an early stage (main).\n")) << msg;
  EXPECT_NE(msg.find("KeyboardInterrupt"), std::string::npos);
}

}  // namespace
}  // namespace wispen::wispen_main
