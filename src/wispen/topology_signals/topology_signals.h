// Signal and exit handling of the bring-up worker (module "varnit.wispen.topology_signals"): the
// signals that would end a bring-up worker process become SignalError in the code they interrupt,
// so a launched topology is torn down; SIGQUIT enters the debugger; SIGUSR1 opens the debugging
// console in every process that loaded the module; an exit hook can tear every bring-up down.
//
// How a signal gets here. Handlers only record (varnit/process/signals.h): each routed signal sets
// a flag and writes a byte to the runtime's self-pipe. The decision of this module runs later, in
// the main thread, at a safe point: every interruptible sleep, poll and wait of the runtime calls
// varnit::check_signals(), which runs _signal_handler (or the console) for each recorded signal and
// lets the SignalError it raises leave the wait. A blocking call that is not one of those waits
// delays the decision until it returns.
//
// The event loop. While the bring-up worker runs a coroutine on its asio loop it waits in the loop,
// not in a runtime wait, so the life cycle puts one watcher on the loop (in the worker process,
// after install_signal_handlers(), for as long as the loop runs the launch or the teardown):
//
//   asio::posix::stream_descriptor watch(loop, dup_signal_wakeup_fd().release());
//   // on readable (re-armed after each call that returns null):
//   if (std::exception_ptr failure = decide_recorded_signals()) {
//     // a SignalError (or KeyboardInterrupt before the handlers are installed): store it, emit
//     // terminal cancellation on the running coroutine and stop watching.
//   }
//
// The descriptor is a dup() because the asio descriptor object closes what it holds; take it in the
// process that runs the loop (a forked child gets a pipe of its own, so a descriptor taken before
// the fork watches the parent's pipe). decide_recorded_signals() drains the pipe, so the watcher
// does not spin; signals still undecided after a raising decision keep the pipe readable.
//
// A fault the kernel raises (SIGBUS, SIGSYS, SIGTRAP from the program itself) is never deferred and
// keeps its default action: only those signals sent by another process reach _signal_handler.
//
// What the bring-up life cycle does with it, in order:
// - Module load: the bases and broker modules call load_topology_signals_module() from their own
//   load functions (the program's start-up calls it already); it is idempotent.
// - Launch (not in help mode): install_signal_handlers() first, then the watcher above on the loop
//   that runs the plug-in's launch coroutine. Catch SignalError before varnit::Error: it is one.
//   SignalError::signum() tells a Control-C (SIGINT) from other signals when the failure is stored.
//   After a raising decision the watcher stops; a signal recorded later stays recorded until the
//   next decide_recorded_signals() or runtime wait decides it (a runtime wait inside the cancelled
//   coroutine may so raise a second SignalError, which the coroutine's completion carries).
// - Micro-clean: varnit::pcall waits through the runtime's interruptible waits; a SignalError
//   raised there passes through pcall unchanged, after every child of the call has been ended and
//   reaped.
// - Teardown: BringUpInstance::shutting_down() turns true before the teardown coroutine starts, so
//   from then on only SIGUSR2 raises (and SIGQUIT enters the debugger); put the same watcher on the
//   loop while it runs the teardown coroutine.
// - Serving loop: it waits in varnit::interruptible_poll, which decides recorded signals; it
//   catches SignalError (and KeyboardInterrupt) and tears all topologies down.
// - Exit hook: _install_exit_handler() is offered, and no part of the tool calls it.
#pragma once

#include <csignal>
#include <exception>
#include <string_view>

#include "varnit/core/unique_fd.h"
#include "wispen/topology_signals/signal_error.h"

namespace wispen::topology_signals {

inline constexpr const char* kTopologySignalsModule = "varnit.wispen.topology_signals";
inline constexpr const char* kTopologySignalsLogger = "varnit.wispen.topology_signals";

/// The signals install_signal_handlers() routes to _signal_handler, in routing order.
inline constexpr int kRoutedSignals[] = {SIGUSR2, SIGHUP,  SIGINT, SIGQUIT, SIGABRT,
                                         SIGPIPE, SIGTERM, SIGBUS, SIGSYS,  SIGTRAP};

/// Loads the module once per process: registers its export list ("install_signal_handlers") and
/// marker `__wispen_infra__`, makes its logger (no level of its own), and routes SIGUSR1 to the
/// console (_break_into_debug) in this process and in every process forked from it, whether or not
/// the fork keeps the rest of the signal handling. Throws OsError when SIGUSR1 cannot be routed.
void load_topology_signals_module();

/// Routes the ten kRoutedSignals to _signal_handler for the whole process, replacing their earlier
/// handling (SIGINT's KeyboardInterrupt included); calling it again changes nothing. Logs nothing.
/// Called by the bring-up worker at the start of each launch that is not in help mode. Throws
/// OsError when a signal cannot be routed.
void install_signal_handlers();

/// The decision for one of the routed signals, walking the registered bring-up workers in order:
/// an empty slot is skipped; SIGQUIT enters the debugger once per worker; SIGUSR2 raises
/// SignalError; a worker shutting down gets the warning "Ignoring received <n> signal -- shutting
/// down already"; any other worker raises SignalError. Returns when no worker raises. Throws
/// SignalError built from `signum` and `frame`.
void _signal_handler(int signum, const SignalError::Frame& frame);

/// The handler of SIGUSR1: opens the debugging console on `frame` and returns when the user leaves
/// it (see debug_console.h). Throws nothing.
void _break_into_debug(int signum, const SignalError::Frame& frame);

/// The exit hook: tears down, in order, every registered worker that lives and is not shutting
/// down. Throws what a teardown throws, which ends the walk.
void _exit_handler();

/// Registers _exit_handler to run when the process ends normally (std::exit or a return from
/// main; never in a forked child, which ends with _exit); each call registers it once more. At
/// exit a failure of the hook is caught, its trace printed to standard error, and the walk stops.
/// Throws varnit::Error when no more exit hooks can be registered.
void _install_exit_handler();

/// For the event-loop watcher: a close-on-exec duplicate of the runtime's signal wake-up
/// descriptor, readable while a recorded signal waits for its decision. Throws OsError when it
/// cannot be made.
varnit::UniqueFd dup_signal_wakeup_fd();

/// For the event-loop watcher: runs the decision of every signal recorded since the last call
/// (varnit::check_signals) and returns the failure a decision raised (SignalError, or
/// KeyboardInterrupt for a SIGINT before install_signal_handlers), or null when none raised. The
/// signals after a raising one stay recorded for the next call. Throws nothing.
std::exception_ptr decide_recorded_signals() noexcept;

}  // namespace wispen::topology_signals
