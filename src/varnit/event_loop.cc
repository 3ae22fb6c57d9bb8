/*
 * Drives coroutines to completion on an io_context in the calling thread, and keeps the current
 * loop in a process-wide shared pointer. A run spawns the work, then turns the context one handler
 * at a time until the completion handler marks the shared outcome done. A null context is what
 * marks a loop as closed.
 */
#include "varnit/event_loop.h"

#include <asio/co_spawn.hpp>

namespace varnit {

namespace {

std::shared_ptr<EventLoop>& current_loop() {
  static auto* loop = new std::shared_ptr<EventLoop>();  // never freed: exit hooks may use it
  return *loop;
}

}  // namespace

EventLoop::EventLoop() : context_(std::make_unique<asio::io_context>(1)) {}

EventLoop::~EventLoop() = default;

asio::io_context& EventLoop::context() {
  if (!context_) throw EventLoopError("Event loop is closed");
  return *context_;
}

void EventLoop::run_until_complete(asio::awaitable<void> work) {
  asio::io_context& context = this->context();
  if (running_) throw EventLoopError("This event loop is already running");
  // Shared with the completion handler, which may outlive this call when the loop stops early.
  struct Outcome {
    bool done = false;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(context, std::move(work), [outcome](std::exception_ptr e) {
    outcome->done = true;
    outcome->failure = e;
  });
  running_ = true;
  try {
    // A context that has run out of work stays stopped, and run_one would return 0 at once;
    // restarting it lets the loop run again.
    context.restart();
    // Stops as soon as the work is done, leaving other queued handlers for the next run.
    while (!outcome->done && context.run_one() > 0) {
    }
  } catch (...) {
    running_ = false;
    throw;
  }
  running_ = false;
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if (!outcome->done) throw EventLoopError("Event loop stopped before the work completed.");
}

void EventLoop::close() {
  if (running_) throw EventLoopError("Cannot close a running event loop");
  if (!context_) return;
  context_->stop();
  context_.reset();
}

std::shared_ptr<EventLoop> get_event_loop() {
  std::shared_ptr<EventLoop>& loop = current_loop();
  if (!loop) loop = std::make_shared<EventLoop>();
  return loop;
}

void clear_event_loop_policy() { current_loop().reset(); }

}  // namespace varnit
