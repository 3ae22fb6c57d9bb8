#include "varnit/report/report_server.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "varnit/core/unique_fd.h"
#include "varnit/core/value_codec.h"
#include "varnit/core/directory_listing.h"
#include "varnit/host/replace_file.h"
#include "varnit/log/logging.h"
#include "varnit/process/close_descriptors.h"
#include "varnit/process/resource_limits.h"
#include "varnit/process/signals.h"
#include "varnit/process/wait.h"
#include "varnit/report/report_model.h"
#include "varnit/report/report_protocol.h"

namespace varnit {

namespace {

constexpr const char* kReportServerLogger = "varnit.report";
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kAbandonGrace = std::chrono::seconds(1);

WaitSite report_server_end_site("the report server's end");

// The temporary area, when its path leaves room in a socket address; else /tmp.
std::string socket_parent_directory() {
  const char* tmp = getenv("TMPDIR");
  if (tmp && *tmp && std::strlen(tmp) < 64 && std::filesystem::is_directory(tmp)) return tmp;
  return "/tmp";
}

// Closes every descriptor above standard error except `keep` and the server's own signal wake-up
// pipe: the server must not hold another process's pipes or sockets open (a worker's outcome
// channel would never see its end), and a signal recorded later must not write into a descriptor
// number that a connection has taken over.
void close_inherited_descriptors(int keep) {
  std::array<int, 2> wakeup = signal_wakeup_descriptors();
  close_descriptors_above_stderr(std::array<int, 3>{keep, wakeup[0], wakeup[1]});
}

}  // namespace

ReportServer::ReportServer(std::string runtimedir) : runtimedir_(std::move(runtimedir)) {}

ReportServer::~ReportServer() {
  if (getpid() != owner_) return;
  // Not asked to end: whatever cut the run short, the server is stopped as a stuck one is, so that
  // no half-written report file stays and the screen says so once.
  abandon_server();
}

void ReportServer::start_server() {
  if (getpid() == owner_ && !process_.reaped()) {
    throw InvalidValueError("the report server runs already");
  }
  std::string pattern = socket_parent_directory() + "/varnit-report-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    int err = errno;
    throw OsError(fmt::format("cannot make a directory for the report socket in '{}': {}",
                              socket_parent_directory(), strerror(err)));
  }
  socketdir_ = pattern;
  socketpath_ = socketdir_ + "/s";
  owner_ = getpid();

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketpath_.c_str(), sizeof address.sun_path - 1);
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    int err = errno;
    remove_socket();
    throw OsError(
        fmt::format("cannot listen on the report socket '{}': {}", socketpath_, strerror(err)));
  }
  pid_t parent = getpid();
  int listen_fd = listener.get();
  std::string runtimedir = runtimedir_;
  std::string socketdir = socketdir_;
  try {
    process_ = fork_child([listen_fd, runtimedir, socketdir, parent] {
      // The server lives as long as the run's process: Control-C, a hang-up or a SIGTERM to the
      // run's process group are for the run to handle, and the run still reports as it ends.
      signal(SIGINT, SIG_IGN);
      install_signal_recorder(SIGTERM);
      install_signal_recorder(SIGHUP);
      // Nor does a signal kept for every process of the run (the debugging console) act here: a
      // recorded signal only wakes the loop.
      for (int signo = 1; signo < NSIG; ++signo) set_signal_action(signo, nullptr);
      // Armed once SIGTERM is recorded: a run that dies from here on wakes the server, which then
      // removes the socket directory itself (a parent that died before is seen by the loop).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      close_inherited_descriptors(listen_fd);
      raise_open_file_limit();  // one connection per worker of the run
      return serve_reports(listen_fd, runtimedir, socketdir, parent);
    });
  } catch (...) {
    remove_socket();
    throw;
  }
}

void ReportServer::stop_server() {
  if (getpid() != owner_ || process_.reaped()) {
    remove_socket();
    return;
  }
  std::exception_ptr failure;
  try {
    ReportConnection connection = connect_report_socket(socketpath_);
    report_request(connection, Value::map({{"op", "shutdown"}}));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!process_.wait(kStopWait, report_server_end_site)) process_.reap_or_kill();
  remove_socket();
  if (failure) std::rethrow_exception(failure);
}

void ReportServer::abandon_server() noexcept {
  if (getpid() != owner_ || process_.reaped()) {
    remove_socket();
    return;
  }
  const pid_t pid = process_.pid();
  try {
    process_.terminate();
  } catch (...) {
    // Killed below all the same.
  }
  process_.reap_or_kill(std::min<std::chrono::nanoseconds>(kAbandonGrace, wait_policy().grace));
  remove_socket();
  // The report is written beside its file and renamed over it: a write cut short leaves only that.
  bool report_file_there = false;
  try {
    for (const DirectoryEntry& entry : list_directory_entries(runtimedir_)) {
      if (is_replacement_temporary(entry.name, kResultsFileName)) {
        ::unlink((runtimedir_ + "/" + entry.name).c_str());
      } else if (entry.name == kResultsFileName) {
        report_file_there = true;
      }
    }
  } catch (...) {
    // No memory to list the directory, or it cannot be read: what is there stays, the stop is
    // still said.
  }
  try {
    get_logger(kReportServerLogger)
        .error(report_file_there
                   ? fmt::format("Stopped the report server (pid {}) before it ended; the report "
                                 "file in '{}' is as it was before.",
                                 pid, runtimedir_)
                   : fmt::format("Stopped the report server (pid {}) before it ended; no report "
                                 "file was written in '{}'.",
                                 pid, runtimedir_));
  } catch (...) {
    static constexpr char kBare[] =
        "Stopped the report server before it ended; the report file is as it was before.\n";
    (void)!::write(STDERR_FILENO, kBare, sizeof kBare - 1);
  }
}

bool ReportServer::running() {
  return getpid() == owner_ && !process_.reaped() && process_.is_alive();
}

void ReportServer::remove_socket() noexcept {
  if (socketdir_.empty()) return;
  // The directory holds the socket alone (the server may have removed both already). No library
  // walk of it: that may end the process when memory runs out (see core/directory_listing.h).
  ::unlink(socketpath_.c_str());
  ::rmdir(socketdir_.c_str());
  socketdir_.clear();
}

}  // namespace varnit
