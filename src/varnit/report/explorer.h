// The framework's report explorer: the results reported so far, read from the live report server
// through a report client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnit/core/value.h"
#include "varnit/report/report_client.h"
#include "varnit/report/report_tree.h"
#include "varnit/report/results.h"

namespace varnit {

/// One reported section, with its nested sections.
struct ReportedSection {
  std::string id;
  /// The section's result; nothing while the section is open.
  std::optional<Result> result;
  /// Every field the section was opened and closed with (type, cleaner, logfile, ...).
  Map fields;
  List details;
  std::vector<ReportedSection> sections;
};

/// One task: a plug-in entry and its sections.
struct ReportedTask {
  std::string id;
  std::string name;
  std::vector<ReportedSection> sections;
};

class Explorer {
 public:
  /// Reads the live report through `client`. Throws what ReportClient::report throws.
  explicit Explorer(const std::shared_ptr<ReportClient>& client);

  /// The plug-in entries of every test suite, in the order they were opened.
  const std::vector<ReportedTask>& tasks() const { return tasks_; }
  /// The tasks as the mail reports read them (a section still open has the result "").
  Report report() const;

 private:
  std::vector<ReportedTask> tasks_;
};

}  // namespace varnit
