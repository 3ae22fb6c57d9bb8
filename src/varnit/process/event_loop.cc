#include "varnit/process/event_loop.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <optional>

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
  run_until_complete(create_task(std::move(work)));
}

std::shared_ptr<LoopTask> EventLoop::create_task(asio::awaitable<void> work) {
  asio::io_context& context = this->context();
  auto task = std::make_shared<LoopTask>();
  // The completion handler shares the task, which may outlive a run that stopped early.
  asio::co_spawn(context, std::move(work),
                 asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr e) {
                   task->done = true;
                   task->failure = e;
                 }));
  return task;
}

namespace {

// The watch of one run: waits for its descriptor to be readable and asks for a decision, until a
// decision returns a failure or the run ends. A wait still pending when the run ends completes,
// aborted, at a later run (or goes with the loop), so it holds only this state.
struct WatchState {
  std::function<std::exception_ptr()> decide;
  asio::posix::stream_descriptor* descriptor = nullptr;  // valid while the run lasts
  std::exception_ptr decision;
  bool finished = false;
};

void arm(const std::shared_ptr<WatchState>& state) {
  state->descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                [state](std::error_code error) {
                                  if (error || state->finished) return;
                                  state->decision = state->decide();
                                  if (!state->decision) arm(state);
                                });
}

}  // namespace

void EventLoop::run_until_complete(const std::shared_ptr<LoopTask>& task, LoopWatch* watch) {
  asio::io_context& context = this->context();
  if (running_) throw EventLoopError("This event loop is already running");
  std::optional<asio::posix::stream_descriptor> descriptor;
  std::shared_ptr<WatchState> state;
  if (watch) {
    descriptor.emplace(context, watch->fd.release());  // closed when the run ends
    state = std::make_shared<WatchState>();
    state->decide = watch->decide;
    state->descriptor = &*descriptor;
    arm(state);
  }
  struct EndOfRun {
    bool& running;
    WatchState* state;
    ~EndOfRun() {
      running = false;
      if (state) state->finished = true;
    }
  } end_of_run{running_, state.get()};
  running_ = true;
  context.restart();
  while (!task->done && !(state && state->decision) && context.run_one() > 0) {
  }
  if (state && state->decision) {
    if (!task->done) {
      task->cancel.emit(asio::cancellation_type::terminal);
      auto deadline = std::chrono::steady_clock::now() + watch->cancel_wait;
      context.restart();
      while (!task->done && context.run_one_until(deadline) > 0) {
      }
      task->abandoned = !task->done;
    }
    std::rethrow_exception(state->decision);  // what the cancelled work completed with is dropped
  }
  if (task->failure) std::rethrow_exception(task->failure);
  if (!task->done) throw EventLoopError("Event loop stopped before the work completed.");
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
