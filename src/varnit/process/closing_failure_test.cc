/*
 * Checks which of two failures leaves and which is logged, first on combine_failures alone, then
 * through run_then_close. Both tests build their failures with one helper, in which a null pointer
 * stands for success. The fixture routes the closing logger into a capturing handler, so the
 * table-driven test can compare the returned pointer and the exact log text for each pair. The
 * second test throws from real steps and closings, counts the closings and notes the type of
 * exception that comes out.
 */
#include "varnit/process/closing_failure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/log/log_handlers.h"
#include "varnit/testing/log_test_support.h"

namespace varnit {
namespace {

enum class Kind { kNone, kOrdinary, kInterrupt, kExit };

// Each call makes a new exception object, so two failures of the same kind still compare unequal
// as pointers. That is how the row with two ordinary failures can tell which one was passed on.
std::exception_ptr make(Kind kind, const char* message) {
  switch (kind) {
    case Kind::kNone:
      return nullptr;
    case Kind::kOrdinary:
      return std::make_exception_ptr(OsError(message));
    case Kind::kInterrupt:
      return std::make_exception_ptr(KeyboardInterrupt{SIGTERM});
    case Kind::kExit:
      return std::make_exception_ptr(ExitRequest{3});
  }
  return nullptr;
}

class ClosingFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    get_logger(kClosingFailureLogger).set_level(kDebug);
    // Keeps the expected errors from also reaching the handlers of parent loggers.
    get_logger(kClosingFailureLogger).propagate = false;
    get_logger(kClosingFailureLogger).add_handler(capture_);
  }
  std::vector<std::string> logged() const { return capture_->messages(); }

  // Constructed before SetUp changes the logger and, being declared first, destroyed after
  // capture_.
  test_support::ScopedLoggerState kept_{kClosingFailureLogger};
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

struct Combination {
  const char* name;
  Kind first;
  Kind later;
  const char* passed_on;  // "first", "later" or "" (nothing)
  const char* logged;     // the one message logged, "" for none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const Combination& row, std::ostream* os) { *os << row.name; }

class CombineFailures : public ClosingFailureTest,
                        public ::testing::WithParamInterface<Combination> {};

// An interrupt is never lost to a failure of the closing, nor the closing's failure to the
// interrupt: one leaves, the other is told.
TEST_P(CombineFailures, PassesOnOneAndTellsTheOther) {
  const Combination& row = GetParam();
  std::exception_ptr first = make(row.first, "step failed");
  std::exception_ptr later = make(row.later, "closing failed");
  std::exception_ptr passed = combine_failures(first, later);
  const std::string expected = row.passed_on;
  // Equality of exception_ptr means the same exception object, so an equal copy would not pass.
  EXPECT_EQ(passed, expected == "first" ? first : expected == "later" ? later : nullptr);
  std::vector<std::string> expected_log;
  // An empty text leaves the expected list empty, so the comparison below also fails on an
  // unexpected or a second message.
  if (*row.logged) expected_log.push_back(row.logged);
  EXPECT_EQ(logged(), expected_log);
}

// The names become part of the test names, so they must be unique and hold no blanks. In
// InterruptOverExitRequest the weights are 2 for the later and 1 for the first, so the later
// leaves; equal weights, 0 and 0, keep the first.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CombineFailures,
    ::testing::Values(
        Combination{"Neither", Kind::kNone, Kind::kNone, "", ""},
        Combination{"OnlyTheStep", Kind::kOrdinary, Kind::kNone, "first", ""},
        Combination{"OnlyTheClosing", Kind::kNone, Kind::kInterrupt, "later", ""},
        Combination{"TwoOrdinaryTheFirstLeaves", Kind::kOrdinary, Kind::kOrdinary, "first",
                    "Failed as well: OsError: closing failed"},
        Combination{"InterruptInTheClosingWins", Kind::kOrdinary, Kind::kInterrupt, "later",
                    "Failed as well (the run ends on the interrupt): OsError: step failed"},
        Combination{"InterruptInTheStepWins", Kind::kInterrupt, Kind::kOrdinary, "first",
                    "Failed as well (the run ends on the interrupt): OsError: closing failed"},
        Combination{"InterruptOverExitRequest", Kind::kExit, Kind::kInterrupt, "later",
                    "Failed as well (the run ends on the interrupt): ExitRequest: 3"},
        Combination{"ExitRequestOverOrdinary", Kind::kOrdinary, Kind::kExit, "later",
                    "Failed as well (the run ends on the exit request): OsError: step failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The clean step's shapes: the closing always runs, and what leaves is what combine_failures
// chose; a closing that fails after a step that succeeded leaves as it is.
TEST_F(ClosingFailureTest, RunThenCloseRunsTheClosingWhicheverWayTheStepEnds) {
  struct Row {
    const char* name;
    Kind step;
    Kind closing;
    Kind leaves;
  };
  const Row rows[] = {
      {"both succeed", Kind::kNone, Kind::kNone, Kind::kNone},
      {"the closing's interrupt after a failed step", Kind::kOrdinary, Kind::kInterrupt,
       Kind::kInterrupt},
      {"the step's interrupt after a failed closing", Kind::kInterrupt, Kind::kOrdinary,
       Kind::kInterrupt},
      {"the closing's failure after a step that succeeded", Kind::kNone, Kind::kOrdinary,
       Kind::kOrdinary},
  };
  for (const Row& row : rows) {
    int closings = 0;
    Kind left = Kind::kNone;
    try {
      run_then_close(
          [&] {
            // The null check is required: rethrowing a null exception_ptr is undefined behaviour.
            if (auto failure = make(row.step, "step failed")) std::rethrow_exception(failure);
          },
          [&] {
            ++closings;
            if (auto failure = make(row.closing, "closing failed")) std::rethrow_exception(failure);
          });
    } catch (const KeyboardInterrupt&) {
      left = Kind::kInterrupt;
    } catch (const OsError&) {
      // ExitRequest has no handler here, as no row uses kExit; a row that does needs its own
      // catch.
      left = Kind::kOrdinary;
    }
    // Exactly one: after a failed step close_on_failure runs the closing and never returns, so the
    // call at the end of run_then_close is not reached.
    EXPECT_EQ(closings, 1) << row.name;
    EXPECT_EQ(left, row.leaves) << row.name;
  }
}

}  // namespace
}  // namespace varnit
