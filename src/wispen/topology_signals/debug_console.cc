/*
 * Shows the state of an interrupted process and lets a user query it. open_console decides where
 * that goes: to run_console on streams over the terminal, or as one log record when the terminal
 * is not available to this process. Both ways use the same text helpers, so they report the same
 * banner, stack and workers. run_console then loops over prompt, read and answer until the user
 * leaves or input ends. Standard exceptions are caught in both functions and reported on stderr,
 * so the caller simply carries on.
 */
#include "wispen/topology_signals/debug_console.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <boost/core/demangle.hpp>
#include <cstring>
#include <typeinfo>

#include "varnit/core/unique_fd.h"
#include "varnit/log/logging.h"
#include "varnit/log/shown_text.h"
#include "varnit/log/traceback.h"
#include "varnit/process/post_mortem.h"
#include "wispen/support/bringup_globals.h"
#include "wispen/topology_signals/topology_signals.h"

namespace wispen::topology_signals {

namespace {

constexpr const char* kPrompt = "(wispen) ";
constexpr const char* kHelp =
    "Commands:\n"
    "  where, bt       show the interrupted stack\n"
    "  instances       list the bring-up workers of this process and their state\n"
    "  gdb             attach gdb to this process; the console comes back when gdb ends\n"
    "  continue, c     leave the console and let the process go on (also quit, q, end of input)\n";

// An empty frame gives an empty stack, and the banner then simply has no frames after its heading.
std::vector<varnit::FrameSummary> frames_of(const SignalError::Frame& frame) {
  return frame ? varnit::summarize_stack(*frame) : std::vector<varnit::FrameSummary>{};
}

std::string stack_text(const std::vector<varnit::FrameSummary>& stack) {
  std::string text;
  for (const varnit::FrameSummary& entry : stack) text += varnit::format_frame(entry);
  return text;
}

std::string instances_text() {
  std::string text = "Bring-up workers:\n";
  for (const std::string& line : describe_bringup_instances()) text += "  " + line + "\n";
  return text;
}

// Drops the line feed that fgets keeps as well as outer blanks: "  bt \n" has first = 2 and last =
// 3 and gives "bt". A line of white space alone gives an empty text.
std::string trimmed(const char* line) {
  std::string_view text(line);
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// What the console shows leaves the program as every other output does (secrets masked, control
// characters of outside text escaped).
void put(std::FILE* out, const std::string& text) { varnit::write_shown(out, text); }

// The controlling terminal, when this process's group is its foreground group; -1 otherwise.
varnit::UniqueFd foreground_terminal() {
  // The open fails when there is no controlling terminal. O_CLOEXEC keeps the descriptor from
  // programs started later, and O_NOCTTY keeps the open from changing the controlling terminal.
  varnit::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  // A background process that reads from its terminal is normally stopped by SIGTTIN, hence the
  // group comparison. If tcgetpgrp fails it returns -1, which matches no group.
  if (!tty.valid() || ::tcgetpgrp(tty.get()) != ::getpgrp()) return varnit::UniqueFd();
  return tty;
}

// A stdio stream on a close-on-exec copy of `fd`, or null.
std::FILE* stream_on(int fd, const char* mode) {
  // The stream gets its own descriptor because fclose closes it; the caller's fd stays open and
  // can back a second stream.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  std::FILE* stream = ::fdopen(copy, mode);
  // fdopen takes over the descriptor only on success, so after a failure it has to be closed here.
  if (stream == nullptr) ::close(copy);
  return stream;
}

}  // namespace

std::string console_banner(std::string_view heading,
                           const std::vector<varnit::FrameSummary>& stack) {
  // The two "\n" pairs are characters, as the banner has always shown them; the frames follow.
  return fmt::format("{}\\nTraceback:\\n{}", heading, stack_text(stack));
}

std::string console_heading() {
  return fmt::format("Signal recieved : entering {} shell.", kConsoleLanguage);
}

std::string debugger_heading() {
  return fmt::format("Debugger entered : process {} stopped.", ::getpid());
}

std::vector<std::string> describe_bringup_instances() {
  std::vector<std::string> lines;
  const auto& slots = utils::bringup_globals().bringup_instances;
  for (size_t i = 0; i < slots.size(); ++i) {
    // The registry does not keep workers alive. Locking the slot holds this one until its line is
    // made, and a worker that has ended gives null.
    std::shared_ptr<utils::BringUpInstance> instance = slots[i].lock();
    if (!instance) {
      // Gone slots still get a line, so the printed index remains the position in the registry.
      lines.push_back(fmt::format("[{}] (gone)", i));
      continue;
    }
    std::string state;
    // Asking a worker for its state may fail; that becomes part of its line, and the remaining
    // workers are still listed.
    try {
      state = instance->shutting_down() ? "shutting down" : "running";
    } catch (const std::exception& e) {
      state = fmt::format("state unknown ({})", e.what());
    }
    lines.push_back(
        fmt::format("[{}] {}: {}", i, boost::core::demangle(typeid(*instance).name()), state));
  }
  if (lines.empty()) lines.push_back("(none)");
  return lines;
}

void run_console(std::FILE* in, std::FILE* out, std::string_view heading,
                 const SignalError::Frame& frame) {
  try {
    // Summarised once before the loop, so "where" repeats the interrupted stack and not that of
    // the console itself.
    std::vector<varnit::FrameSummary> stack = frames_of(frame);
    put(out, console_banner(heading, stack) + "\n" + instances_text());
    char line[256];
    for (;;) {
      put(out, kPrompt);
      if (std::fgets(line, sizeof line, in) == nullptr) {
        // At end of input the cursor still stands behind the prompt; this ends that line before
        // leaving.
        put(out, "\n");
        return;
      }
      std::string command = trimmed(line);
      if (command.empty()) continue;
      if (command == "continue" || command == "c" || command == "quit" || command == "q") return;
      if (command == "where" || command == "bt") {
        put(out, "Traceback:\n" + stack_text(stack));
      } else if (command == "instances") {
        put(out, instances_text());
      } else if (command == "gdb") {
        put(out, fmt::format("Attaching gdb to process {} ...\n", ::getpid()));
        // gdb gets the descriptors of the console's own streams, and the loop prompts again once
        // the call returns.
        varnit::attach_gdb(::fileno(in), ::fileno(out));
      } else if (command == "help" || command == "?") {
        put(out, kHelp);
      } else {
        put(out, fmt::format("Unknown command '{}'; type help for the commands.\n", command));
      }
    }
  } catch (const std::exception& e) {
    // The console is a debugging aid: its own failure must not end the process it inspects.
    varnit::write_shown(stderr, std::string("debugging console failed: ") + e.what() + "\n");
  }
}

void open_console(std::string_view heading, const SignalError::Frame& frame) {
  try {
    varnit::UniqueFd tty = foreground_terminal();
    if (!tty.valid()) {
      std::string diagnostics = console_banner(heading, frames_of(frame)) + "\n" + instances_text();
      // Safe to remove, since instances_text always ends in a line feed, even for an empty
      // registry, where it lists "(none)".
      diagnostics.pop_back();  // the record gets its own line end
      varnit::get_logger(kTopologySignalsLogger).warning(diagnostics);
      return;
    }
    // Separate streams for reading and writing avoid the repositioning that C requires between
    // input and output on a single one.
    std::FILE* in = stream_on(tty.get(), "r");
    std::FILE* out = stream_on(tty.get(), "w");
    if (in && out) run_console(in, out, heading, frame);
    // Checked one by one, as one stream may have opened when the other did not; the console itself
    // needs both.
    if (in) std::fclose(in);
    if (out) std::fclose(out);
  } catch (const std::exception& e) {
    varnit::write_shown(stderr, std::string("debugging console failed: ") + e.what() + "\n");
  }
}

}  // namespace wispen::topology_signals
