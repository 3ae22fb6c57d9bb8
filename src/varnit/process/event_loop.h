// The event loop the bring-up worker runs its coroutines on: an asio io_context that runs in the
// calling thread, and a process-wide "current" loop, made on first request.
//
// A closed loop cannot run again; the next request still returns it until the policy is cleared,
// after which the next request makes a new loop. Nothing here starts a thread.
//
// A run can watch a descriptor besides its work (LoopWatch): whenever it is readable a decision
// runs on the loop, and a decision that returns a failure ends the run: the work gets terminal
// cancellation, the loop runs on until the work completes or the cancellation wait passes, and the
// decision's failure is thrown in place of whatever the work completes with.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"

namespace varnit {

/// The logger of the event-loop facility.
inline constexpr std::string_view kEventLoopLogger = "asio";

/// A loop that is closed, or already running, was asked to run.
VARNIT_ERROR_KIND(EventLoopError, Error);

/// One piece of work spawned on a loop: its outcome once it completes, and its cancellation.
struct LoopTask {
  /// Whether the work has completed (returned or failed).
  bool done = false;
  /// What the work completed with, when it failed.
  std::exception_ptr failure;
  /// Set when a run gave up waiting for the work after cancelling it.
  bool abandoned = false;
  /// Emits cancellation into the work.
  asio::cancellation_signal cancel;
};

/// What a run watches besides its work.
struct LoopWatch {
  /// The descriptor watched for reading; the run takes it over and closes it.
  UniqueFd fd;
  /// Runs each time `fd` is readable; returns the failure that ends the run, or null to go on.
  /// Must drain `fd` (or return a failure), or it runs again at once.
  std::function<std::exception_ptr()> decide;
  /// How long the run waits for the work after cancelling it.
  std::chrono::nanoseconds cancel_wait = std::chrono::seconds(10);
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// The loop's io_context. Throws EventLoopError("Event loop is closed") once closed.
  asio::io_context& context();

  /// Runs `work` in the calling thread until it completes, together with whatever else is queued
  /// on the loop; rethrows the failure `work` ends with. Throws EventLoopError when the loop is
  /// closed or already running, or when the loop is stopped before `work` completes.
  void run_until_complete(asio::awaitable<void> work);

  /// Spawns `work` on the loop, to run when the loop runs, and returns its task. Throws
  /// EventLoopError when the loop is closed.
  std::shared_ptr<LoopTask> create_task(asio::awaitable<void> work);
  /// Runs the loop in the calling thread until `task` completes; rethrows the failure it completes
  /// with. With `watch` (see the file comment): a decision's failure ends the run; `task` then gets
  /// terminal cancellation, is waited for at most `watch->cancel_wait` (`abandoned` is set when it
  /// did not complete) and the decision's failure is thrown. Throws EventLoopError as the other
  /// run_until_complete.
  void run_until_complete(const std::shared_ptr<LoopTask>& task, LoopWatch* watch = nullptr);

  bool is_running() const { return running_; }
  bool is_closed() const { return !context_; }

  /// Drops everything still queued and frees the loop's resources; a closed loop stays closed.
  /// Throws EventLoopError when called while the loop runs.
  void close();

 private:
  std::unique_ptr<asio::io_context> context_;
  bool running_ = false;
};

/// The process's current event loop, made on first request (and again after the policy is
/// cleared). Throws nothing but std::bad_alloc.
std::shared_ptr<EventLoop> get_event_loop();

/// Forgets the current loop (without closing it), so that the next request makes a new one.
void clear_event_loop_policy();

}  // namespace varnit
