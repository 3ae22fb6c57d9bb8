// The event loop the bring-up worker runs its coroutines on: an asio io_context that runs in the
// calling thread, and a process-wide "current" loop, made on first request.
//
// A closed loop cannot run again; the next request still returns it until the policy is cleared,
// after which the next request makes a new loop. Nothing here starts a thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "varnit/error.h"

namespace varnit {

/// The logger of the event-loop facility.
inline constexpr std::string_view kEventLoopLogger = "asio";

/// A loop that is closed, or already running, was asked to run.
VARNIT_ERROR_KIND(EventLoopError, Error);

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
