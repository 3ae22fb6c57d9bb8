/*
 * Compares whole rendered strings, so a change in branch marks, indentation, line ends or padding
 * shows up as a failure.
 */
#include "varnit/report/report_tree.h"

#include <gtest/gtest.h>

namespace varnit {
namespace {

TEST(TreeNode, RendersDescendantsUnderBranchesIndentedByDepth) {
  TreeNode root("1: clean");
  TreeNode& first = root.add_child("a");
  first.add_child("a.1");
  first.add_child("a.2\nsecond line");
  // `first` is not used from here on: adding "b" may move root's children and leave the reference
  // dangling.
  root.add_child("b").add_child("b.1");
  EXPECT_EQ(root.str(),
            "1: clean\n"
            "|-- a\n"
            "|   |-- a.1\n"
            "|   `-- a.2\n"
            "|       second line\n"
            "`-- b\n"
            "    `-- b.1");
  EXPECT_EQ(TreeNode("leaf").str(), "leaf");
}

TEST(BuildReportTree, AddsTheSectionWithItsResultInCapitalsAndItsInnerSections) {
  TreeNode task("1: Wispen");
  ReportSection section{"R1", "Failed", {{"load", "passed", {}}, {"boot", "errored", {}}}};
  build_report_tree(section, task);
  build_report_tree({"R2", "passed", {}}, task);
  EXPECT_EQ(task.str(),
            "1: Wispen\n"
            "|-- R1: FAILED\n"
            "|   |-- load: PASSED\n"
            "|   `-- boot: ERRORED\n"
            "`-- R2: PASSED");
}

TEST(TestResultRow, PadsTheNameWithDotsToTheWidth) {
  // The name has 12 characters, so 8 dots fill the width of 20.
  EXPECT_EQ(format_test_result_row("1: Wispen.R1", "PASSED", 20), "1: Wispen.R1........ PASSED");
  // The width is a minimum: a 15-character name passes 10 uncut and gets no dots.
  EXPECT_EQ(format_test_result_row("longer than ten", "FAILED", 10), "longer than ten FAILED");
}

}  // namespace
}  // namespace varnit
