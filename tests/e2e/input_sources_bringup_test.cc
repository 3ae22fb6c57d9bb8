// The logical test bed of a bring-up run given a pipe, a device without end or a file past the
// input bound: the pipe loads and the run brings its devices up; the others are refused at once,
// naming the file and the bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bringup_fixture.h"
#include "varnit/core/bounds.h"
#include "varnit/core/unique_fd.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

enum class Kind { kPipe, kDeviceWithoutEnd, kPastTheBoundViaLink };

// Each Kind is one run of the same test body: only the path handed to the run and the expected
// outcome differ.
class LogicalTestbedSource : public BringUpRun, public ::testing::WithParamInterface<Kind> {};

TEST_P(LogicalTestbedSource, LoadsOrIsRefusedNamingTheFileAndTheBound) {
  std::string path;
  varnit::UniqueFd read_end;
  switch (GetParam()) {
    case Kind::kPipe: {
      // The whole content goes into the pipe before a reader starts, so it must fit the pipe's
      // buffer: a larger file would block the write for good. Closing the write end then lets the
      // reader meet end of file after the last byte.
      std::string content = read_file(examples_dir() / "logical_testbed.yaml");
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      read_end.reset(ends[0]);
      ASSERT_EQ(::write(ends[1], content.data(), content.size()),
                static_cast<ssize_t>(content.size()));
      ::close(ends[1]);
      // The number is looked up in the process that opens the path, so the run has to inherit the
      // read end under that same number; read_end keeps it open until the run is over.
      path = "/dev/fd/" + std::to_string(ends[0]);
      break;
    }
    case Kind::kDeviceWithoutEnd:
      path = "/dev/zero";
      break;
    case Kind::kPastTheBoundViaLink: {
      fs::path file = work / "logical.yaml";
      varnit::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));
      // One byte over the bound: 67108864 + 1 = 67108865, the smallest size that must be refused.
      ASSERT_EQ(::ftruncate(fd.get(), varnit::kMaxInputFileBytes + 1), 0);  // sparse
      fs::create_symlink(file, work / "link.yaml");
      // The run gets the link, so the refusal checked below must name the path as given, not the
      // file it resolves to.
      path = (work / "link.yaml").string();
      break;
    }
  }
  std::vector<std::string> args = bringup_args({"-interactive", "False"});
  // Stopping at i + 1 < size() keeps args[i + 1] in range, and an empty list is skipped without
  // the wrap that size() - 1 would give.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-logical_testbed_file") args[i + 1] = path;
  }
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  read_end.reset();
  // Output, errors and log are searched as one text, so the refusal may appear in any of them.
  const std::string shown = outcome.out + outcome.err + log();
  if (GetParam() == Kind::kPipe) {
    EXPECT_EQ(outcome.exit_code, 0) << shown;
    EXPECT_TRUE(fs::exists(final_testbed())) << shown;
  } else {
    EXPECT_EQ(outcome.exit_code, 1) << shown;
    EXPECT_NE(shown.find("'" + path +
                         "' is refused: it holds more than 64 MiB (67108864 bytes), the most an "
                         "input file may hold"),
              std::string::npos)
        << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LogicalTestbedSource,
                         ::testing::Values(Kind::kPipe, Kind::kDeviceWithoutEnd,
                                           Kind::kPastTheBoundViaLink),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::kPipe:
                               return "pipe";
                             case Kind::kDeviceWithoutEnd:
                               return "device_without_end";
                             case Kind::kPastTheBoundViaLink:
                               return "past_the_bound_via_link";
                           }
                           return "";
                         });

}  // namespace
}  // namespace wispen_e2e
