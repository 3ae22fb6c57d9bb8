/*
 * Checks the summary rows and detail trees built from small hand-made reports, including the text
 * that stands in for an empty result. Expected rows come from the same formatter the code uses, so
 * these tests cover names, order and joining rather than the row's layout.
 */
#include "wispen/wispen_main/task_email_reports.h"

#include <gtest/gtest.h>

#include "varnit/log/log_utils.h"
#include "wispen/wispen_main/email_report.h"

namespace wispen::wispen_main {
namespace {

using varnit::Report;
using varnit::ReportSection;
using varnit::ReportTask;

std::string row(const std::string& name, const std::string& result) {
  return varnit::format_test_result_row(name, result, 70);
}

TEST(GenerateTaskEmailReports, OneRowPerSectionAndOneTreePerTaskInOrder) {
  // Task 2 has no sections, so it gives a tree but no row; the nested "load" shows in the tree
  // only.
  Report report{{
      {"1", "Wispen", {{"R1", "passed", {{"load", "passed", {}}}}, {"R2", "Failed", {}}}},
      {"2", "Bringup", {}},
      {"3", "Other", {{"R3", "errored", {}}}},
  }};
  RunReportState state;
  generate_task_email_reports(state, report);
  EXPECT_EQ(state.task_summary, row("1: Wispen.R1", "PASSED") + "\n" +
                                    row("1: Wispen.R2", "FAILED") + "\n" +
                                    row("3: Other.R3", "ERRORED"));
  EXPECT_EQ(state.task_details,
            "1: Wispen\n"
            "|-- R1: PASSED\n"
            "|   `-- load: PASSED\n"
            "`-- R2: FAILED\n"
            "2: Bringup\n"
            "3: Other\n"
            "`-- R3: ERRORED");
}

TEST(GenerateTaskEmailReports, LongRowNamesAreShortenedToTheRowWidth) {
  // The full name is 3 + 80 + 3 = 86 characters ("1: ", the name, ".R1"), which is over the limit
  // of 70.
  const std::string long_name(80, 'n');
  Report report{{{"1", long_name, {{"R1", "passed", {}}}}}};
  RunReportState state;
  generate_task_email_reports(state, report);
  std::string shortened = varnit::str_shortener("1: " + long_name + ".R1", 70);
  ASSERT_EQ(shortened.size(), 70u);
  EXPECT_EQ(state.task_summary, row(shortened, "PASSED"));
}

TEST(GenerateTaskEmailReports, TextsThatComeOutEmptySaySo) {
  struct Case {
    const char* name;
    std::optional<Report> report;
    std::string details;
  };
  const Case cases[] = {
      {"no report", std::nullopt, kEmptyReportText},
      {"no tasks", Report{}, kEmptyReportText},
      {"tasks without sections", Report{{{"1", "Wispen", {}}, {"2", "Other", {}}}},
       "1: Wispen\n2: Other"},
  };
  for (const Case& c : cases) {
    RunReportState state;
    // Filled beforehand, so the checks pass only if the call replaces both texts.
    state.task_summary = state.task_details = "from an earlier call";
    generate_task_email_reports(state, c.report);
    EXPECT_EQ(state.task_summary, kEmptyReportText) << c.name;
    EXPECT_EQ(state.task_details, c.details) << c.name;
  }
}

}  // namespace
}  // namespace wispen::wispen_main
