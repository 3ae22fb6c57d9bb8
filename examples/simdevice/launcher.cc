/*
 * Starts a device program as a child in a session of its own and waits until it reports its port.
 * launch_device prepares pipes, log and arguments, then forks; the child sets itself up in
 * become_device and execs. The parent first reads the error pipe, which brings a failure or
 * closes, then polls the ready pipe for one line with the port and network mode. Once forked, the
 * child belongs to a LaunchedDevice, so a later throw stops it through the destructor. Stopping by
 * handle or by pid shares stop_child, which asks first and kills after the grace period.
 */
#include "launcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "varnit/core/deadline.h"
#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/process/signals.h"

extern char** environ;

namespace simdevice {

namespace fs = std::filesystem;
using varnit::UniqueFd;

namespace {

// What the child reports over the error pipe when it cannot become the device.
enum class ChildStep : int { kSession = 1, kParentDeath, kStreams, kExec };

// Crosses the pipe as raw bytes, so it must stay trivially copyable, and small enough for a single
// pipe write to arrive whole.
struct ChildFailure {
  ChildStep step;
  int err;
};

const char* step_text(ChildStep step) {
  switch (step) {
    case ChildStep::kSession:
      return "setsid";
    case ChildStep::kParentDeath:
      return "prctl(PR_SET_PDEATHSIG)";
    case ChildStep::kStreams:
      return "setting up its descriptors";
    case ChildStep::kExec:
      break;
  }
  return "exec";
}

// Everything the child needs, made before the fork: after it, only async-signal-safe calls.
struct ChildSetup {
  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  pid_t parent;
  const char* program;
  // Points into strings owned by launch_device; the child has its own copy of that memory after
  // the fork.
  char* const* argv;
  int null_input;
  int log_fd;    // -1: keep the inherited output and error
  int ready_fd;  // stays open across exec
  int error_fd;  // close-on-exec: closed by a successful exec
};

[[noreturn]] void fail_in_child(const ChildSetup& setup, ChildStep step) {
  // errno is captured before the write can change it. Leaving by _exit skips exit handlers and
  // stdio buffers copied from the parent.
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(setup.error_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec.
void close_on_exec_from_3() {
  // Kernels without this call or its flag get the loop below instead.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  // The limit may be infinite; the cap keeps the loop short and the cast to int in range.
  if (highest > 65536) highest = 65536;
  for (int fd = 3; fd < static_cast<int>(highest); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void become_device(const ChildSetup& setup) {
  // A session of its own keeps the device away from the launching terminal's signals, such as the
  // interrupt key.
  if (::setsid() < 0) fail_in_child(setup, ChildStep::kSession);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(setup, ChildStep::kParentDeath);
  // The parent may have died before the parent-death signal was set: then nobody would stop it.
  if (::getppid() != setup.parent) ::_exit(127);
  // The device starts with default signal actions and nothing blocked, whatever its parent had.
  varnit::reset_signals_for_exec();
  if (::dup2(setup.null_input, 0) < 0) fail_in_child(setup, ChildStep::kStreams);
  if (setup.log_fd >= 0 && (::dup2(setup.log_fd, 1) < 0 || ::dup2(setup.log_fd, 2) < 0)) {
    fail_in_child(setup, ChildStep::kStreams);
  }
  // Descriptors of the launching process (sockets to other processes, pipes someone waits on to
  // close) must not live on in the device.
  close_on_exec_from_3();
  // Must come after close_on_exec_from_3, which has just marked this descriptor too; the device
  // needs it to report its port.
  if (::fcntl(setup.ready_fd, F_SETFD, 0) != 0) fail_in_child(setup, ChildStep::kStreams);
  ::execve(setup.program, setup.argv, environ);
  // Reached only when execve failed, since a successful one does not return.
  fail_in_child(setup, ChildStep::kExec);
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int ends[2];
  // The flag is set at creation, so a fork and exec in another thread at that moment cannot leak
  // the ends into its program.
  if (::pipe2(ends, O_CLOEXEC) != 0) varnit::raise_os_error("pipe");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

UniqueFd open_or_throw(const fs::path& path, int flags, const std::string& what) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd.valid()) varnit::raise_os_error(fmt::format("cannot open {} '{}'", what, path.string()));
  return fd;
}

// Reads what the child reported over the error pipe; nothing once exec succeeded.
std::optional<ChildFailure> read_child_failure(int fd) {
  ChildFailure failure{};
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&failure);
  // Blocks until a full record arrives or the last write end closes. A successful exec closes it
  // with nothing written.
  while (got < sizeof failure) {
    ssize_t n = ::read(fd, bytes + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // No record does not prove that exec succeeded: a child that exits without reporting looks the
  // same here, and launch_device notices it when the ready pipe closes.
  if (got < sizeof failure) return std::nullopt;
  return failure;
}

std::string describe_end(const varnit::ChildProcess& process) {
  // Neither value is known while the process has not been reaped, which gives "status unknown".
  if (auto code = process.exit_code()) return fmt::format("exit code {}", *code);
  if (auto signo = process.term_signal()) return fmt::format("killed by {}", strsignal(*signo));
  return "status unknown";
}

// "port <port> network <isolated|shared>": the port and whether the network is isolated.
std::optional<std::pair<int, bool>> parse_ready_line(std::string_view line) {
  constexpr std::string_view kPort = "port ";
  if (!line.starts_with(kPort)) return std::nullopt;
  line.remove_prefix(kPort.size());
  int port = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (ec != std::errc() || port <= 0 || port > 65535) return std::nullopt;
  // What follows the digits must match exactly, leading space included: "port 8080 network
  // isolated" gives {8080, true}, while "port 8080" alone or port 70000 gives nothing.
  std::string_view rest(end, static_cast<size_t>(line.data() + line.size() - end));
  if (rest == " network isolated") return std::pair{port, true};
  if (rest == " network shared") return std::pair{port, false};
  return std::nullopt;
}

StopOutcome stop_child(varnit::ChildProcess& process, std::chrono::nanoseconds grace) noexcept {
  StopOutcome outcome;
  try {
    outcome.was_running = process.terminate();
  } catch (...) {
    // Sending failed for a reason other than its end: the kill below still applies.
    outcome.was_running = true;
  }
  // A child that had already ended needs no grace period, only reaping.
  process.reap_or_kill(outcome.was_running ? grace : std::chrono::nanoseconds::zero());
  outcome.exit_code = process.exit_code();
  outcome.term_signal = process.term_signal();
  // A SIGKILL that ended the device before this stop does not count as killed here.
  outcome.killed = outcome.was_running && outcome.term_signal == SIGKILL;
  return outcome;
}

}  // namespace

LaunchedDevice::~LaunchedDevice() { stop(); }

StopOutcome LaunchedDevice::stop(std::chrono::nanoseconds grace) noexcept {
  return stop_child(process_, grace);
}

LaunchedDevice launch_device(const LaunchOptions& options) {
  if (options.name.empty()) throw varnit::InvalidValueError("a simulated device needs a name");
  if (options.state_dir.empty()) {
    throw varnit::InvalidValueError(
        fmt::format("simulated device {} needs a state directory", options.name));
  }
  fs::path program = options.program.empty() ? default_program() : options.program;

  // Two pipes, because they close at different times: the error pipe at exec, the ready pipe only
  // when the device closes it or ends.
  auto [ready_read, ready_write] = make_pipe();
  auto [error_read, error_write] = make_pipe();
  UniqueFd null_input = open_or_throw("/dev/null", O_RDONLY, "the null device");
  UniqueFd log;
  if (!options.log_file.empty()) {
    log = open_or_throw(options.log_file, O_WRONLY | O_CREAT | O_APPEND, "the device log");
  }

  // Descriptor numbers survive fork and exec, so the number passed here is valid in the device.
  std::vector<std::string> args = {program.string(), "--ready-fd",
                                   std::to_string(ready_write.get())};
  if (options.isolate_network) args.push_back("--isolate-network");
  if (options.corrupt_images) args.push_back("--corrupt-images");
  // By convention "--" ends the options, so a name such as "-r1" is not taken for one.
  args.insert(args.end(), {"--", options.name, options.state_dir.string()});
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must not change from here to the fork.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ChildSetup setup{::getpid(), args[0].c_str(),   argv.data(),      null_input.get(),
                   log.get(),  ready_write.get(), error_write.get()};
  pid_t pid = ::fork();
  if (pid < 0)
    varnit::raise_os_error(fmt::format("cannot start simulated device {}", options.name));
  if (pid == 0) become_device(setup);

  // From here the handle stops the device on every way out that does not hand it over.
  LaunchedDevice device(options.name, varnit::ChildProcess(pid));
  // The parent's write ends must be closed before reading: otherwise the error pipe would never
  // reach its end after a successful exec, and a device that died would show up only as a timeout.
  ready_write.reset();
  error_write.reset();
  if (std::optional<ChildFailure> failure = read_child_failure(error_read.get())) {
    // The child exits right after its report, so this wait is short and reaps it.
    device.process_.wait();
    throw varnit::OsError(fmt::format("cannot start simulated device {}: {} of '{}': {}",
                                      options.name, step_text(failure->step), program.string(),
                                      std::strerror(failure->err)));
  }

  // The clock starts only after the error pipe has closed; time spent up to exec is not counted.
  const varnit::Deadline deadline(options.ready_timeout);
  std::string line;
  // The line may come in pieces: "port 80" and then "80 network shared\n" join to port 8080.
  while (line.find('\n') == std::string::npos) {
    std::vector<pollfd> readable{pollfd{ready_read.get(), POLLIN, 0}};
    // Each round waits only for the time left, so output trickling in without a newline cannot
    // extend the deadline.
    if (varnit::interruptible_poll(readable, deadline.remaining()) == 0) {
      throw varnit::TimeoutError(
          fmt::format("simulated device {} did not report its port within {} ms", options.name,
                      options.ready_timeout.count()));
    }
    char buffer[256];
    ssize_t got = ::read(ready_read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      varnit::raise_os_error(fmt::format("reading the port of simulated device {}", options.name));
    // End of file means no process holds the write end any more. The short wait lets the exit
    // status arrive for the message.
    if (got == 0) {
      device.process_.wait(std::chrono::seconds(1));
      throw varnit::OsError(
          fmt::format("simulated device {} ended before it reported its port ({})", options.name,
                      describe_end(device.process_)));
    }
    line.append(buffer, static_cast<size_t>(got));
  }
  // Drops the newline and whatever was read after it.
  line.erase(line.find('\n'));
  std::optional<std::pair<int, bool>> ready = parse_ready_line(line);
  if (!ready) {
    throw varnit::OsError(
        fmt::format("simulated device {} reported '{}' instead of its port", options.name, line));
  }
  device.port_ = ready->first;
  // Taken from the device's own report, not from the requested option.
  device.network_isolated_ = ready->second;
  return device;
}

StopOutcome stop_device(pid_t pid, std::chrono::nanoseconds grace) noexcept {
  varnit::ChildProcess process(pid);
  return stop_child(process, grace);
}

fs::path default_program() {
  std::error_code ec;
  // The link names the running executable, so the device program is found beside it whatever the
  // working directory or PATH: /opt/t/run gives /opt/t/simdevice.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) varnit::raise_os_error("cannot find the running program", ec.value());
  return self.parent_path() / "simdevice";
}

}  // namespace simdevice
