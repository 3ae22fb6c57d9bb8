// A cleaner plug-in for the tests (module "wispen_tests.scripted", class "ScriptedClean") that does
// what each device's clean settings tell it to: `script` is a list of step names, run in order
// (a single name is a list of one; none passes). Every process it starts, the worker itself
// included, is recorded in the file named by the cleaner option `pid_file`, one "<role> <device>
// <pid>" line each, so a test can check that all of them are gone after the run.
//
// Steps (add one by adding an entry to kSteps):
//   return     ends the clean here: it passes
//   raise      the clean fails with an ordinary error
//   hang       waits until a signal ends the worker
//   kill       the worker kills itself with SIGKILL
//   fork       starts a child that waits forever ("child")
//   fork_deaf  the same, ignoring SIGTERM ("deaf_child")
//   daemon     starts a process in a session of its own through a go-between that ends at once,
//              as daemons do ("daemon")
//   deaf       the worker ignores Control-C and SIGTERM from here on, recording each SIGTERM it
//              gets ("sigterm", with the worker's pid)
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "varnit/core/error.h"
#include "varnit/core/registry.h"
#include "varnit/yaml/testbed.h"
#include "wispen/cleaner_base/cleaner_base.h"

namespace {

using varnit::Value;

constexpr const char* kBaseCleaner = "varnit.wispen.bases.BaseCleaner";

// Where the running clean is and what it records.
struct Run {
  std::string device;
  std::string pid_file;
  bool done = false;  // set by "return": the steps after it are skipped

  // Appends one line to the pid file in one write, so the lines of several workers never mix.
  void record(const std::string& role, pid_t pid) const {
    if (pid_file.empty()) return;
    std::string line = fmt::format("{} {} {}\n", role, device, pid);
    int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
  }
};

// The line a deaf worker records for each SIGTERM, made before the handler may need it.
char sigterm_line[512];
size_t sigterm_line_size = 0;
char sigterm_file[4096];

void record_sigterm(int) {
  int saved_errno = errno;
  int fd = ::open(sigterm_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t written = ::write(fd, sigterm_line, sigterm_line_size);
    (void)written;
    ::close(fd);
  }
  errno = saved_errno;
}

// Makes the worker ignore Control-C and only record SIGTERM.
void turn_deaf(const Run& run) {
  std::string line = fmt::format("sigterm {} {}\n", run.device, ::getpid());
  if (run.pid_file.empty() || line.size() >= sizeof sigterm_line ||
      run.pid_file.size() >= sizeof sigterm_file) {
    throw varnit::InvalidValueError("deaf: no pid file to record in");
  }
  line.copy(sigterm_line, line.size());
  sigterm_line_size = line.size();
  sigterm_file[run.pid_file.copy(sigterm_file, sizeof sigterm_file - 1)] = '\0';
  ::signal(SIGINT, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = record_sigterm;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// Forks a child that waits forever, SIGTERM ignored when `deaf`; returns its pid.
pid_t start_waiting_child(bool deaf) {
  pid_t pid = ::fork();
  if (pid < 0) throw varnit::OsError("fork failed");
  if (pid == 0) {
    if (deaf) ::signal(SIGTERM, SIG_IGN);
    wait_forever();
  }
  return pid;
}

// A process in its own session (out of reach of the terminal's Control-C), left to the worker
// when its go-between ends.
pid_t start_daemon() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw varnit::OsError("pipe failed");
  pid_t go_between = ::fork();
  if (go_between < 0) throw varnit::OsError("fork failed");
  if (go_between == 0) {
    pid_t daemon = ::fork();
    if (daemon == 0) {
      ::setsid();
      wait_forever();
    }
    ssize_t written = ::write(ends[1], &daemon, sizeof daemon);
    ::_exit(written == static_cast<ssize_t>(sizeof daemon) ? 0 : 1);
  }
  ::close(ends[1]);
  pid_t daemon = -1;
  ssize_t got = ::read(ends[0], &daemon, sizeof daemon);
  ::close(ends[0]);
  while (::waitpid(go_between, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof daemon)) throw varnit::OsError("no daemon started");
  return daemon;
}

const std::map<std::string, std::function<void(Run&)>, std::less<>> kSteps = {
    {"return", [](Run& run) { run.done = true; }},
    {"raise",
     [](Run& run) {
       throw varnit::InvalidValueError(fmt::format("scripted failure of {}", run.device));
     }},
    {"hang", [](Run&) { wait_forever(); }},
    {"kill", [](Run&) { ::kill(::getpid(), SIGKILL); }},
    {"fork", [](Run& run) { run.record("child", start_waiting_child(false)); }},
    {"fork_deaf", [](Run& run) { run.record("deaf_child", start_waiting_child(true)); }},
    {"daemon", [](Run& run) { run.record("daemon", start_daemon()); }},
    {"deaf", [](Run& run) { turn_deaf(run); }},
};

class ScriptedClean : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;

  void clean(const wispen::CleanArguments& args) override {
    Run run{args.device->name(), has_field("pid_file") ? field("pid_file").as_text() : ""};
    run.record("worker", ::getpid());
    const Value& clean = args.device->clean();
    Value script = clean.is_map() ? clean.get("script") : Value();
    varnit::List steps;
    if (script.is_list()) {
      steps = script.as_list();
    } else if (!script.is_none()) {
      steps.push_back(script);
    }
    for (const Value& step : steps) {
      std::string name = step.is_text() ? step.as_text() : "";
      auto found = kSteps.find(name);
      if (found == kSteps.end()) {
        throw varnit::InvalidValueError(
            fmt::format("device {}: no scripted step '{}'", run.device, name));
      }
      found->second(run);
      if (run.done) return;
    }
  }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<ScriptedClean>(WISPEN_TEST_MODULE_NAME, "ScriptedClean",
                                    "Runs the steps each device's clean settings name.",
                                    kBaseCleaner);
}
