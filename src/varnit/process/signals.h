// Signals, handled at safe points.
//
// A C++ signal handler cannot throw, so the handlers installed here only record the signal: they
// set a per-signal flag and write one byte to a self-pipe (non-blocking, errno preserved). The code
// turns recorded signals into failures at safe points: check_signals() runs the action registered
// for each recorded signal, and the interruptible waits below call it before and after waiting and
// wake on the self-pipe. The default action of SIGINT throws KeyboardInterrupt; a recorded signal
// without an action is consumed without effect.
//
// A fault the kernel raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP) is never deferred:
// continuing after it is unsound. SIGSEGV, SIGFPE and SIGILL get no recorder at all; SIGBUS, SIGSYS
// and SIGTRAP are recorded only when another process (or kill/raise) sent them, and take their
// default action when the kernel raised them.
//
// The recorders use SA_RESTART, so a blocking call outside the interruptible waits is not cut short
// by a signal; wait through these operations (or poll signal_wakeup_fd()) to notice signals.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varnit/core/deadline.h"
#include "varnit/process/wait.h"

namespace varnit {

/// Whether the kernel raises `signo` for a fault of the program itself.
bool is_fault_signal(int signo) noexcept;
/// The signal's name ("SIGSEGV", "SIGRTMIN"), or std::nullopt for a number no signal has.
std::optional<std::string> signal_name(int signo);

/// Makes `signo` recorded instead of acted on at once. Throws InvalidValueError for a signal that
/// cannot be deferred (SIGSEGV, SIGFPE, SIGILL, SIGKILL, SIGSTOP) or is out of range, OsError when
/// the self-pipe or the handler cannot be made.
void install_signal_recorder(int signo);
/// Gives `signo` its default action back (SIGPIPE: ignored, once ignore_sigpipe() was called); a
/// signal recorded before still runs its action at the next safe point. Throws InvalidValueError
/// for a signal out of range, OsError when sigaction fails.
void restore_default(int signo);
/// Whether a recorder is installed for `signo`.
bool has_signal_recorder(int signo) noexcept;

/// Registers the action that check_signals() runs for a recorded `signo` (ending
/// record_as_interrupt for it); it may throw, and the failure surfaces at the safe point. An empty
/// function restores the default (SIGINT: throw KeyboardInterrupt; other signals: nothing). Throws
/// InvalidValueError for a signal out of range.
void set_signal_action(int signo, std::function<void(int)> action);

/// Makes `signo` an interrupt as SIGINT is: records it and registers the action that throws
/// KeyboardInterrupt carrying `signo`. For the requests to end a run (SIGTERM, SIGHUP), so that
/// what they cut short is settled and kept as after Control-C. A later set_signal_action for
/// `signo` ends this. Throws as install_signal_recorder.
void record_as_interrupt(int signo);
/// Whether `signo` is an interrupt: SIGINT, or a signal given to record_as_interrupt.
bool is_interrupt_signal(int signo) noexcept;
/// Whether an interrupt (is_interrupt_signal) is recorded and not yet handled.
bool interrupt_pending() noexcept;
/// Forgets every recorded interrupt (is_interrupt_signal), running no action: for a step whose
/// failure already stands for them, so that none goes off in the step after it. Other recorded
/// signals stay. Returns the lowest-numbered interrupt forgotten, std::nullopt when none was
/// recorded. Throws nothing.
std::optional<int> take_recorded_interrupts() noexcept;

/// Runs, in signal-number order, the action of every signal recorded since the last call, and
/// clears each record before running its action. Throws whatever an action throws; signals not
/// handled yet stay recorded for the next call. With nothing recorded it only reads the flags:
/// cheap enough for every turn of a long loop that never waits.
void check_signals();
/// Whether any signal is recorded and not yet handled.
bool signals_pending() noexcept;
/// Whether `signo` is recorded and not yet handled (false for a signal out of range).
bool signal_recorded(int signo) noexcept;

/// How many interrupts (is_interrupt_signal) the user has sent this process since it started (or
/// since the fork that made it): recorded and handled alike, whichever step they cut. The one
/// count the waits answer to (see wait.h). Throws nothing.
int run_interrupts() noexcept;
/// Starts the count of run_interrupts() afresh, for a process that begins a run of its own (a
/// forked child's count starts afresh by itself). Signals recorded and not handled yet stay
/// counted. Throws nothing.
void forget_run_interrupts() noexcept;

/// While one lives, recorded signals stay recorded: check_signals() runs no action and the
/// interruptible waits go on waiting, so work that must finish (a file being written, settling
/// what an interrupt left) is not cut short by a signal. No wait is deaf, though, and the run's
/// one count of interrupts (run_interrupts) decides: after the run's first interrupt the hold is
/// let wait (a warning says so at once, with what it waits for) up to the policy's bound
/// (wait_policy().bound) from its start; the run's second interrupt ends it at once when it
/// arrives during the hold, and after the grace (wait_policy().grace) when it came before; an
/// error says so once. From then until the last hold ends, signal actions run as without a hold,
/// and a wait with nothing recorded throws KeyboardInterrupt. Other signals are only held. When
/// the last one ends, a signal recorded meanwhile is handled at the next safe point. Holds nest;
/// the messages name what the innermost one waits for.
class SignalActionsHeld {
 public:
  /// `waiting_for` completes "waiting for ...", e.g. "the report file to be written". With
  /// `after_interrupt`, the hold settles what an interrupt already taken cut short: that one
  /// counts as the first even when none was counted (a KeyboardInterrupt thrown by code), and
  /// the bound ends the wait even with nothing recorded.
  explicit SignalActionsHeld(std::string waiting_for, bool after_interrupt = false);
  ~SignalActionsHeld();
  SignalActionsHeld(const SignalActionsHeld&) = delete;
  SignalActionsHeld& operator=(const SignalActionsHeld&) = delete;
};

/// For the one wait (wait.h): how long a held wait may still go on before the run's interrupts end
/// it; std::nullopt when nothing bounds it (no hold, no interrupt, or the wait ended already).
/// Throws nothing.
Timeout held_wait_left() noexcept;
/// For the one wait, as it is about to block under a hold: says once, at once, what the hold waits
/// for and that a further interrupt stops the wait, when the run was interrupted once. Throws
/// nothing.
void say_held_wait_blocks() noexcept;
/// For the one wait: empties the signal wake-up pipe. Throws nothing.
void drain_signal_wakeup() noexcept;

/// Whether check_signals() would run an action now: a signal is recorded and no hold keeps it (or
/// the held wait has ended, see SignalActionsHeld, which this decides as check_signals() does).
/// For work that never waits and asks between its pieces. Throws nothing.
bool signal_actions_due() noexcept;

/// The read end of the self-pipe, readable while a recorded signal is not handled yet (made on
/// first use). Throws OsError when the pipe cannot be made.
int signal_wakeup_fd();

/// Both ends of the signal wake-up pipe (read end first), -1 for a pipe not made yet. Code that
/// closes the descriptors it inherited keeps these, or a later signal writes into whatever reuses
/// the number. Throws nothing.
std::array<int, 2> signal_wakeup_descriptors() noexcept;

/// Ignores SIGPIPE process-wide (unless a recorder is installed for it); writes to a closed pipe
/// or socket then fail with EPIPE. Throws OsError when sigaction fails.
void ignore_sigpipe();

/// Marks `signo` (`kept` true) as handled the same way in every forked child, whether or not the
/// child keeps the rest of the signal handling: its recorder and action survive the fork helper's
/// reset. For signals meant for every process of the run, such as a debugging console. Throws
/// InvalidValueError for a signal out of range.
void keep_through_fork_reset(int signo, bool kept = true);

/// In a forked child about to exec another program: gives every signal its default action and
/// blocks none, as a program expects to start (an ignored signal, such as SIGPIPE or SIGXFSZ,
/// would stay ignored across exec). Async-signal-safe. Throws nothing.
void reset_signals_for_exec() noexcept;

/// For the fork helper, in a freshly forked child: gives the child its own self-pipe, and, unless
/// `keep_handling`, forgets the signals recorded in the parent and restores the default action of
/// every recorded signal, and forgets its action (and that it is an interrupt), except for the
/// signals kept through the reset.
/// Throws OsError when the pipe cannot be made.
void reinit_signals_after_fork(bool keep_handling);

/// Sleeps for `duration` through the one wait (wait_for, at no named site), running signal
/// actions as signals arrive. Throws what an action throws, OsError when waiting fails.
void interruptible_sleep(std::chrono::nanoseconds duration);
/// As interruptible_sleep, at `site`.
void interruptible_sleep_at(WaitSite& site, std::chrono::nanoseconds duration);
/// Waits through the one wait (wait_for, at no named site) until one of `fds` is ready or
/// `timeout` passes, running signal actions as signals arrive; sets each revents and returns the
/// number of ready entries (0 after the timeout). Throws what an action throws, OsError when
/// polling fails.
int interruptible_poll(std::vector<pollfd>& fds, Timeout timeout);
/// As interruptible_poll, at `site`.
int interruptible_poll_at(WaitSite& site, std::vector<pollfd>& fds, Timeout timeout);
}  // namespace varnit
