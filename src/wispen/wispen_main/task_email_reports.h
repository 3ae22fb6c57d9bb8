// The report texts of the summary mail, built from the run reporter's report after the clean: one
// summary row per reported section and one detail tree per reported task.
#pragma once

#include <optional>

#include "varnit/report/report_tree.h"
#include "wispen/wispen_main/run_report_state.h"

namespace wispen::wispen_main {

/// Width of a summary row's name.
inline constexpr int kReportRowNameLimit = 70;

/// Replaces `state.task_summary` (the rows of every task's sections, "\n"-joined) and then
/// `state.task_details` (one tree per task, "\n"-joined) from `report`, the reporter's report
/// or nothing when the run has none; a text that comes out empty becomes
/// "Empty - did something go wrong?". Throws nothing.
void generate_task_email_reports(RunReportState& state,
                                 const std::optional<varnit::Report>& report);

}  // namespace wispen::wispen_main
