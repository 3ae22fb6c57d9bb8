// The files the run's set-up writes into the run-information directory are each whole or absent,
// whatever fails while one of them is written, and a failure says which file and why. Each case
// sets up a run in a child process, one file made large, under one kind of failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "rename_hook.h"
#include "varnit/cli/process_argv.h"
#include "varnit/process/fork.h"
#include "varnit/process/signals.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_state_test_support.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {
namespace {

namespace fs = std::filesystem;
using varnit::test_support::read_file;

// The file-size limit and the size of the small file system: the file made large passes it, the
// files written before it do not.
constexpr size_t kRoom = 200 << 10;
constexpr size_t kLarge = 300 << 10;

constexpr const char* kTwoRouterTestbed = "testbed:\n  name: lab\ndevices:\n  R1: {}\n  R2: {}\n";
constexpr const char* kTwoRouterCleaner =
    "cleaners:\n  BaseCleaner:\n    module: varnit.wispen.bases\n    devices: [R1, R2]\n";
constexpr const char* kPaddingVariable = "WISPEN_KEPT_FILES_PADDING";

enum class Failure { kFileSizeLimit, kFullFileSystem, kInterrupt };

struct KeptFile {
  const char* name;  // in the run-information directory
  bool fatal;        // whether its failure ends the set-up
};

void PrintTo(const KeptFile& file, std::ostream* os) { *os << file.name; }

const KeptFile kEnvironment{"env.txt", true};
const KeptFile kCleanCopy{"testbed.clean.yaml", true};
const KeptFile kExpanded{"testbed.clean.extended.yaml", false};

std::string failure_name(Failure failure) {
  switch (failure) {
    case Failure::kFileSizeLimit:
      return "FileSizeLimit";
    case Failure::kFullFileSystem:
      return "FullFileSystem";
    case Failure::kInterrupt:
      return "Interrupt";
  }
  return "";
}

void PrintTo(Failure failure, std::ostream* os) { *os << failure_name(failure); }

// The name of the file whose rename into place is interrupted (see interrupt_before_rename).
std::string interrupted_file;

int interrupt_before_rename(const char* to) {
  if (fs::path(to).filename() == interrupted_file) ::kill(::getpid(), SIGINT);
  return 0;
}

class KeptFiles : public ::testing::TestWithParam<std::tuple<KeptFile, Failure>> {
 protected:
  void SetUp() override {
    load_bases_module();
    DEFAULT_DIR_LOG = (dir_.path / "defaults").string();
    dir_.write("testbed.yaml", kTwoRouterTestbed);
    std::string clean = kTwoRouterCleaner;
    if (std::string_view(file().name) == kCleanCopy.name)
      clean += "# " + std::string(kLarge, 'c') + "\n";
    if (std::string_view(file().name) == kExpanded.name) {
      // Small as written, large once the group's settings are copied into its members.
      clean +=
          "groups:\n  g:\n    devices: [R1, R2]\n    pad: " + std::string(kLarge / 2, 'g') + "\n";
    }
    dir_.write("clean.yaml", clean);
  }
  void TearDown() override {
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
  }

  const KeptFile& file() const { return std::get<0>(GetParam()); }
  Failure failure() const { return std::get<1>(GetParam()); }

  // Sets up a run whose run-information directories go under `runs`, in a child process under
  // `failure` (none for the reference run); returns its exit code. What it shows goes to
  // `runs`/../<name of runs>.out.
  int set_up_run(const fs::path& runs, std::optional<Failure> failure) {
    fs::path output = runs.string() + ".out";
    varnit::ChildProcess child = varnit::fork_child([&] {
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) return 90;
      if (std::string_view(file().name) == kEnvironment.name)
        ::setenv(kPaddingVariable, std::string(kLarge, 'e').c_str(), 1);
      varnit::install_signal_recorder(SIGINT);
      ::signal(SIGXFSZ, SIG_IGN);  // as the programs run: a write past the limit fails
      if (failure == Failure::kFileSizeLimit) {
        struct rlimit limit = {.rlim_cur = kRoom, .rlim_max = kRoom};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 91;
      }
      if (failure == Failure::kInterrupt) {
        interrupted_file = file().name;
        wispen_test::set_rename_hook(interrupt_before_rename);
      }
      std::vector<std::string> args = {"/usr/bin/wispen",
                                       "-testbed_file",
                                       (dir_.path / "testbed.yaml").string(),
                                       "-clean_file",
                                       (dir_.path / "clean.yaml").string(),
                                       "-runinfo_dir",
                                       runs.string(),
                                       "-no_mail"};
      std::vector<const char*> argv;
      for (const auto& arg : args) argv.push_back(arg.c_str());
      varnit::set_process_argv(static_cast<int>(argv.size()), argv.data());
      // The child ends with _exit(): what the run shows is flushed first, however it ends.
      struct FlushAtEnd {
        ~FlushAtEnd() {
          std::cout.flush();
          std::fflush(nullptr);
        }
      } flush_at_end;
      WispenMain run({.commandline = true});
      return 0;
    });
    EXPECT_TRUE(child.wait(std::chrono::seconds(60)));
    return child.exit_code().value_or(-1);
  }

  // The one run-information directory under `runs`.
  static fs::path runinfo_in(const fs::path& runs) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(runs)) found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? runs : found.front();
  }

  // Mounts a file system of kRoom bytes at `where`, seen by this test's process and its children
  // alone; false (with the reason in `why`) where this process may not mount.
  bool mount_small_file_system(const fs::path& where, std::string& why) {
    fs::create_directories(where);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + std::to_string(kRoom)).c_str()) !=
            0) {
      why = std::strerror(errno);
      return false;
    }
    mounted_ = where;
    return true;
  }

  wispen::wispen_main::testing::ScopedRunState run_state_;
  wispen_test::TempDir dir_;
  std::optional<fs::path> mounted_;
};

// Whether env.txt was written to its end: its last section, closed by a blank line.
bool whole_environment_file(const std::string& text) {
  return text.find("\nTcl packages\n") != std::string::npos && text.ends_with("\n\n");
}

TEST_P(KeptFiles, EachFileIsWholeOrAbsentAndAFailureNamesTheFile) {
  fs::path reference_runs = dir_.path / "reference";
  ASSERT_EQ(set_up_run(reference_runs, std::nullopt), 0)
      << read_file(reference_runs.string() + ".out");
  fs::path reference = runinfo_in(reference_runs);
  ASSERT_GT(fs::file_size(reference / file().name), kRoom) << "the file is not made large";

  fs::path runs = dir_.path / "runs";
  if (failure() == Failure::kFullFileSystem) {
    std::string why;
    if (!mount_small_file_system(runs, why)) {
      GTEST_SKIP() << "no small file system can be mounted here (" << why
                   << "): the full file system is not tried";
    }
  }
  int code = set_up_run(runs, failure());
  fs::path runinfo = runinfo_in(runs);
  std::string shown = read_file(runs.string() + ".out") + read_file(runinfo / "Wispen.log");

  // Every file the set-up writes, whole or absent; no temporary file beside them.
  for (const char* name :
       {"testbed.static.yaml", "testbed.clean.yaml", "testbed.clean.extended.yaml"}) {
    if (fs::exists(runinfo / name)) {
      EXPECT_EQ(read_file(runinfo / name), read_file(reference / name)) << name << " is cut short";
    }
  }
  if (fs::exists(runinfo / "env.txt")) {
    EXPECT_TRUE(whole_environment_file(read_file(runinfo / "env.txt"))) << "env.txt is cut short";
  }
  for (const auto& entry : fs::directory_iterator(runinfo)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left: " << entry.path();
  }

  fs::path written = runinfo / file().name;
  if (failure() == Failure::kInterrupt) {
    // The write under way completes; the interrupt ends the set-up after it.
    EXPECT_EQ(code, 130) << shown;
    EXPECT_TRUE(fs::exists(written)) << shown;
    return;
  }
  EXPECT_FALSE(fs::exists(written));
  std::string reason =
      failure() == Failure::kFileSizeLimit ? "File too large" : "No space left on device";
  std::string failed = "Cannot write " + written.string() + ": " + reason;
  if (file().fatal) {
    EXPECT_EQ(code, 1) << shown;
    EXPECT_NE(shown.find(failed), std::string::npos) << shown;
  } else {
    // The run goes on without it (what it logs next may then fail in turn), and says so.
    EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << shown;
    EXPECT_NE(shown.find("The expanded clean information is not kept (" + failed +
                         "); the run goes on without it."),
              std::string::npos)
        << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(FilesAndFailures, KeptFiles,
                         ::testing::Combine(::testing::Values(kEnvironment, kCleanCopy, kExpanded),
                                            ::testing::Values(Failure::kFileSizeLimit,
                                                              Failure::kFullFileSystem,
                                                              Failure::kInterrupt)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           std::string words;
                           for (char c : name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) words += c;
                           }
                           return words + "Under" + failure_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace wispen::wispen_main
