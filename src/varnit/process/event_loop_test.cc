/*
 * Runs small coroutines on event loops in the test's own thread and checks how a run ends: with
 * the work's completion, its failure, a refusal, or a watched decision's failure. The coroutines
 * report through references to counters on the test's stack, which therefore have to outlive the
 * run. The current loop belongs to the whole process, so the fixture drops it after each test.
 */
#include "varnit/process/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace varnit {
namespace {

using namespace std::chrono_literals;

class EventLoopTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_event_loop_policy(); }
};

asio::awaitable<void> count_after_a_timer(int& counter) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  ++counter;
}

// `message` is taken by value so that the coroutine frame owns it across the suspension. The post
// makes the throw happen in a later loop step, not in the work's first one.
asio::awaitable<void> fail_with(std::string message) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw InvalidValueError(std::move(message));
}

TEST_F(EventLoopTest, CurrentLoopIsMadeOnceUntilThePolicyIsCleared) {
  std::shared_ptr<EventLoop> first = get_event_loop();
  EXPECT_EQ(get_event_loop(), first);
  first->close();
  EXPECT_EQ(get_event_loop(), first);  // a closed loop stays current
  clear_event_loop_policy();
  std::shared_ptr<EventLoop> second = get_event_loop();
  // `first` still holds the old loop here, so the new one cannot get its address and compare equal
  // by chance.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_closed());
}

TEST_F(EventLoopTest, RunsWorkToTheEndAndPassesItsFailureOn) {
  EventLoop loop;
  int counter = 0;
  loop.run_until_complete(count_after_a_timer(counter));
  loop.run_until_complete(count_after_a_timer(counter));  // a loop runs again after finishing
  EXPECT_EQ(counter, 2);
  try {
    loop.run_until_complete(fail_with("launch failed"));
    FAIL() << "the work's failure was lost";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "launch failed");
  }
  EXPECT_FALSE(loop.is_running());
}

TEST_F(EventLoopTest, AClosedLoopRefusesToRun) {
  EventLoop loop;
  loop.close();
  loop.close();
  EXPECT_TRUE(loop.is_closed());
  int counter = 0;
  // An awaitable starts suspended, so a refused run drops the work before its first step and
  // `counter` stays 0.
  EXPECT_THROW(loop.run_until_complete(count_after_a_timer(counter)), EventLoopError);
  EXPECT_THROW(loop.context(), EventLoopError);
  EXPECT_EQ(counter, 0);
}

asio::awaitable<void> run_and_close_inside(EventLoop& loop, int& refusals) {
  int counter = 0;
  try {
    loop.run_until_complete(count_after_a_timer(counter));
  } catch (const EventLoopError&) {
    ++refusals;
  }
  try {
    loop.close();
  } catch (const EventLoopError&) {
    ++refusals;
  }
  // Nothing above awaits, so this keyword alone makes the function a coroutine, whose body then
  // runs on the already running loop.
  co_return;
}

TEST_F(EventLoopTest, ARunningLoopRefusesToRunAgainOrToClose) {
  EventLoop loop;
  int refusals = 0;
  loop.run_until_complete(run_and_close_inside(loop, refusals));
  EXPECT_EQ(refusals, 2);
  EXPECT_FALSE(loop.is_closed());
}

// Waits for `duration`; counts how it ended.
asio::awaitable<void> wait_and_count(std::chrono::milliseconds duration, bool ignore_cancellation,
                                     int& completed, int& cancelled) {
  if (ignore_cancellation) {
    // The filter lets no cancellation type through, terminal included, so the timer below keeps
    // its full duration.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  try {
    co_await timer.async_wait(asio::use_awaitable);
    ++completed;
  } catch (const std::system_error&) {
    ++cancelled;
    throw;
  }
}

// A pipe with one byte in it: readable, as the signal wake-up descriptor is after a signal.
struct ReadablePipe {
  ReadablePipe() {
    EXPECT_EQ(::pipe(ends), 0);
    EXPECT_EQ(::write(ends[1], "x", 1), 1);
  }
  // Leaves the read end to the LoopWatch's UniqueFd: a second close here could hit an unrelated
  // descriptor that got the same number.
  ~ReadablePipe() { ::close(ends[1]); }
  int ends[2];
};

TEST_F(EventLoopTest, AWatchedDecisionCancelsTheWorkAndIsThrownInItsPlace) {
  struct Case {
    const char* name;
    bool decision_raises;
    bool ignore_cancellation;
    std::chrono::milliseconds work;
    int completed, cancelled;
    bool abandoned;
  };
  // The 30s rows are not meant to finish by waiting: the second ends through its cancellation, the
  // third once the 50ms cancel_wait has passed. Only the 20ms row completes its timer.
  const Case cases[] = {
      {"a decision that goes on leaves the work alone", false, false, 20ms, 1, 0, false},
      {"a raising decision cancels the work", true, false, 30s, 0, 1, false},
      {"work that ignores its cancellation is abandoned", true, true, 30s, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    ReadablePipe pipe;
    int decisions = 0, completed = 0, cancelled = 0;
    auto task =
        loop.create_task(wait_and_count(c.work, c.ignore_cancellation, completed, cancelled));
    LoopWatch watch{.fd = UniqueFd(pipe.ends[0]),
                    .decide = [&]() -> std::exception_ptr {
                      char byte;
                      // Takes the single byte out; since `pipe` keeps the write end open, there is
                      // no end-of-file either, and the decision runs just once.
                      EXPECT_EQ(::read(pipe.ends[0], &byte, 1), 1);
                      ++decisions;
                      if (!c.decision_raises) return nullptr;
                      return std::make_exception_ptr(InvalidValueError("decided"));
                    },
                    .cancel_wait = 50ms};
    try {
      loop.run_until_complete(task, &watch);
      EXPECT_FALSE(c.decision_raises);
    } catch (const InvalidValueError& e) {
      EXPECT_TRUE(c.decision_raises);
      EXPECT_STREQ(e.what(), "decided");
    }
    EXPECT_EQ(decisions, 1);
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(cancelled, c.cancelled);
    EXPECT_EQ(task->abandoned, c.abandoned);
    EXPECT_EQ(task->done, !c.abandoned);
    EXPECT_FALSE(loop.is_running());
    // The run closed the watched descriptor, and the loop runs other work again.
    EXPECT_EQ(::fcntl(pipe.ends[0], F_GETFD), -1);
    // In the abandoned case the 30s timer is still pending on the loop, so this run has to return
    // when its own work completes, not when the loop runs out of work.
    int counter = 0;
    loop.run_until_complete(count_after_a_timer(counter));
    EXPECT_EQ(counter, 1);
  }
}

}  // namespace
}  // namespace varnit
