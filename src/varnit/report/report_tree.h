// Reports as the job runner's mails show them: the report's tasks and sections, a tree of text
// nodes that renders as indented lines, the tree of one section, and the row format of the result
// summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnit {

/// One reported section: its id, the text form of its result ("passed", "failed", ...), and the
/// sections reported under it, in order.
struct ReportSection {
  std::string id;
  std::string result;
  std::vector<ReportSection> sections;
};

/// One reported task: its id, its name and its sections, in order.
struct ReportTask {
  std::string id;
  std::string name;
  std::vector<ReportSection> sections;
};

/// A report: its tasks, in order.
struct Report {
  std::vector<ReportTask> tasks;
};

/// A labelled node of a text tree.
class TreeNode {
 public:
  /// A node without children labelled `label`.
  explicit TreeNode(std::string label) : label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  const std::vector<TreeNode>& children() const { return children_; }
  /// Appends a child labelled `label` and returns it (valid until the next child is added).
  TreeNode& add_child(std::string label);

  /// The tree as text: the label, then each descendant on its own line under "|-- " or "`-- "
  /// branches, indented by depth. Lines are joined by "\n", with none at the end.
  std::string str() const;

 private:
  void render(std::string& out, const std::string& prefix) const;

  std::string label_;
  std::vector<TreeNode> children_;
};

/// A result's text form as reports show it: in capitals ("passed" -> "PASSED"). Throws nothing.
std::string result_in_capitals(std::string_view result);

/// Adds under `node` the tree of `section`: a child "<id>: <RESULT>" holding, in turn, the trees
/// of the section's own sections. Throws nothing.
void build_report_tree(const ReportSection& section, TreeNode& node);

/// The row format of the result summary, filled by name with `name`, `result` and `max_len` (the
/// width the name is padded to with dots).
inline constexpr const char* TEST_RESULT_ROW = "{name:.<{max_len}} {result}";

/// TEST_RESULT_ROW filled with `name`, `result` and `max_len`. Throws nothing.
std::string format_test_result_row(std::string_view name, std::string_view result, int max_len);

}  // namespace varnit
