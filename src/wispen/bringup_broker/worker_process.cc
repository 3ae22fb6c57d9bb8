// The bring-up worker process: its start, its body, the connection to it and its end.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/value_text.h"
#include "varnit/log/shown_text.h"
#include "varnit/log/traceback.h"
#include "varnit/log/warnings.h"
#include "varnit/net/rpc/xmlrpc_value.h"
#include "varnit/process/signals.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_broker/bring_up.h"
#include "wispen/bringup_broker/module.h"
#include "wispen/bringup_rpc/bringup_rpc.h"
#include "wispen/bringup_rpc/bringup_server_shutdown.h"
#include "wispen/support/bringup_globals.h"
#include "wispen/support/exceptions.h"
#include "wispen/topology_signals/debug_console.h"
#include "wispen/topology_signals/signal_error.h"

namespace wispen::bringup_broker {

// Every wait of the run on the bring-up worker's end: the teardown, its stop, its reaping.
varnit::WaitSite worker_end_site("the bring-up worker's end");

using varnit::Value;

namespace {

// The worker's RPC server as the shutdown request reaches it.
class ServerEntry : public BringUpWorkerServer {
 public:
  explicit ServerEntry(std::shared_ptr<BringUpRpcServer> server) : server_(std::move(server)) {}
  bool shutdown_requested() const override { return server_->shutdown_requested(); }
  void request_shutdown() override { server_->request_shutdown(); }

 private:
  std::shared_ptr<BringUpRpcServer> server_;
};

// The orchestrator object made from `cls` with keyword arguments.
std::shared_ptr<BringUpWorkerBase> make_orchestrator(const varnit::ClassRef& cls,
                                                     const varnit::Map& kwargs) {
  varnit::ObjectRef made = cls->make(kwargs);
  auto orchestrator = std::dynamic_pointer_cast<BringUpWorkerBase>(made);
  if (!orchestrator) {
    throw varnit::WrongTypeError(
        fmt::format("{} did not make a BringUpWorkerBase object", cls->dotted_name()));
  }
  return orchestrator;
}

// Writes as much of `text` as the pipe takes without blocking.
void write_without_blocking(int fd, const std::string& text) {
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

// Debug mode's post-mortem debugger: the failure's trace on standard error, then the debugging
// console on the failure's stack; the worker goes on when the user leaves it.
void post_mortem_console(std::exception_ptr failure) {
  varnit::write_shown(stderr, varnit::format_exception_text(failure));
  topology_signals::SignalError::Frame frame;
  try {
    std::rethrow_exception(failure);
  } catch (const varnit::Error& error) {
    frame = error.stack();
  } catch (...) {
  }
  topology_signals::open_console(topology_signals::debugger_heading(), frame);
}

// The signal a failure carries: the one an interrupt was recorded from (SIGINT, or SIGTERM and
// SIGHUP, which the run takes as interrupts too), the signal of a SignalError; nothing for other
// failures.
std::optional<int> signal_of(std::exception_ptr failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const varnit::KeyboardInterrupt& interrupt) {
    return interrupt.signo;
  } catch (const topology_signals::SignalError& signal_error) {
    return signal_error.signum();
  } catch (...) {
    return std::nullopt;
  }
}

// The worker's exit code after its serving loop tore its topologies down on `signo`, as a shell
// reports a process ended by it; the main process tells a teardown on Control-C apart by it.
int exit_code_after_teardown_on(int signo) { return 128 + signo; }

std::string how_it_ended(const varnit::ChildProcess& worker) {
  if (auto signo = worker.term_signal()) {
    return fmt::format("was killed by signal {} ({})", *signo,
                       topology_signals::get_signame(*signo));
  }
  if (auto code = worker.exit_code()) return fmt::format("ended with exit code {}", *code);
  return "ended";
}

}  // namespace

int BringUp::_serverport() const { return serverport_->get(); }

void BringUp::set_serverport(int value) { serverport_->set(value); }

std::string BringUp::pid_text() const {
  return _serverpid ? std::to_string(*_serverpid) : std::string("None");
}

BringUp::ServerStart BringUp::_start_server() {
  if (_isserverstarted) {
    varnit::warn(fmt::format("Server has already been started with pid {}.", pid_text()));
    return {_serverpid, _serverport(), _hostname};
  }
  _isserverstarted = true;
  varnit::init_xmlrpc();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw varnit::OsError("pipe failed");
  failure_reader_.reset(ends[0]);
  failure_writer_.reset(ends[1]);
  const pid_t parent = ::getpid();
  _svr_process = varnit::fork_child(
      [this, parent] {
        failure_reader_.reset();
        // The worker ends (tearing its topology down) when the main process ends, however.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) return 1;
        // SIGTERM ends the worker at once until its launch installs the signal handlers.
        varnit::restore_default(SIGTERM);
        if (varnit::signal_recorded(SIGTERM)) ::raise(SIGTERM);  // one that came before
        _run_server();
        return torn_down_on_signal_ ? exit_code_after_teardown_on(*torn_down_on_signal_) : 0;
      },
      {.keep_signal_handling = true});
  failure_writer_.reset();

  int port = 0;
  try {
    port = wait_for_port({.port = serverport_.get(),
                          .worker_alive = [this] { return _svr_process->is_alive(); },
                          .worker_end = [this] { return how_it_ended(*_svr_process); },
                          .debug = debug,
                          .sleep = sleep});
  } catch (const exceptions::FailedToCreateBringupWorker&) {
    std::string reported = read_creation_failure();
    size_t line_end = reported.find('\n');
    if (line_end == std::string::npos) throw;
    exceptions::FailedToCreateBringupWorker failed(reported.substr(0, line_end));
    failed.with_cause(
        std::make_exception_ptr(exceptions::BringupWorkerException(reported.substr(line_end + 1))));
    throw failed;
  }
  failure_reader_.reset();
  worker_served_ = true;
  _serverpid = _svr_process->pid();
  broker_logger().debug(fmt::format("Bringup worker server has been started on host {} with pid {}",
                                    _hostname, *_serverpid));
  broker_logger().debug(
      fmt::format("Bringup worker server has been invoked from pid {}", ::getpid()));
  return {_serverpid, port, _hostname};
}

std::string BringUp::read_creation_failure() {
  std::string reported;
  if (!failure_reader_.valid()) return reported;
  char buffer[4096];
  ::fcntl(failure_reader_.get(), F_SETFL, ::fcntl(failure_reader_.get(), F_GETFL) | O_NONBLOCK);
  ssize_t n;
  while ((n = ::read(failure_reader_.get(), buffer, sizeof buffer)) > 0) reported.append(buffer, n);
  failure_reader_.reset();
  return reported;
}

void BringUp::_run_server() {
  debug_flag() = debug;
  if (debug) {
    // The debugger reads the terminal anew.
    if (!std::freopen("/dev/stdin", "r", stdin)) std::clearerr(stdin);
  }
  varnit::Logger& logger = broker_logger();
  logger.debug("Starting bringup worker XML-RPC server-------------------");
  auto server = std::make_shared<BringUpRpcServer>(secret_, first_byte_deadline);
  server->debug = debug;
  server->post_mortem = post_mortem_console;
  bringup_server_instance().push_back(std::make_shared<ServerEntry>(server));

  varnit::Map kwargs;
  kwargs.set("clean_config", class_attributes().clean_config);
  kwargs.set("bringup_clean_config", class_attributes().bringup_clean_config);
  kwargs.set("bringup_log_level", Value(varnit::text_form(bringup_log_level)));
  for (const auto& entry : bringup_kwargs) kwargs.set(entry.key, entry.value);
  std::shared_ptr<BringUpWorkerBase> orchestrator;
  try {
    orchestrator = make_orchestrator(bring_up_class, kwargs);
    // A plug-in's table that cannot be served fails like its construction, with its reason.
    server->serve(orchestrator->served_names());
  } catch (const std::exception&) {
    std::exception_ptr failure = std::current_exception();
    std::string trace = varnit::format_exception_text(failure);
    if (debug) post_mortem_console(failure);
    // The main process shows why in one line: the failure's own kind and message, not the trace
    // that a plug-in's reraised failure carries as its message. The trace goes to the log files
    // alone: the worker shares the run's screen, which shows the failure once.
    std::exception_ptr reported = exceptions::reported_failure(failure);
    logger.exception("The orchestrator object could not be built:", reported,
                     varnit::LogReach::kOffScreen);
    std::string kind = varnit::kind_name(reported);
    std::string message = varnit::message_of(reported);
    std::string summary = message.empty() ? kind : kind + ": " + message;
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    write_without_blocking(failure_writer_.get(), summary + "\n" + trace);
    failure_writer_.reset();
    set_serverport(BRINGUP_OBJ_INSTANTIATE_FAILED_PORT);
    // Ends the worker as the failure would, without printing that trace once more.
    throw varnit::ExitRequest{1};
  }
  failure_writer_.reset();
  set_serverport(server->port());
  logger.debug(fmt::format("Bringup worker server (port {}) ready to receive requests------------",
                           server->port()));
  server->serve_forever(std::chrono::milliseconds(500),
                        {.tear_down_all_topologies =
                             [this] {
                               // Called while the loop handles the failure that ended it.
                               torn_down_on_signal_ = signal_of(std::current_exception());
                               utils::tear_down_all_topologies();
                             },
                         .is_signal_error = varnit::failure_is<topology_signals::SignalError>});
}

varnit::XmlRpcClient BringUp::_connect() {
  return connect_to_worker({.host = _hostname,
                            .port = _serverport(),
                            .secret = secret_,
                            .pid = _serverpid,
                            .broker_text = text()},
                           sleep);
}

void BringUp::_terminate_server() {
  const std::string pid = pid_text();
  varnit::Logger& logger = broker_logger();
  logger.debug(fmt::format("Terminate server invoked on pid {}", pid));
  try {
    if (!_svr_process) throw varnit::OsError("No bringup worker process was started.");
    end_worker(/*interruptible=*/true);
    logger.debug(fmt::format("Bringup worker server (pid {}) terminated.", pid));
    _isserverstarted = false;
  } catch (...) {
    logger.exception(fmt::format(
        "Bringup worker server (pid {}) could not be terminated... caught error:", pid));
    throw;
  }
}

void BringUp::end_worker(bool interruptible) {
  varnit::ChildProcess& worker = *_svr_process;
  if (worker.reaped()) return;
  // Idle: it ends on SIGTERM (tearing down what it launched, once its handlers are in place).
  if (!worker_asked_to_end_) signal_worker_to_end();
  // A teardown is waited for however long it takes: cutting it short by a clock would leave the
  // very devices it is taking down. Only the user (a further Control-C) or a SIGTERM of the run
  // cuts it short, and never silently.
  for (;;) {
    if (interruptible) {
      try {
        if (worker.wait(worker_end_warning_interval, worker_end_site)) return;
      } catch (...) {
        stop_worker_on_interrupt();
        throw;
      }
    } else {
      const varnit::QuietWaitEnd end = worker.wait_quietly(
          worker_end_warning_interval, /*until_interrupt=*/false, worker_end_site);
      if (end == varnit::QuietWaitEnd::kReaped) return;
      if (end == varnit::QuietWaitEnd::kGivenUp || varnit::signals_pending()) {
        broker_logger().error(fmt::format(
            "A signal arrived while waiting for the bringup worker server (pid {}) to end; "
            "stopping it.",
            worker.pid()));
        escalate(/*further_interrupt_kills=*/false);
        return;
      }
    }
    warn_still_waiting();
  }
}

void BringUp::warn_still_waiting() {
  broker_logger().warning(
      fmt::format("still waiting for the bring-up worker to tear down the topology ({} min)",
                  ++intervals_waited_));
}

void BringUp::signal_worker_to_end() {
  worker_asked_to_end_ = true;
  sent_sigterm_ = _svr_process->terminate() || sent_sigterm_;
}

void BringUp::stop_worker_on_interrupt() {
  broker_logger().error(fmt::format(
      "Interrupted while waiting for the bringup worker server (pid {}) to end; stopping it.",
      _svr_process->pid()));
  // The interrupt that brought this was handled: one recorded from here on is a further one.
  escalate(/*further_interrupt_kills=*/true);
}

bool BringUp::pass_time_watching_worker(std::chrono::duration<double> seconds) {
  if (!_svr_process || _svr_process->reaped()) {
    sleep(seconds);
    return _svr_process.has_value();
  }
  return wait_for_worker(*_svr_process, seconds);
}

void BringUp::escalate(bool further_interrupt_kills) {
  varnit::ChildProcess& worker = *_svr_process;
  sent_sigterm_ = worker.terminate() || sent_sigterm_;
  // No signal action runs: whatever comes, the stop ends with the worker gone. A further interrupt
  // only cuts the grace short (the user will not wait for it), and that is all it does: it is
  // taken here, so that it cannot go off in whatever the run does next.
  switch (worker.wait_quietly(kill_grace, further_interrupt_kills, worker_end_site)) {
    case varnit::QuietWaitEnd::kReaped:
      return;
    case varnit::QuietWaitEnd::kInterrupted:
      varnit::take_recorded_interrupts();
      broker_logger().error(fmt::format(
          "Interrupted again while the bringup worker server (pid {}) was given time to end after "
          "SIGTERM; killing it.",
          worker.pid()));
      break;
    case varnit::QuietWaitEnd::kTimedOut:
    case varnit::QuietWaitEnd::kGivenUp:  // the grace after the run's second interrupt passed
      broker_logger().error(fmt::format(
          "Bringup worker server (pid {}) did not end after SIGTERM; killing it.", worker.pid()));
      break;
  }
  worker.reap_or_kill();
}

void BringUp::note_run_interrupt(std::exception_ptr failure) {
  if (std::optional<int> signo = signal_of(failure)) run_interrupted_by_ = signo;
}

void BringUp::verify_worker_end(const char* when) const {
  // A worker that never served failed its start, which was reported then.
  if (!worker_served_) return;
  const varnit::ChildProcess& worker = *_svr_process;
  const std::optional<int> code = worker.exit_code();
  const std::optional<int> signo = worker.term_signal();
  const bool stopped_by_this_broker =
      sent_sigterm_ && (signo == SIGTERM || code == exit_code_after_teardown_on(SIGTERM));
  // The user's Control-C (or the SIGTERM or SIGHUP that ended the run, when it was sent to the
  // whole group) reached the worker, which tore its topology down as asked.
  const bool torn_down_on_control_c =
      code == exit_code_after_teardown_on(SIGINT) ||
      (run_interrupted_by_ && code == exit_code_after_teardown_on(*run_interrupted_by_));
  std::string message;
  if (code.value_or(0) == 0 && !signo && launch_got_no_reply_) {
    // Ended well by its code, but in the middle of the launch, which it never answered.
    message = fmt::format("Bringup worker server (pid {}) {} {}: the launch got no reply.",
                          worker.pid(), how_it_ended(worker), when);
  } else if (code.value_or(0) == 0 && !signo) {
    // Ended well, but on its own: with its topology up and neither the run's teardown nor the
    // user's Control-C, that topology went away behind the run's back.
    if (!topology_launched_ || teardown_answered_ || hold_ended_by_user_) return;
    message = fmt::format(
        "Bringup worker server (pid {}) {} {}: its topology went away without the run's "
        "teardown.",
        worker.pid(), how_it_ended(worker), when);
  } else if (stopped_by_this_broker || torn_down_on_control_c) {
    return;
  } else {
    message = fmt::format("Bringup worker server (pid {}) {} {}.", worker.pid(),
                          how_it_ended(worker), when);
  }
  broker_logger().error(message);
  throw exceptions::BringupWorkerException(message);
}

BringUp::~BringUp() {
  try {
    if (_svr_process && !_svr_process->reaped()) end_worker(/*interruptible=*/false);
  } catch (...) {
    // Nothing more a destructor can do; the handle reaps what has ended.
  }
}

}  // namespace wispen::bringup_broker
