/*
 * Writes small YAML files into a temporary directory and checks the three-way answer
 * clean_files_name_a_bringup gives for them: true, false or nothing. One table drives the test,
 * and each row's name goes into the failure message, so covering another input takes just another
 * row.
 */
#include "wispen/wispen_main/bringup_detection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varnit/testing/test_helpers.h"

namespace wispen::wispen_main {
namespace {

using varnit::Value;

// Before the run loads its clean information, the files as written tell "no bring-up" only where
// the loaded information cannot name one either; what they cannot tell is left undecided.
TEST(BringupDetection, CleanFilesAsWrittenTellWhetherTheyNameABringup) {
  // Has to outlive the loop below, since a file is read only when its case is checked, not when
  // its path is put into the table.
  wispen_test::TempDir dir;
  auto file = [&dir](const std::string& name, const std::string& text) {
    dir.write(name, text);
    return Value((dir.path / name).string());
  };
  const Value none = file("none.yaml", "devices:\n  R1: {}\n");
  const Value named = file("named.yaml", "bringup:\n  Orchestrator:\n    module: a.b\n");
  struct Case {
    const char* name;
    Value clean_files;
    // nullopt means undecided and differs from false: the run must still load the files to find
    // out.
    std::optional<bool> names_a_bringup;
  };
  // The markup row is true although x is empty: the entry is read as the text '%{x}', which is not
  // empty. Rows pass either a list or a bare path, so both forms are covered.
  for (const Case& c : {
           Case{"no clean file", Value(), false},
           Case{"no section", Value::list({none}), false},
           Case{"empty section", file("empty.yaml", "bringup: {}\n"), false},
           Case{"empty entry", Value::list({file("entry.yaml", "bringup:\n  Orchestrator:\n")}),
                false},
           Case{"named entry", Value::list({named}), true},
           Case{"named by a later file", Value::list({none, named}), true},
           Case{"markup, as written", file("markup.yaml", "bringup:\n  O: '%{x}'\nx: ''\n"), true},
           Case{"section no mapping", file("list.yaml", "bringup: [a]\n"), std::nullopt},
           Case{"unreadable", Value::list({none, Value((dir.path / "missing.yaml").string())}),
                std::nullopt},
           Case{"broken YAML", file("broken.yaml", "bringup: {a: [\n"), std::nullopt},
       }) {
    EXPECT_EQ(clean_files_name_a_bringup(c.clean_files), c.names_a_bringup) << c.name;
  }
}

}  // namespace
}  // namespace wispen::wispen_main
