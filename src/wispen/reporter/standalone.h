// The run reporter (module "varnit.wispen.reporter.standalone"): owns the run's report server and
// report client, opens the run's test suite and its plug-in entry, under which each device clean
// worker reports its device section, and at the end closes them and has the report generated.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "varnit/core/value.h"
#include "varnit/report/explorer.h"
#include "varnit/report/report_client.h"
#include "varnit/report/report_server.h"
#include "varnit/report/section_reporter.h"

namespace wispen {

inline constexpr const char* kStandaloneLogger = "varnit.wispen.reporter.standalone";

/// What the run reports about itself; every field is optional (nothing by default).
struct ReporterStartArgs {
  varnit::Value result_id = {};
  varnit::Value testbed = {};
  varnit::Value clean_files = {};
  varnit::Value submitter = {};
  varnit::Value user = {};
  varnit::Value cli = {};
  varnit::Value host = {};
};

class WispenReporter : public varnit::ReportingParent {
 public:
  /// Records the run-time directory and the log file named in the plug-in entry (a text or
  /// nothing). Starts nothing.
  WispenReporter(std::string directory, varnit::Value logfile);

  /// Starts the report server on `directory`, connects the client, enables it for forked
  /// processes, then opens the test suite and the plug-in entry with the arguments that are set.
  /// Throws what the server and the client throw; what was set before a failure stays set.
  void start(const ReporterStartArgs& args = {});
  /// Closes the plug-in entry and the test suite, generates the report, disables forked
  /// reporting, closes the client and stops the server. Every step is attempted; afterwards the
  /// failures are thrown as combine_failures combines them (an interrupt wins, the others are
  /// logged; MissingAttributeError for a reporter never started). A signal that arrives meanwhile
  /// is acted on once the server has stopped; an interrupt that ends the hold's wait (a second
  /// one, see SignalActionsHeld) skips the requests left and stops the server at once
  /// (ReportServer::abandon_server), and the run ends on it.
  void stop();
  /// A new explorer over the client, or null before start.
  std::shared_ptr<varnit::Explorer> details() const;

  const std::string& directory() const { return directory_; }
  const varnit::Value& logfile() const { return logfile_; }
  const std::shared_ptr<varnit::ReportServer>& server() const { return server_; }
  const std::shared_ptr<varnit::ReportClient>& client() const { return client_; }
  /// The server's socket path; nothing before start.
  const std::optional<std::string>& socketpath() const { return socketpath_; }

  std::shared_ptr<varnit::ReportClient> report_client() const override { return client_; }

 private:
  std::string directory_;
  varnit::Value logfile_;
  std::shared_ptr<varnit::ReportServer> server_;
  std::shared_ptr<varnit::ReportClient> client_;
  std::optional<std::string> socketpath_;
};

}  // namespace wispen
