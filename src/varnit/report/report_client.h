// The framework's report client: sends the report events of one process to the report server.
//
// The client keeps the stack of entries it has opened (test suite, plug-in entry, sections), so
// each event goes to the innermost open entry. Once enable_forked() is called, a process forked
// from the client's process that uses the client gets a connection of its own on first use (its
// events never mix with the parent's on one socket) and starts from the stack as it was at the
// fork; the parent's connection and stack are untouched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "varnit/core/value.h"
#include "varnit/report/report_protocol.h"

namespace varnit {

class ReportClient {
 public:
  /// A client for the server at `socketpath`; connects nothing yet.
  explicit ReportClient(std::string socketpath);

  const std::string& socketpath() const { return socketpath_; }

  /// Connects to the server. Throws ConnectionRefusedError / OsError naming the path.
  void connect();
  /// Closes this process's connection (the next request in this process fails).
  void close();
  /// Whether this process has a connection.
  bool connected() const;

  /// Lets processes forked from now on report through this client, each on its own connection.
  void enable_forked() { forked_enabled_ = true; }
  /// Processes forked from now on can no longer use this client.
  void disable_forked() { forked_enabled_ = false; }

  // Report events. `fields` are the event's keyword arguments; a section's `result` field is a
  // result mapping (Result::to_value). Each throws what the request throws (see report_request):
  // OsError / ConnectionRefusedError when the connection fails or is closed, and the server's
  // refusal, for example an event with no open entry to go to. A forked process whose client was
  // not enabled for it gets InvalidValueError.

  /// Opens a test suite.
  void start_testsuite(const Map& fields);
  /// Closes the innermost open test suite.
  void stop_testsuite();
  /// Opens a plug-in entry in the innermost open test suite.
  void start_plugin(const Map& fields);
  /// Closes the innermost open plug-in entry.
  void stop_plugin();
  /// Opens a section in the innermost open plug-in entry or section.
  void start_section(const Map& fields);
  /// The request of start_section(fields), encoded now for a process forked later: the section's
  /// parent is the innermost entry open now.
  std::string encode_start_section(const Map& fields) const;
  /// Opens a section as start_section does, sending `request` (made by encode_start_section).
  void start_encoded_section(std::string_view request);
  /// Closes the innermost open section, adding `fields` (its `result` among them).
  void stop_section(const Map& fields);
  /// Adds a detail to the innermost open entry.
  void add_detail(const Value& detail);
  /// Adds extras to the innermost open entry.
  void add_extra(const Map& fields);

  /// Makes sure the section `id` in the innermost open entry ends with the result in `fields`: an
  /// open one is closed with them, a missing one is added, a closed one is left alone. Whatever the
  /// other processes sent before is taken into account first. Returns whether anything changed.
  bool settle_section(const std::string& id, const Map& fields);

  /// Writes the report file in the server's run-time directory; returns its path. Signals that
  /// arrive while it is written stay recorded until it is done, unless the user interrupts again
  /// (see SignalActionsHeld): the wait then ends with the interrupt, the write going on.
  std::string generate_report();
  /// The live report (see ReportModel::tree, with result data).
  Value report();

 private:
  Value request(Value request);
  Value encoded_request(std::string_view request);
  int64_t innermost(const char* what) const;

  std::string socketpath_;
  ReportConnection connection_;
  pid_t owner_ = -1;  // the process that made connection_
  bool forked_enabled_ = false;
  std::vector<int64_t> open_;  // ids of open entries, outermost first
};

}  // namespace varnit
