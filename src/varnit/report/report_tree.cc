/*
 * Copies nested sections into labelled nodes and turns the nodes into indented text.
 * build_report_tree makes one child per section and recurses into it, and str() later walks the
 * finished tree, with render passing one output string and a growing prefix down the levels.
 */
#include "varnit/report/report_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace varnit {

TreeNode& TreeNode::add_child(std::string label) {
  return children_.emplace_back(std::move(label));
}

std::string TreeNode::str() const {
  std::string out = label_;
  render(out, "");
  return out;
}

void TreeNode::render(std::string& out, const std::string& prefix) const {
  for (size_t i = 0; i < children_.size(); ++i) {
    bool last = i + 1 == children_.size();
    // A multi-line label keeps its later lines under its own branch.
    std::string continuation = prefix + (last ? "    " : "|   ");
    // The newline goes before each entry, so the text ends without one. Under a non-last child of
    // the root the prefix is "|   ", giving "|   |-- a.1".
    out += "\n" + prefix + (last ? "`-- " : "|-- ");
    for (char c : children_[i].label_) {
      out += c;
      if (c == '\n') out += continuation;
    }
    children_[i].render(out, continuation);
  }
}

std::string result_in_capitals(std::string_view result) {
  std::string capitals(result);
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the unsigned cast.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return capitals;
}

void build_report_tree(const ReportSection& section, TreeNode& node) {
  TreeNode& child = node.add_child(section.id + ": " + result_in_capitals(section.result));
  for (const ReportSection& inner : section.sections) build_report_tree(inner, child);
}

std::string format_test_result_row(std::string_view name, std::string_view result, int max_len) {
  // fmt throws on a negative width; 0 simply pads nothing.
  return fmt::format(fmt::runtime(TEST_RESULT_ROW), fmt::arg("name", name),
                     fmt::arg("result", result), fmt::arg("max_len", std::max(max_len, 0)));
}

}  // namespace varnit
