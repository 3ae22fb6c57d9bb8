// Shared by the life-cycle tests: each scenario runs in a forked child (it installs signal
// handlers, closes the event loop, forks), which writes what happens, line by line, to a
// transcript that the test compares. The child leads a session of its own, so no console waits for
// a terminal.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "varnit/core/error.h"
#include "varnit/log/logging.h"
#include "varnit/log/warnings.h"
#include "varnit/process/fork.h"
#include "varnit/testing/process_test_util.h"
#include "wispen/bringup_bases/failure_chain.h"
#include "wispen/bringup_rpc/bringup_server_shutdown.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/exceptions.h"

namespace wispen::test_support {

using varnit::testing::note;

/// Writes each record's first line, after its level, to the transcript.
class TranscriptHandler : public varnit::Handler {
 public:
  void emit(const varnit::LogRecord& record) override {
    std::string_view message = record.message;
    note(varnit::level_name(record.level) + ": " +
         std::string(message.substr(0, message.find('\n'))));
  }
};

/// The worker's RPC server as the shutdown request sees it; notes each request. Like the serving
/// loop between two requests, it never reports a request as pending.
class NotingServer : public bringup_broker::BringUpWorkerServer {
 public:
  bool shutdown_requested() const override { return false; }
  void request_shutdown() override { note("server: stop requested"); }
};

/// "Kind('message') <- Kind('message')": `failure` and its causes, newest first.
inline std::string cause_chain(std::exception_ptr failure) {
  std::string text;
  for (int depth = 0; failure && depth < 10; ++depth) {
    if (!text.empty()) text += " <- ";
    varnit::Error* error = error_in(failure);
    // A user exception's message is a whole trace: its kind says enough.
    text += dynamic_cast<exceptions::BringupWorkerException*>(error) ? varnit::kind_name(failure)
                                                                     : failure_repr(failure);
    failure = error ? error->cause() : nullptr;
  }
  return text;
}

/// Runs `body` in a forked child with the bases' log (debug) and the warnings in the transcript
/// and a NotingServer as the worker's server; notes "descendants: none" when the child has no
/// child left at the end. Returns the transcript; expects the child to exit with 0 and this
/// process to have no child left.
inline std::string run_scenario(const std::function<void()>& body) {
  varnit::testing::ScenarioEnd end = varnit::testing::run_transcribed([&] {
    load_bases_module();
    varnit::enable_warnings_to_log();
    varnit::get_logger(varnit::kWarningsLoggerName)
        .add_handler(std::make_shared<TranscriptHandler>());
    bringup_broker::bringup_server_instance().push_back(std::make_shared<NotingServer>());
    body();
    errno = 0;
    if (::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) note("descendants: none");
  });
  EXPECT_EQ(end.exit_code, 0) << end.transcript;
  varnit::testing::expect_no_children_left();
  return end.transcript;
}

/// Sends the bases' log, from debug up, to the transcript from now on (after a construction,
/// which sets the level).
inline void transcribe_bases_log() {
  varnit::Logger& logger = bases_logger();
  logger.set_level(varnit::kDebug);
  logger.add_handler(std::make_shared<TranscriptHandler>());
}

}  // namespace wispen::test_support
