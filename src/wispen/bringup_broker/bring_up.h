// The bring-up broker `BringUp`: the run's proxy for an orchestrator plug-in that lives in a
// forked bring-up worker process behind the Bring-up RPC.
//
// Construction chooses the orchestrator class (a name given or on the command line wins over the
// class of the clean files' bring-up entry) and publishes the clean configuration and the bring-up
// entry as BringUpBase's class-level values; it starts no process. `enter` forks the worker (which
// builds the orchestrator object and serves it), connects, collects both sides' help and launches
// the topology; `exit` pauses, holds an interactive topology until Control-C, tears it down and
// ends the worker. The forwarded members read the worker's state over the RPC.
//
// The broker owns its worker: it signals and waits for it only through its process handle, and no
// way out of `exit` (nor the broker's destruction) leaves it running or unreaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnit/core/unique_fd.h"
#include "varnit/core/value.h"
#include "varnit/net/rpc/xmlrpc_client.h"
#include "varnit/process/fork.h"
#include "varnit/process/shared_int32.h"
#include "varnit/process/wait.h"
#include "wispen/bringup_bases/bringup_base.h"
#include "wispen/bringup_rpc/bringup_connection.h"
#include "wispen/support/argv_quoting_parser.h"

namespace wispen::bringup_broker {

/// The one wait's site of every wait on the bring-up worker's end.
extern varnit::WaitSite worker_end_site;

/// The broker's constructor arguments. The named ones never reach the orchestrator as such;
/// `kwargs` is handed to the orchestrator's constructor in the worker.
struct BringUpParams {
  varnit::Value orchestrator{};          ///< orchestrator class name ("module.Class"), or nothing
  varnit::Value clean_files{};           ///< clean files (a list, or one path) to load
  varnit::Value bringup_log_level{};     ///< level name, or nothing ("None" means nothing too)
  varnit::Value clean_config{};          ///< the whole clean configuration (used when not empty)
  varnit::Value bringup_clean_config{};  ///< the bring-up entry (used when not empty)
  bool debug = false;                    ///< debug mode of the worker
  /// The run's help mode: nothing is launched or torn down, exit does not pause, and an end of
  /// input while entering is absorbed.
  bool help_requested = false;
  varnit::Map kwargs{};
};

class BringUp : public BringUpBase {
 public:
  /// The worker's address, process id and port as `_start_server` returns them.
  struct ServerStart {
    std::optional<pid_t> pid;
    int port = 0;
    std::string host;
  };

  /// Reads the broker's options from the command line (they win over `params`), settles the clean
  /// configuration and the bring-up entry, chooses the orchestrator class and sets the log level.
  /// Starts no process. Throws what parsing throws (after printing the usage); Error "Could not
  /// import bringup class." (the import failure as cause); Error "Could not load clean
  /// configuration." for a missing key, wrong type or missing attribute while loading (cause
  /// attached), other load failures as they are; NoOrchestratorSpecified; Error "The specified
  /// bringup class ... does not inherit from BringUpWorkerBase as required."; WrongTypeError for a
  /// bring-up entry that is no mapping.
  explicit BringUp(BringUpParams params = {});
  /// Waits for a worker that still runs to end (see `exit`), reaps it. Throws nothing.
  ~BringUp() override;

  std::string type_name() const override { return "BringUp"; }
  /// The broker's text form in messages: its class and serial number.
  std::string text() const;
  /// The number this broker took at construction; no two brokers of a process share one.
  uint64_t serial() const noexcept { return serial_; }

  // The worker process and the connection.

  /// The port the worker published: 0 none yet, 1 the orchestrator failed to build.
  int _serverport() const;
  /// Writes the shared port integer. Throws OsError when its lock fails.
  void set_serverport(int value);
  /// Forks the worker and waits for its port. A second call warns and starts nothing. Throws
  /// FailedToCreateBringupWorker (the orchestrator's failure as cause), ServerNotStarted, what the
  /// fork and the wait throw.
  ServerStart _start_server();
  /// The worker's body: builds the server and the orchestrator, publishes the port and serves
  /// until the serving loop ends. Throws the orchestrator's construction failure.
  void _run_server();
  /// The secret the worker's server requires of every request (never logged or shown).
  const std::string& rpc_secret() const noexcept { return secret_; }
  /// A client of the worker's server, proven by `test_connection`. Throws NoConnectionError.
  varnit::XmlRpcClient _connect();
  /// Ends the worker and reaps it (see `exit`). Logs and throws again what went wrong: OsError
  /// when no worker was started, what a signal action throws while waiting (KeyboardInterrupt
  /// after a second interrupt) once the worker was stopped.
  void _terminate_server();

  // Enter, exit and help.

  /// Starts the worker (in the task log "BringUp_<taskid>.log" when a task id is given),
  /// connects, collects the help of both sides and launches the topology when there are logical
  /// devices (never in the run's help mode). Returns the broker. In the run's help mode an end of
  /// input is absorbed (the rest is skipped). Throws what those steps throw.
  BringUp& enter() override;
  /// Pauses and holds an interactive topology until Control-C (neither in help mode: the worker's
  /// or the run's, nor when `failure` is the interrupt the run is ending on: then the topology is
  /// torn down at once), tears the topology down (not in the run's help mode) and ends the worker.
  /// A worker that ends during the pause or the hold ends them at once. Returns false. Throws
  /// BringupWorkerException for a teardown that failed, a worker that ended badly, and a worker
  /// that ended on its own while its topology was up and the run had not torn it down (nor the
  /// user's Control-C); what ending the worker throws, and what the reads of the worker's state
  /// throw; a teardown or a read that failed only on the connection while the worker ended well
  /// (it was tearing down on its own) is absorbed.
  /// Whichever way it leaves, the worker has ended and is reaped: one asked to end (a teardown was
  /// forwarded) is waited for however long its teardown takes, with a warning each
  /// `worker_end_warning_interval` (the forwarded teardown's own wait included); an idle one, or
  /// one the teardown request may not have reached (it failed on the connection), gets SIGTERM
  /// first. Only a further interrupt while waiting (after the one that ended the hold or the run;
  /// a SIGTERM of the run counts) stops it: SIGTERM and then SIGKILL after `kill_grace`, or at
  /// once on yet another interrupt, logged at error level.
  bool exit(std::exception_ptr failure) override;
  /// Collects the help of the broker's own parser.
  void update_help();
  /// Appends the usage fragments and help text of `parser` to the broker's lists and suppresses
  /// its usage. Throws what the parser throws.
  void _update_help(varnit::ArgumentParser& parser);

  // Forwarded operations and remote attributes: while the worker is connected and alive, one
  // request each; otherwise nothing. A failed request throws the BringupWorkerException of
  // BringupExceptionWithTraceback; an interrupt passes unchanged.

  void launch_topology() override;
  void tear_down_topology() override;
  /// The worker's `testbed_config`.
  varnit::Value topology_config() const;
  varnit::Value output_clean_config() const override;
  /// The broker's usage fragments, then the worker's.
  varnit::Value cli_usage_details() const;
  varnit::Value topology_name() const;
  /// The broker's help texts, then the worker's.
  varnit::Value cli_help_details() const;
  /// Memoised per broker: the first answer stays.
  varnit::Value interactive() const;
  /// Sets the worker's interactive mode; logs an error (and throws nothing) without a worker.
  void set_interactive(const varnit::Value& value);
  /// Memoised per broker.
  varnit::Value help() const;
  /// Memoised per broker.
  varnit::Value logical_devices() const override;

  /// Sets the level of the broker's logger.
  void _set_log_level(int level) override;

  // Fields.
  varnit::Value orchestrator{};
  varnit::Value clean_files{};
  mutable std::optional<varnit::ChildProcess> _svr_process{};
  std::string _hostname;
  bool _isserverstarted = false;
  std::optional<pid_t> _serverpid{};
  std::unique_ptr<utils::ArgvQuotingParser> cli_parser{};
  varnit::ClassRef bring_up_class{};
  varnit::Value manager_cli_help_details = varnit::Value::list();
  varnit::Value manager_cli_usage_details = varnit::Value::list();
  std::optional<varnit::XmlRpcClient> bringup_worker{};
  varnit::List bringup_args{};
  varnit::Map bringup_kwargs{};
  bool debug = false;
  bool help_requested = false;
  /// Parsed options that are no field above, by destination.
  varnit::Map cli_attributes{};

  // How time passes; tests shorten it.

  /// Every sleep of the port wait and the connection attempts, and the pause without a worker.
  Sleep sleep = interruptible_sleep_for;
  /// How the pause and the hold pass time while the worker runs: waits up to `seconds` for it to
  /// end (reaping it), running signal actions; whether it ended.
  using WorkerWait =
      std::function<bool(varnit::ChildProcess& worker, std::chrono::duration<double> seconds)>;
  WorkerWait wait_for_worker = [](varnit::ChildProcess& worker,
                                  std::chrono::duration<double> seconds) {
    return worker.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds));
  };
  /// The pause before the teardown.
  std::chrono::duration<double> pre_teardown_settling_time{5};
  /// The step of the interactive hold.
  std::chrono::duration<double> hold_step{1};
  /// How often the wait for a worker that is tearing down says that it still waits; each warning
  /// counts one more of these as a minute.
  std::chrono::milliseconds worker_end_warning_interval = std::chrono::minutes(1);
  /// How long a worker may take to end after SIGTERM before SIGKILL.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(10);
  /// How long the worker's server waits for a new connection's first byte.
  std::chrono::milliseconds first_byte_deadline = std::chrono::seconds(10);

 private:
  // Whether the worker is connected and alive.
  bool worker_reachable() const;
  // One request; a failure becomes the user exception. `notice` is told while it waits.
  varnit::Value forward(const char* name, const varnit::List& params = {},
                        const varnit::WaitNotice& notice = {}) const;
  varnit::Value combined(const varnit::Value& own, const char* name) const;
  // A read of the worker's state: nothing without a reachable worker; else logs that it retrieves
  // `what` and asks for `name`, with `own` (when given) before the worker's list.
  varnit::Value retrieve(std::string_view what, const char* name,
                         const varnit::Value* own = nullptr) const;
  // Ends the worker (waiting when it was asked to end, else SIGTERM first) however long it takes,
  // warning each interval; escalates on what a signal action throws while waiting (when
  // `interruptible`) or, when not, on a signal recorded meanwhile, which stays recorded.
  void end_worker(bool interruptible);
  // Passes `seconds` of the pause or the hold; a worker that ends meanwhile ends it. Whether the
  // worker has ended.
  bool pass_time_watching_worker(std::chrono::duration<double> seconds);
  // SIGTERM, then SIGKILL after the grace period, or at once on an interrupt recorded meanwhile
  // when `further_interrupt_kills` (that interrupt is taken); logged at error level. Runs no
  // signal action.
  void escalate(bool further_interrupt_kills);
  // Says (at error level) that an interrupt cut the wait for the worker short, and escalates.
  void stop_worker_on_interrupt();
  // Asks the worker by SIGTERM to tear down and end: its serving loop tears down on it.
  void signal_worker_to_end();
  // The warning of a wait for the worker's teardown, one more interval into it.
  void warn_still_waiting();
  // Throws BringupWorkerException (logged) when the reaped worker, once it served, ended other than
  // by its own normal end, a teardown on Control-C or the SIGTERM this broker sent; or when it
  // ended on its own while its topology was up, before the run tore it down and unasked by the
  // user.
  void verify_worker_end(const char* when) const;
  /// Keeps the signal of `failure` when it is an interrupt (the run's own end), for
  /// verify_worker_end.
  void note_run_interrupt(std::exception_ptr failure);
  // The worker's construction failure as the worker reported it, or "".
  std::string read_creation_failure();
  std::string pid_text() const;

  std::unique_ptr<varnit::SharedInt32> serverport_;
  std::string secret_;
  uint64_t serial_ = 0;
  varnit::UniqueFd failure_reader_;
  varnit::UniqueFd failure_writer_;
  bool worker_served_ = false;  // the port was published
  bool worker_asked_to_end_ = false;
  bool teardown_answered_ = false;    // the forwarded teardown returned
  bool topology_launched_ = false;    // the forwarded launch returned
  bool launch_got_no_reply_ = false;  // the forwarded launch failed on the connection
  bool hold_ended_by_user_ = false;   // Control-C ended the hold: the user asked for the teardown
  // The signal of the interrupt that ended the run (SIGINT, or SIGTERM/SIGHUP sent to the run):
  // when it reached the worker too, the worker tore down as asked and says so by its exit code.
  std::optional<int> run_interrupted_by_{};
  // In the worker: the signal on which its serving loop tore its topologies down, if any.
  std::optional<int> torn_down_on_signal_{};
  bool sent_sigterm_ = false;
  // Intervals warned of while the teardown was waited for: the forwarded call's, then the end's.
  int intervals_waited_ = 0;
  // An interrupt cut a forwarded call short: the worker may still be running it.
  mutable bool call_cut_by_interrupt_ = false;
};

}  // namespace wispen::bringup_broker
