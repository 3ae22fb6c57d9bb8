/*
 * Runs small coroutines through EventLoop and checks what it promises: reuse after a finished run,
 * failures passed to the caller, and refusals when closed or already running. The coroutines wait
 * on a timer, post themselves or call back into their own loop.
 */
#include "varnit/event_loop.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace varnit {
namespace {

class EventLoopTest : public ::testing::Test {
 protected:
  // The current loop is shared by the whole process, so each test drops it; a closed one left
  // behind would be handed to the next test.
  void TearDown() override { clear_event_loop_policy(); }
};

asio::awaitable<void> count_after_a_timer(int& counter) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  ++counter;
}

asio::awaitable<void> fail_with(std::string message) {
  // Suspends once, so the exception comes from a resumed coroutine and not from its first step.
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
  // The closed check throws before anything is spawned, and an awaitable that is never started
  // runs none of its body, so the counter stays 0.
  EXPECT_THROW(loop.run_until_complete(count_after_a_timer(counter)), EventLoopError);
  EXPECT_THROW(loop.context(), EventLoopError);
  EXPECT_EQ(counter, 0);
}

asio::awaitable<void> run_and_close_inside(EventLoop& loop, int& refusals) {
  int counter = 0;
  try {
    // The running check comes before the spawn, so the refused work is never queued and nothing
    // keeps a reference to this local counter.
    loop.run_until_complete(count_after_a_timer(counter));
  } catch (const EventLoopError&) {
    ++refusals;
  }
  try {
    loop.close();
  } catch (const EventLoopError&) {
    ++refusals;
  }
  co_return;
}

TEST_F(EventLoopTest, ARunningLoopRefusesToRunAgainOrToClose) {
  EventLoop loop;
  int refusals = 0;
  loop.run_until_complete(run_and_close_inside(loop, refusals));
  EXPECT_EQ(refusals, 2);
  EXPECT_FALSE(loop.is_closed());
}

}  // namespace
}  // namespace varnit
