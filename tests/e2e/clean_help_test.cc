// The help of `varnit clean`: what becomes of arguments no option takes, and examples that run as
// typed from a working directory of the user's own, leaving the directory of the files they name
// as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "example_fixture.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

// The commands under "Examples" in `help` (from its first line that begins with "  varnit "),
// continuation lines (after " \") joined as a shell joins them.
std::vector<std::string> examples_in(const std::string& help) {
  std::vector<std::string> examples;
  const size_t start = help.find("\nExamples");
  if (start == std::string::npos) return examples;
  const size_t first = help.find("\n  varnit ", start);
  if (first == std::string::npos) return examples;
  size_t at = first + 1;
  bool continued = false;
  while (at < help.size()) {
    const size_t end = help.find('\n', at);
    std::string line = help.substr(at, end - at);
    at = end == std::string::npos ? help.size() : end + 1;
    if (!continued && !line.starts_with("  varnit ")) break;
    continued = line.ends_with(" \\");
    if (continued) line.resize(line.size() - 2);
    const size_t text = line.find_first_not_of(' ');
    if (examples.empty() || line.starts_with("  varnit ")) {
      examples.push_back(line.substr(text));
    } else {
      examples.back() += " " + line.substr(text);
    }
  }
  return examples;
}

class CleanHelp : public ExampleRun {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    environment["COLUMNS"] = "80";
  }

  std::string help(const std::string& option) {
    Outcome outcome = run(varnit_clean_launch({option}), outputs);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return outcome.out;
  }
};

// Either help option says what happens to an argument no option takes, not that it is ignored.
TEST_F(CleanHelp, BothHelpsSayWhatBecomesOfArgumentsNoOptionTakes) {
  for (const std::string option : {"--help", "-help"}) {
    SCOPED_TRACE(option);
    const std::string text = help(option);
    EXPECT_NE(
        text.find("Arguments that no option of varnit clean takes (varnit clean --help lists\n"
                  "them) are passed to the orchestrator"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("A run without an orchestrator refuses them (exit code 2)"),
              std::string::npos);
    EXPECT_NE(text.find("which it ignores:\n-bringup_log_level, -logical_testbed_file,"),
              std::string::npos);
    EXPECT_EQ(text.find("ignored (passed-through)"), std::string::npos);
    EXPECT_EQ(examples_in(text).size(), 3u) << text;
  }
}

// The help sends the user to a working directory of their own, as the README does: run where the
// files are, the example cleaner would lay its device states out among them.
TEST_F(CleanHelp, ExamplesRunFromAWorkingDirectoryOfTheUsersOwn) {
  const std::string text = help("--help");
  EXPECT_NE(
      text.find("Examples, run from a working directory of your own, not from the directory of\n"
                "the files they name"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("where the files they name are"), std::string::npos) << text;
}

// Each example of the help, typed into a shell in a working directory of its own with `files` set
// to a directory that holds the example's testbed.yaml, clean.yaml and logical_testbed.yaml,
// cleans with exit code 0 and leaves that directory as it was. The program runs from a copy of
// the build, whose default run directories it may fill.
class CleanHelpExample : public CleanHelp, public ::testing::WithParamInterface<size_t> {};

TEST_P(CleanHelpExample, RunsAsTyped) {
  const std::vector<std::string> examples = examples_in(help("--help"));
  ASSERT_LT(GetParam(), examples.size());
  const std::string& example = examples[GetParam()];
  SCOPED_TRACE(example);
  const fs::path files = work.parent_path() / "files";
  fs::create_directories(files);
  const std::vector<std::string> names = {"clean.yaml", "logical_testbed.yaml", "testbed.yaml"};
  for (const std::string& name : names) fs::copy_file(examples_dir() / name, files / name);

  Launch launch = with_build_copied(varnit_clean_launch({}), work.parent_path() / "installation");
  const fs::path bin = fs::path(launch.argv.front()).parent_path();
  launch.argv = {"/bin/sh", "-c", example};
  const char* path = std::getenv("PATH");
  launch.environment["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  launch.environment["files"] = files.string();
  Outcome outcome = run(launch, outputs);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("Clean finished!"), std::string::npos) << outcome.out;
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(files)) {
    left.push_back(fs::relative(entry.path(), files).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, names);
  for (const std::string& name : names) {
    EXPECT_EQ(read_file(files / name), read_file(examples_dir() / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, CleanHelpExample, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace wispen_e2e
