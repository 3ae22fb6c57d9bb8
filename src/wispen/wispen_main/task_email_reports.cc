/*
 * Turns a run's report into the two texts of the summary mail. One pass over the tasks gathers a
 * row per section and a tree per task; the lists are then joined and stored in the state. Without
 * a report both lists stay empty, and both texts become kEmptyReportText.
 */
#include "wispen/wispen_main/task_email_reports.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "varnit/log/log_utils.h"
#include "wispen/wispen_main/email_report.h"

namespace wispen::wispen_main {

namespace {

std::string joined_or_empty_text(const std::vector<std::string>& lines) {
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  return text.empty() ? kEmptyReportText : text;
}

}  // namespace

void generate_task_email_reports(RunReportState& state,
                                 const std::optional<varnit::Report>& report) {
  std::vector<std::string> summary_entries;
  std::vector<std::string> detail_trees;
  if (report) {
    for (const varnit::ReportTask& task : report->tasks) {
      varnit::TreeNode node(task.id + ": " + task.name);
      for (const varnit::ReportSection& section : task.sections) {
        std::string name = varnit::str_shortener(task.id + ": " + task.name + "." + section.id,
                                                 kReportRowNameLimit);
        summary_entries.push_back(varnit::format_test_result_row(
            name, varnit::result_in_capitals(section.result), kReportRowNameLimit));
        // Hangs the section below its task's node; a task without sections still yields its
        // heading line as a tree.
        varnit::build_report_tree(section, node);
      }
      detail_trees.push_back(node.str());
    }
  }
  state.task_summary = joined_or_empty_text(summary_entries);
  state.task_details = joined_or_empty_text(detail_trees);
}

}  // namespace wispen::wispen_main
