// The orchestrator's life cycle in the bring-up worker: the launch and teardown coroutines run on
// the event loop, failures stored and chained meanwhile, and a stored failure raised afterwards.
#include <fmt/format.h>

#include <csignal>

#include "varnit/core/value_text.h"
#include "varnit/log/logging.h"
#include "varnit/log/traceback.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_bases/failure_chain.h"
#include "wispen/bringup_rpc/bringup_server_shutdown.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/exceptions.h"
#include "wispen/topology_signals/topology_signals.h"

namespace wispen {

namespace {

using topology_signals::SignalError;

// The signal number a stored failure stems from: its own, else its context's.
int signal_number_of(const std::exception_ptr& failure) {
  auto signum = [](const std::exception_ptr& p) {
    auto* signal_error = dynamic_cast<SignalError*>(error_in(p));
    return signal_error ? signal_error->signum() : 0;
  };
  int own = signum(failure);
  if (own != 0) return own;
  varnit::Error* error = error_in(failure);
  return error ? signum(error->context()) : 0;
}

// "<text> : <detail>", or "<text>." when the detail is empty.
std::string failed_due_to(std::string_view text, std::string_view detail) {
  return detail.empty() ? fmt::format("{}.", text) : fmt::format("{} : {}", text, detail);
}

}  // namespace

void BringUpWorkerBase::run_on_loop(asio::awaitable<void> (BringUpWorkerBase::*coroutine)(),
                                    std::shared_ptr<varnit::LoopTask>& task,
                                    std::string_view name) {
  std::shared_ptr<varnit::EventLoop> loop = event_loop ? event_loop : varnit::get_event_loop();
  task = loop->create_task((this->*coroutine)());
  // The loop waits in epoll, not in a runtime wait: a watcher on a copy of the signal wake-up
  // descriptor has recorded signals decided while it runs.
  varnit::LoopWatch watch{.fd = topology_signals::dup_signal_wakeup_fd(),
                          .decide = topology_signals::decide_recorded_signals,
                          .cancel_wait = cancellation_wait};
  try {
    loop->run_until_complete(task, &watch);
  } catch (...) {
    if (task->abandoned) {
      bases_logger().warning(fmt::format(
          "{} did not end within {:.1f} s of its cancellation after a signal; it is abandoned.",
          name, std::chrono::duration<double>(cancellation_wait).count()));
    }
    throw;
  }
}

void BringUpWorkerBase::launch_topology() {
  if (varnit::truthy(help)) return;
  // Launching over a live topology would run the plug-in's launch again, and a failure of it
  // would tear the live topology down: the call is refused and the topology left as it is.
  if (topology_up_) {
    throw varnit::Error(
        fmt::format("Topology {} is up: it must be torn down before another one is launched.",
                    varnit::text_form(topology_name)));
  }
  varnit::Logger& log = bases_logger();
  log.info("Launching topology...");
  log.debug("Installing signal handlers...");
  topology_signals::install_signal_handlers();
  try {
    try {
      run_on_loop(&BringUpWorkerBase::_launch_topology, launch_topology_task, "_launch_topology");
      if (!_loop_stored_exception) {
        log.info("Topology has been launched.");
        _wait_for_devices_to_be_ready();
        _write_final_actual_tb_yaml_file();
      }
    } catch (const SignalError& e) {
      std::string text = e.what();
      if (!text.empty()) log.info(fmt::format("Received : {}", text));
      log.debug(varnit::format_exception_text(std::current_exception()));
      _store_exception(std::current_exception());
      // Made while the signal is handled: the signal is its context, and becomes its cause.
      _store_exception(std::make_exception_ptr(exceptions::TopologyTerminatedDueToSignal()));
    } catch (const std::exception& e) {
      if (called_as_context_mgr || varnit::truthy(plindo)) {
        log.error(failed_due_to("launch_topology failed due to an exception", e.what()));
      }
      _store_exception(std::current_exception());
    }
  } catch (...) {
    // Raised here, a stored failure's user exception replaces the one passing through.
    _raise_stored_exception_if_present();
    throw;
  }
  _raise_stored_exception_if_present();
  topology_up_ = true;
}

void BringUpWorkerBase::tear_down_topology(bool raise_stored_exception) {
  varnit::Logger& log = bases_logger();
  bool skipped = varnit::truthy(skip_teardown) && varnit::truthy(plindo);
  if (skipped) {
    log.warning(
        "Topology is not being torn down.  It is now the user's responsibility to tear it down "
        "manually.");
  }
  if (!varnit::truthy(help) && !skipped && event_loop && !shutting_down_) {
    log.info("Tearing down topology...");
    shutting_down_ = true;
    topology_up_ = false;
    try {
      try {
        run_on_loop(&BringUpWorkerBase::_tear_down_topology, tear_down_topology_task,
                    "_tear_down_topology");
        log.info("Topology has been torn down.");
      } catch (const std::exception& e) {
        if (called_as_context_mgr || varnit::truthy(plindo)) {
          log.error(fmt::format("tear_down_topology failed due to exception : {}", e.what()));
        }
        _store_exception(std::current_exception());
      }
    } catch (...) {
      finish_teardown(raise_stored_exception);
      // The worker's server stops after this request whatever ends the teardown.
      bringup_broker::request_bringup_worker_server_shutdown();
      throw;
    }
    finish_teardown(raise_stored_exception);
  }
  bringup_broker::request_bringup_worker_server_shutdown();
}

void BringUpWorkerBase::finish_teardown(bool raise_stored_exception) {
  event_loop->close();
  varnit::clear_event_loop_policy();
  if (raise_stored_exception) _raise_stored_exception_if_present(false);
}

void BringUpWorkerBase::_store_exception(std::exception_ptr exceptionToSave) {
  std::exception_ptr handled = std::current_exception();
  std::exception_ptr to_save = as_chainable(exceptionToSave);
  if (!_loop_stored_exception) {
    _loop_stored_exception = to_save;
  } else {
    varnit::Error* error = error_in(to_save);
    if (!error) std::rethrow_exception(to_save);  // an interrupt or exit request is not stored
    // A failure already in the stored chain (often the one being handled, stored once by the
    // plug-in and once more here) would close a loop: the stored chain stays as it is. A stored
    // failure its causes already lead to stays where it is in its chain.
    if (!chain_contains(_loop_stored_exception, to_save)) {
      if (!chain_contains(error->cause(), _loop_stored_exception)) {
        error->with_cause(_loop_stored_exception);
      }
      if (handled && !chain_contains(to_save, handled) && !chain_contains(handled, to_save)) {
        error->set_context(handled);
      }
      _loop_stored_exception = to_save;
    }
  }
  if (varnit::truthy(interactive) && signal_number_of(to_save) == SIGINT) return;
  bases_logger().error(fmt::format(
      "The following exception was stored : {}\n{}", failure_repr(_loop_stored_exception),
      exceptions::BringupExceptionWithTraceback(to_save).get_user_exception().what()));
}

void BringUpWorkerBase::_raise_stored_exception_if_present(bool do_teardown) {
  if (!_loop_stored_exception) return;
  bool log_failures = called_as_context_mgr || varnit::truthy(plindo);
  if (do_teardown) {
    try {
      tear_down_topology(false);
    } catch (const std::exception& e) {
      if (log_failures) {
        bases_logger().error(
            failed_due_to("tear_down_topology failed due to an exception", e.what()));
      }
      _store_exception(std::current_exception());
    }
  }
  std::exception_ptr taken = std::exchange(_loop_stored_exception, nullptr);
  if (log_failures) {
    exceptions::BringupWorkerException user_exception =
        exceptions::BringupExceptionWithTraceback(taken).get_user_exception();
    bases_logger().error(varnit::message_of(user_exception.cause()));
  }
  raise_failure(taken);
}

}  // namespace wispen
