// Every input option of a run given every kind of file: the run loads it and keeps the very bytes
// it loaded, or refuses it at once naming it, or waits on it until an interrupt ends the run; and
// nothing past the input bound reaches the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "example_fixture.h"
#include "varnit/core/bounds.h"
#include "varnit/core/unique_fd.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Kind { kPlain, kEmpty, kPipe, kFifoNobodyWrites, kDeviceWithoutEnd, kPastTheBound };

struct InputOption {
  const char* option;
  const char* example;  // the example file it takes
  const char* copy;     // the copy the run keeps of it
};

const InputOption kOptions[] = {
    {"--testbed-file", "testbed.yaml", "testbed.static.yaml"},
    {"--clean-file", "clean.yaml", "testbed.clean.yaml"},
};

struct SourceKind {
  Kind kind;
  const char* name;
};

const SourceKind kKinds[] = {
    {Kind::kPlain, "plain"},
    {Kind::kEmpty, "empty"},
    {Kind::kPipe, "pipe"},
    {Kind::kFifoNobodyWrites, "fifo_nobody_writes"},
    {Kind::kDeviceWithoutEnd, "device_without_end"},
    {Kind::kPastTheBound, "past_the_bound"},
};

using Row = std::tuple<InputOption, SourceKind, bool>;

class InputSourceRun : public ExampleRun, public ::testing::WithParamInterface<Row> {
 protected:
  // The path of a source of `kind` holding (where it holds anything) the example's `content`.
  std::string make(Kind kind, const std::string& content) {
    fs::path file = work / "input.yaml";
    switch (kind) {
      case Kind::kPlain:
        write("input.yaml", content);
        return file;
      case Kind::kEmpty:
        write("input.yaml", "");
        return file;
      case Kind::kPipe: {
        // Written whole and closed before the run starts: it inherits the read end alone.
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        pipe_.reset(ends[0]);
        EXPECT_EQ(::write(ends[1], content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(ends[1]);
        return "/dev/fd/" + std::to_string(ends[0]);
      }
      case Kind::kFifoNobodyWrites:
        EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
        return file;
      case Kind::kDeviceWithoutEnd:
        return "/dev/zero";
      case Kind::kPastTheBound: {
        varnit::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));
        EXPECT_EQ(::ftruncate(fd.get(), varnit::kMaxInputFileBytes + 1), 0);  // sparse
        return file;
      }
    }
    return "";
  }

  // The largest file the run wrote, in its run-information and archive directories.
  uintmax_t largest_file_written() const {
    uintmax_t largest = 0;
    for (const fs::path& top : {work / "runinfo", work / "archive", tmp}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) largest = std::max(largest, it->file_size());
      }
    }
    return largest;
  }

  varnit::UniqueFd pipe_;
};

TEST_P(InputSourceRun, LoadsAndKeepsTheBytesLoadedOrRefusesNamingTheFileOrWaitsForAnInterrupt) {
  const auto& [input, source, via_link] = GetParam();
  const std::string content = read_file(examples_dir() / input.example);
  std::string path = make(source.kind, content);
  if (via_link) {
    fs::create_symlink(path, work / "link.yaml");
    path = (work / "link.yaml").string();
  }
  std::vector<std::string> args = example_args();
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == input.option) args[i + 1] = path;
  }
  auto start = std::chrono::steady_clock::now();
  RunningProgram running(varnit_clean_launch(args), outputs);
  pipe_.reset();  // the run holds its own end now
  if (source.kind == Kind::kFifoNobodyWrites) {
    ASSERT_TRUE(eventually([&] {
      return (running.stdout_text() + running.stderr_text()).find("Waiting for '" + path + "'") !=
             std::string::npos;
    })) << running.stdout_text()
        << running.stderr_text();
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
  }
  int exit_code = running.wait();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string shown = running.stdout_text() + running.stderr_text();
  const fs::path copy = runinfo() / input.copy;

  switch (source.kind) {
    case Kind::kPlain:
    case Kind::kPipe:
      EXPECT_EQ(exit_code, 0) << shown;
      EXPECT_EQ(read_file(copy), content);
      break;
    case Kind::kEmpty:
      // Refused naming it (an input must hold a mapping); a copy kept before is what was loaded.
      EXPECT_EQ(exit_code, 1) << shown;
      EXPECT_NE(shown.find(path), std::string::npos) << shown;
      if (fs::exists(copy)) {
        EXPECT_EQ(read_file(copy), "");
      }
      break;
    case Kind::kFifoNobodyWrites:
      EXPECT_EQ(exit_code, 130) << shown;
      EXPECT_LT(took, 5s) << "the interrupt did not end the wait at once";
      EXPECT_FALSE(fs::exists(copy));
      break;
    case Kind::kDeviceWithoutEnd:
    case Kind::kPastTheBound:
      EXPECT_EQ(exit_code, 1) << shown;
      EXPECT_NE(shown.find("'" + path +
                           "' is refused: it holds more than 64 MiB (67108864 bytes), "
                           "the most an input file may hold"),
                std::string::npos)
          << shown;
      EXPECT_LT(took, 20s);
      EXPECT_FALSE(fs::exists(copy));
      break;
  }
  EXPECT_LT(largest_file_written(), uintmax_t{1} << 20) << "past the bound on disk";
}

INSTANTIATE_TEST_SUITE_P(EveryOptionEveryKind, InputSourceRun,
                         ::testing::Combine(::testing::ValuesIn(kOptions),
                                            ::testing::ValuesIn(kKinds), ::testing::Bool()),
                         [](const auto& info) {
                           std::string option = std::string(std::get<0>(info.param).option);
                           option = option.substr(2);
                           for (char& c : option) c = c == '-' ? '_' : c;
                           return option + "_" + std::get<1>(info.param).name +
                                  (std::get<2>(info.param) ? "_via_link" : "");
                         });

// Two runs whose clocks give one time stamp: the second makes a run-information directory and an
// archive of its own, with the next free name, and the first keeps its files.
TEST_F(ExampleRun, RunsOfOneTimeStampEachKeepTheirOwnDirectoryAndArchive) {
  environment["LD_PRELOAD"] = WISPEN_FROZEN_CLOCK;
  environment["WISPEN_TEST_FROZEN_CLOCK"] = "1797600000";
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] =
      std::string(sanitizer_options ? sanitizer_options : "") + ":verify_asan_link_order=0";
  Outcome first = varnit_clean({"--clean-devices", "R1"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const fs::path first_dir = runinfo();
  const std::string first_results = read_file(first_dir / "results.yaml");
  Outcome second = varnit_clean({"--clean-devices", "R2"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;

  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(work / "runinfo")) dirs.push_back(entry.path());
  std::sort(dirs.begin(), dirs.end());
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], first_dir);
  EXPECT_EQ(dirs[1], fs::path(first_dir.string() + "_2"));
  EXPECT_EQ(read_file(first_dir / "results.yaml"), first_results);
  EXPECT_EQ(device_results(dirs[1] / "results.yaml"),
            (std::map<std::string, std::string>{{"R2", "passed"}}));

  std::vector<fs::path> zips = archives();
  std::sort(zips.begin(), zips.end());
  ASSERT_EQ(zips.size(), 2u);
  fs::path stem = zips[0];
  stem.replace_extension();
  EXPECT_EQ(zips[1], fs::path(stem.string() + "_2.zip"));
  EXPECT_EQ(archive_leftovers(), std::vector<std::string>());
}

}  // namespace
}  // namespace wispen_e2e
