// The framework's report server: a process of its own that collects the report events of every
// process of a run over a Unix socket, answers questions about the live report and writes the
// report file.
//
// The server is forked from the process that starts it (which starts no threads) and serves every
// connection in one poll loop. Its socket lies in a private directory under the temporary area, so
// the path stays short whatever the run-time directory, and only this user can connect. The server
// ends when asked (stop_server), when the process that started it ends (also after an interrupt
// that skipped stop_server, or SIGKILL; the server then removes the socket directory itself), or
// when this handle is destroyed in that process; it is always reaped. Signals meant for the run
// (SIGINT, SIGTERM, SIGHUP to its process group) do not end it while that process lives.
#pragma once

#include <sys/types.h>

#include <string>

#include "varnit/process/fork.h"

namespace varnit {

class ReportServer {
 public:
  /// A server whose report file goes to `runtimedir`; starts nothing.
  explicit ReportServer(std::string runtimedir);
  /// Ends a server still running as abandon_server() does, when called in the process that started
  /// it.
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  /// Makes the socket and forks the server process; clients may connect once it returns. Throws
  /// OsError when the socket or the process cannot be made, InvalidValueError when it runs already.
  void start_server();
  /// Asks the server to end, waits for it (up to a few seconds, then kills it), reaps it and
  /// removes its socket. Does nothing when the server does not run. Throws OsError when the
  /// request cannot be sent to a live server (the server is still ended and reaped).
  void stop_server();

  /// Ends a server that may be stuck (in a write that does not finish): SIGTERM, a second (at most
  /// the wait policy's grace) for it to end, then SIGKILL; reaps it, removes its socket and a
  /// report file it left half written, and logs once that the report file is as it was before, or
  /// that none was written. Does nothing when the server does not run. Throws nothing, whatever
  /// memory is left.
  void abandon_server() noexcept;

  /// The server's socket path ("" before start_server).
  const std::string& socketpath() const { return socketpath_; }
  /// The run-time directory the report file goes to.
  const std::string& runtimedir() const { return runtimedir_; }
  /// Whether the server process runs (reaps it when it has ended).
  bool running();
  /// The server process's id, or -1.
  pid_t pid() const { return process_.pid(); }

 private:
  void remove_socket() noexcept;

  std::string runtimedir_;
  std::string socketdir_;
  std::string socketpath_;
  ChildProcess process_;
  pid_t owner_ = -1;
};

/// The server's loop, in the server process: serves `listen_fd` until asked to end or until
/// process `parent` ends, and then removes `socketdir`, which nothing else would. Returns the exit
/// code for the server process.
int serve_reports(int listen_fd, const std::string& runtimedir, const std::string& socketdir,
                  pid_t parent);

}  // namespace varnit
