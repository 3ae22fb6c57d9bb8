// Entering and leaving a bring-up, and the collection of the broker's help.
#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "varnit/core/value_text.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/process/signals.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_broker/bring_up.h"
#include "wispen/bringup_broker/module.h"
#include "wispen/support/exceptions.h"

namespace wispen::bringup_broker {

using varnit::Value;

namespace {

// Whether a failed teardown failed only on the connection (the worker was ending or gone), and
// whether that connection was refused.
struct TransportFailure {
  bool refused = false;
};

std::optional<TransportFailure> transport_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const varnit::ConnectionRefusedError&) {
    return TransportFailure{.refused = true};
  } catch (const exceptions::BringupWorkerException& user_exception) {
    if (!user_exception.cause()) return std::nullopt;
    return transport_failure(user_exception.cause());
  } catch (const varnit::ConnectionError&) {
    return TransportFailure{.refused = false};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void BringUp::update_help() { _update_help(*cli_parser); }

void BringUp::_update_help(varnit::ArgumentParser& parser) {
  collect_parser_help(parser, manager_cli_usage_details.as_list(),
                      manager_cli_help_details.as_list());
}

BringUp& BringUp::enter() {
  try {
    const Value* taskid = bringup_kwargs.find("taskid");
    if (taskid && varnit::truthy(*taskid)) {
      std::string name = fmt::format(fmt::runtime(TASK_LOG_NAME_PAT), varnit::text_form(*taskid));
      varnit::ForkLogScope scope = varnit::managed_handlers.tasklog->next_fork_logfile(name);
      _start_server();
    } else {
      _start_server();
    }
    bringup_worker = _connect();
    bringup_worker->call("update_help");
    update_help();
    BringUpBase::enter();
  } catch (const varnit::EndOfFileError&) {
    // Only the run's help mode, which asks for nothing but help, tolerates an end of input.
    if (!help_requested) throw;
  }
  return *this;
}

bool BringUp::exit(std::exception_ptr failure) {
  bool result = false;
  note_run_interrupt(failure);
  // A run that is ending on an interrupt neither pauses nor holds: whoever interrupted it (a
  // cancelled job, a service manager, a closed terminal) may not wait, and may kill it next.
  const bool run_ending_on_interrupt = run_interrupted_by_.has_value();
  try {
    // A read of the worker's state that fails on the connection finds its server stopped: its
    // launch failed (it tore down and asked its server to stop), or a Control-C that reached it too
    // (during the launch or the clean) has it tearing down. Either way it ends on its own, which is
    // no failure: it is waited for, and how it ended counts (below). The SIGTERM it gets first only
    // ends one that, against all odds, still idles (tearing down what it launched).
    auto ended_on_its_own = [this](std::exception_ptr read_failure) {
      if (read_failure && !transport_failure(read_failure)) return false;
      end_worker(/*interruptible=*/true);
      return true;
    };
    Value help_value;
    // Interrupted twice in all, the run asks the worker nothing more (a call waits for its reply
    // without end): SIGTERM has it tear down, and the wait for that has the grace.
    if (call_cut_by_interrupt_ || varnit::run_interrupts() >= 2) {
      // The worker runs one call at a time and may still be running the call the interrupt
      // cut short (a launch): a read would wait for all of it. It ends on its own when the same
      // Control-C reached it; when only this process got it, the SIGTERM makes it tear down.
      ended_on_its_own(nullptr);
    } else {
      try {
        help_value = help();
      } catch (const std::exception&) {
        if (!ended_on_its_own(std::current_exception())) throw;
      }
    }
    // The run's help mode counts too: its help option need not be the orchestrator's.
    const bool help_mode = varnit::truthy(help_value) || help_requested;
    if (!help_mode && !run_ending_on_interrupt) {
      pass_time_watching_worker(pre_teardown_settling_time);
    }
    // Enter failed before the worker was forked: there is nothing to hold, tear down or end.
    if (!_svr_process) return result;
    if (!_svr_process->is_alive()) {
      verify_worker_end("before its topology was torn down");
      return result;
    }

    bool hold = false;
    try {
      hold = !run_ending_on_interrupt && varnit::truthy(interactive()) && !help_mode &&
             varnit::truthy(logical_devices());
    } catch (const std::exception&) {
      if (!ended_on_its_own(std::current_exception())) throw;
      verify_worker_end("before its topology was torn down");
      return result;
    }
    if (hold) {
      std::fputs("*** Press Control-C to take down the testbed.\n", stdout);
      std::fflush(stdout);
      try {
        while (!pass_time_watching_worker(hold_step)) {
        }
      } catch (const varnit::KeyboardInterrupt&) {
        hold_ended_by_user_ = true;
        note_run_interrupt(std::current_exception());
      } catch (const std::exception&) {
      }
      // A worker that ended during the hold (it crashed, was killed, or lost its topology) left
      // nothing to tear down: said at once, and no success is reported for it.
      if (_svr_process->reaped()) {
        verify_worker_end("during the hold");
        return result;
      }
    }

    try {
      result = BringUpBase::exit(failure);
    } catch (const std::exception& teardown_failure) {
      if (auto transport = transport_failure(std::current_exception())) {
        // The worker was ending (a Control-C reached it too) or gone, or never got the request:
        // told again by signal, which it heeds while idle and ignores while tearing down. What
        // counts is how it ended.
        if (_svr_process->is_alive()) signal_worker_to_end();
        end_worker(/*interruptible=*/true);
        _isserverstarted = false;
        verify_worker_end("while its topology was torn down");
        broker_logger().debug(transport->refused ? "Reconnect attempt has been refused as expected."
                                                 : "Bringup worker attempt has failed as expected");
        return result;
      }
      if (dynamic_cast<const exceptions::BringupWorkerException*>(&teardown_failure)) {
        broker_logger().error(
            fmt::format("Tearing down the dynamic topology failed:\n{}", teardown_failure.what()));
      } else {
        broker_logger().debug(
            fmt::format("Unexpected exception occurred: {}", teardown_failure.what()));
      }
      throw;
    }
    try {
      _terminate_server();
    } catch (const std::exception& stop_failure) {
      broker_logger().debug(fmt::format("Unexpected exception occurred: {}", stop_failure.what()));
      throw;
    }
    // A worker that ended badly (it crashed or was killed during the pause or the hold, so the
    // teardown found nothing to ask) tore nothing down: no success is reported for it.
    verify_worker_end(teardown_answered_ ? "after its topology was torn down"
                                         : "before its topology was torn down");
    return result;
  } catch (...) {
    // Every way out leaves no worker running: it is waited for (and stopped past the limit or on
    // a further interrupt), or reaped.
    std::exception_ptr leaving = std::current_exception();
    if (_svr_process && !_svr_process->reaped()) end_worker(/*interruptible=*/true);
    std::rethrow_exception(leaving);
  }
}

}  // namespace wispen::bringup_broker
