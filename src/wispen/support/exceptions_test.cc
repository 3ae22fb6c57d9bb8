/*
 * Checks how failures turn into text and how a bring-up failure is wrapped for the user.
 * worker_failure builds a two-link chain, an OsError as the context of an InvalidValueError, and
 * hands it on as an exception_ptr. The tests compare the package's formatting with varnit's own
 * functions on that same pointer, then follow it through BringupExceptionWithTraceback into the
 * BringupWorkerException made from it. Exact texts are compared where the wording is fixed, and
 * substrings where stack frames vary.
 */
#include "wispen/support/exceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "varnit/log/traceback.h"

namespace wispen::exceptions {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Kept out of line so that it has a stack frame of its own; a later test looks for this function's
// name in the trace, and inlining could remove it.
[[gnu::noinline]] void fail_in_worker() { throw varnit::OsError("device unreachable"); }

// Returns the InvalidValueError with the OsError still attached, because the second throw happens
// while the first is being handled. The pointer keeps the exception alive after both handlers have
// ended.
std::exception_ptr worker_failure() {
  try {
    try {
      fail_in_worker();
    } catch (const varnit::Error&) {
      throw varnit::InvalidValueError("launch failed");  // the OsError is its context
    }
  } catch (...) {
    return std::current_exception();
  }
  // Not reached, since fail_in_worker always throws; it only gives every path a return value.
  return nullptr;
}

TEST(PackageFormatExceptionTest, GivesTheStandardLinesWithChainedFailures) {
  std::exception_ptr failure = worker_failure();
  // The kind name passed here differs from the real one, yet the lines must equal varnit's: the
  // kind shown comes from the exception, not from this argument.
  std::vector<std::string> lines = format_exception("AnyKind", failure);
  EXPECT_EQ(lines, varnit::format_exception_lines(failure));
  EXPECT_EQ(lines.back(), "InvalidValueError: launch failed\n");
  for (const std::string& line : lines) EXPECT_THAT(line, EndsWith("\n"));
  std::string text = varnit::format_exception_text(failure);
  EXPECT_THAT(text, HasSubstr("OsError: device unreachable\n"));

  varnit::RawStack here = varnit::RawStack::capture();
  // With a captured stack the frames are added ahead of the closing exception line. The entry
  // before the last is therefore the innermost frame, this test's body, whose class name gtest
  // builds from the test name.
  std::vector<std::string> with_trace = format_exception("InvalidValueError", failure, &here);
  ASSERT_GE(with_trace.size(), 2u);
  EXPECT_THAT(with_trace[with_trace.size() - 2], HasSubstr("GivesTheStandardLinesWithChained"));
  EXPECT_THROW(format_exception("", nullptr), varnit::InvalidValueError);
}

TEST(FailureKindsTest, FixedMessageKindsNameThemselvesAndAreErrors) {
  // Each raise is a function because the cases throw different types; catching them as
  // varnit::Error below also proves the common base.
  struct Case {
    std::function<void()> raise;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {[] { throw TopologyTerminatedDueToSignal(); }, "TopologyTerminatedDueToSignal",
       "The topology was terminated due to a signal."},
      {[] { throw FailedToCreateBringupWorker(); }, "FailedToCreateBringupWorker",
       "Failed to create the bringup worker: the orchestrator could not be built."},
      {[] { throw ServerNotStarted(); }, "ServerNotStarted",
       "The bringup worker server did not start."},
      {[] { throw NoOrchestratorSpecified(); }, "NoOrchestratorSpecified",
       "No bringup orchestrator specified: name one with -orchestrator or in the bringup section "
       "of the clean file."},
      {[] { throw BringupWorkerException("worker"); }, "BringupWorkerException", "worker"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.kind << " was not thrown";
    } catch (const varnit::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      // Still inside the handler, so current_exception() is the error just checked; its last line
      // must be the kind, a colon and the message.
      EXPECT_EQ(varnit::format_exception_lines(std::current_exception()).back(),
                c.kind + ": " + c.message + "\n");
    }
  }
}

TEST(FailureKindsTest, NoConnectionErrorNamesPortAndProcess) {
  NoConnectionError known(40123, 4711);
  EXPECT_EQ(known.port(), 40123);
  EXPECT_EQ(known.pid(), 4711);
  EXPECT_EQ(known.message(),
            "Could not connect to the bringup worker server on port 40123 (process 4711).");
  // Without a process id the message says "unknown" in its place, and pid() stays empty instead of
  // giving a made-up number.
  NoConnectionError unknown(40123, std::nullopt);
  EXPECT_EQ(unknown.pid(), std::nullopt);
  EXPECT_EQ(unknown.message(),
            "Could not connect to the bringup worker server on port 40123 (process unknown).");
}

TEST(BringupExceptionWithTracebackTest, UserExceptionCarriesTheTraceAndTheCause) {
  std::exception_ptr failure = worker_failure();
  BringupExceptionWithTraceback wrapped(failure);
  EXPECT_EQ(wrapped.failure(), failure);
  EXPECT_EQ(wrapped.tb(), varnit::format_exception_text(failure));

  // The original failure travels as the cause, so code that catches the user exception can still
  // reach it by pointer, while the message holds the whole trace as text.
  BringupWorkerException user = wrapped.get_user_exception();
  EXPECT_EQ(user.cause(), failure);
  EXPECT_EQ(varnit::message_of(user.cause()), "launch failed");
  EXPECT_THAT(user.message(), StartsWith("Traceback (most recent call last):\n"));
  EXPECT_THAT(user.message(), HasSubstr("OsError: device unreachable\n"));
  EXPECT_THAT(user.message(), HasSubstr("fail_in_worker"));
  EXPECT_THAT(user.message(), EndsWith("InvalidValueError: launch failed"));
  // tb() ends in a line feed and the message does not; that one character is the only difference
  // between them.
  EXPECT_EQ(user.message() + "\n", wrapped.tb());
}

TEST(BringupExceptionWithTracebackTest, ThrownFromAHandlerItsContextIsTheCaughtError) {
  try {
    try {
      throw std::runtime_error("fault from the worker");  // what an RPC client raises
    } catch (const std::exception&) {
      // Thrown inside the handler on purpose: that makes the caught error the context, while
      // get_user_exception sets the cause. Both must be the same exception object.
      throw BringupExceptionWithTraceback(std::current_exception()).get_user_exception();
    }
  } catch (const BringupWorkerException& e) {
    // A plain standard exception brings no stack, so the message is just type and text, with no
    // "Traceback" heading.
    EXPECT_EQ(e.message(), "std::runtime_error: fault from the worker");
    EXPECT_EQ(varnit::message_of(e.context()), "fault from the worker");
    EXPECT_EQ(e.cause(), e.context());
    std::string text = varnit::format_exception_text(std::current_exception());
    // Cause and context are equal here, and the text introduces the first error as the direct
    // cause.
    EXPECT_THAT(text, StartsWith("std::runtime_error: fault from the worker\n\nThe above exception "
                                 "was the direct cause of the following exception:\n\n"));
    EXPECT_THAT(text,
                EndsWith("BringupWorkerException: std::runtime_error: fault from the worker\n"));
  }
}

TEST(BringupExceptionWithTracebackTest, AcceptsAnyFailureButNotNothing) {
  // The inputs are an interrupt, a thrown int that is no std::exception, and an error with an
  // empty message; each must still give a non-empty trace and come back as the cause.
  for (std::exception_ptr failure :
       {std::make_exception_ptr(varnit::KeyboardInterrupt{}), std::make_exception_ptr(7),
        std::make_exception_ptr(std::logic_error(""))}) {
    BringupExceptionWithTraceback wrapped(failure);
    EXPECT_FALSE(wrapped.tb().empty());
    EXPECT_EQ(wrapped.get_user_exception().cause(), failure);
  }
  EXPECT_THROW(BringupExceptionWithTraceback(nullptr), varnit::InvalidValueError);
}

}  // namespace
}  // namespace wispen::exceptions
