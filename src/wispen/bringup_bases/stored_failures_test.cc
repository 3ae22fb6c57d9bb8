// Storing failures on an orchestrator: how each is chained onto the one stored before, and what
// is never chained (a failure onto itself or into a loop).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "wispen/bringup_bases/bringup_test_support.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_bases/failure_chain.h"

namespace wispen {
namespace {

using varnit::InvalidValueError;

std::exception_ptr failure(const std::string& message, std::exception_ptr cause = nullptr) {
  InvalidValueError made(message);
  if (cause) made.with_cause(cause);
  return std::make_exception_ptr(made);
}

std::exception_ptr cause_of(const std::exception_ptr& p) { return error_in(p)->cause(); }
std::exception_ptr context_of(const std::exception_ptr& p) { return error_in(p)->context(); }

class StoredFailuresTest : public test_support::BringUpTest {
 protected:
  std::shared_ptr<BringUpWorkerBase> made = make_bringup_worker<BringUpWorkerBase>();
  std::exception_ptr& stored = made->_loop_stored_exception;

  size_t stored_lines() {
    size_t count = 0;
    for (const auto& line : log(varnit::kError)) {
      count += line.starts_with("ERROR The following exception was stored : ");
    }
    return count;
  }
};

TEST_F(StoredFailuresTest, EachNewFailureTakesTheStoredOneAsItsCause) {
  std::exception_ptr earlier = failure("earlier");
  std::exception_ptr first = failure("first", earlier);
  made->_store_exception(first);
  EXPECT_EQ(stored, first);
  EXPECT_EQ(cause_of(first), earlier);  // stored unchanged

  std::exception_ptr second = failure("second");
  std::exception_ptr third = failure("third");
  made->_store_exception(second);
  made->_store_exception(third);
  EXPECT_EQ(stored, third);
  EXPECT_EQ(cause_of(third), second);
  EXPECT_EQ(cause_of(second), first);
  EXPECT_EQ(stored_lines(), 3u);
  // The stored failure's debugging form, then the trace of the whole chain.
  std::string line = log(varnit::kError)[2];
  EXPECT_TRUE(
      line.starts_with("ERROR The following exception was stored : "
                       "InvalidValueError('third')\nTraceback (most recent call last):"))
      << line;
  EXPECT_NE(line.find("InvalidValueError: second\n\nThe above exception was the direct cause"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("InvalidValueError: third")) << line;
}

TEST_F(StoredFailuresTest, TheFailureBeingHandledBecomesTheContextOfANewOne) {
  std::exception_ptr first = failure("first");
  made->_store_exception(first);
  std::exception_ptr handled = failure("handled");
  std::exception_ptr second = failure("second");
  try {
    std::rethrow_exception(handled);
  } catch (...) {
    made->_store_exception(second);
  }
  EXPECT_EQ(cause_of(second), first);
  EXPECT_EQ(context_of(second), handled);
}

TEST_F(StoredFailuresTest, NoFailureIsChainedOntoItselfOrIntoALoop) {
  std::exception_ptr first = failure("first");
  made->_store_exception(first);

  // The failure being handled, stored once more: it stays as it was.
  try {
    std::rethrow_exception(first);
  } catch (...) {
    made->_store_exception(std::current_exception());
  }
  EXPECT_EQ(stored, first);
  EXPECT_EQ(cause_of(first), nullptr);
  EXPECT_EQ(context_of(first), nullptr);

  // Raised from the stored one already: its cause stays, and it is stored.
  std::exception_ptr middle = failure("middle");
  std::exception_ptr raised_from = failure("raised from", middle);
  error_in(middle)->with_cause(first);
  made->_store_exception(raised_from);
  EXPECT_EQ(stored, raised_from);
  EXPECT_EQ(cause_of(raised_from), middle);

  // An older failure of the stored chain, stored again while the newest is handled: no loop.
  try {
    std::rethrow_exception(raised_from);
  } catch (...) {
    made->_store_exception(first);
  }
  EXPECT_EQ(stored, raised_from);
  EXPECT_EQ(cause_of(first), nullptr);
  EXPECT_EQ(context_of(first), nullptr);
  EXPECT_EQ(stored_lines(), 4u);  // each is still logged
}

TEST_F(StoredFailuresTest, AStandardExceptionIsWrappedOnceWithItsKindAndMessage) {
  made->_store_exception(failure("first"));
  std::exception_ptr plain = std::make_exception_ptr(std::out_of_range("index 7"));
  made->_store_exception(plain);
  EXPECT_EQ(failure_repr(stored), "std::out_of_range('index 7')");
  EXPECT_EQ(varnit::message_of(cause_of(stored)), "first");
  std::exception_ptr wrapped = stored;
  made->_store_exception(plain);  // the same failure: the stored chain stays
  EXPECT_EQ(stored, wrapped);
}

TEST_F(StoredFailuresTest, InterruptsAreStoredOnlyWhenNothingIsStored) {
  std::exception_ptr interrupt = std::make_exception_ptr(varnit::KeyboardInterrupt{});
  made->_store_exception(interrupt);
  EXPECT_EQ(stored, interrupt);
  stored = failure("first");
  EXPECT_THROW(made->_store_exception(interrupt), varnit::KeyboardInterrupt);
  EXPECT_EQ(varnit::message_of(stored), "first");
}

}  // namespace
}  // namespace wispen
