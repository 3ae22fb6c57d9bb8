/*
 * Writes the final testbed file into scratch directories and then inspects the disk: which names
 * appear, what they load back as, and what remains after a failure. The fixture supplies a worker
 * with a small configuration and no pause; each test sets the naming members before it calls the
 * write. Directory listings are compared whole, so a leftover temporary file fails a test just as
 * a missing result does.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "varnit/core/error.h"
#include "varnit/core/repr.h"
#include "varnit/process/fork.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/yaml/yaml.h"
#include "wispen/bringup_bases/bringup_test_support.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_bases/orchestrator_registration.h"

namespace wispen {
namespace {

namespace fs = std::filesystem;
using varnit::Value;

class FinalTestbedFileTest : public test_support::BringUpTest {
 protected:
  std::shared_ptr<BringUpWorkerBase> orchestrator() {
    auto made = make_bringup_worker<BringUpWorkerBase>();
    // The default pause is one second, which each write in these tests would otherwise spend
    // waiting.
    made->final_file_pause = std::chrono::milliseconds(0);
    made->testbed_config = varnit::load_yaml_text("{devices: {xr: {os: iosxr}}}");
    return made;
  }

  // The names of the files in `dir`.
  static std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FinalTestbedFileTest, TheDefaultPauseOfOneSecondIsHandedToTheSleep) {
  varnit::test_support::TempDir dir;
  // Made directly, not through `orchestrator()`, which would set the pause under test to zero.
  auto made = make_bringup_worker<BringUpWorkerBase>();
  made->testbed_config = varnit::load_yaml_text("{devices: {xr: {os: iosxr}}}");
  made->tb_yaml_output_file_name = (dir.path() / "out.yaml").string();
  std::vector<std::chrono::nanoseconds> slept;
  // The replacement records the pause and returns at once, so the test checks the length without
  // waiting for it.
  made->sleep_for = [&](std::chrono::nanoseconds pause) { slept.push_back(pause); };
  made->_write_final_actual_tb_yaml_file();
  EXPECT_EQ(slept, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});
  EXPECT_TRUE(fs::exists(dir.path() / "out.yaml"));
}

TEST_F(FinalTestbedFileTest, WhereTheFileGoes) {
  struct Case {
    Value file_name;  // relative to the scratch directory
    Value plindo;
    Value taskid;
    bool with_runinfo_dir;
    bool empty_config;
    std::vector<std::string> written;
  };
  // The second row has both an explicit name and everything job-runner mode needs, and the
  // explicit name wins. The fifth shows that an empty task id counts as none, the sixth that a
  // task id alone writes nothing, and the last that an empty configuration overrides a valid name.
  const Case cases[] = {
      {"out.yaml", false, Value(), false, false, {"out.yaml"}},
      {"out.yaml", true, "t7", true, false, {"out.yaml"}},
      {Value(), true, "t7", true, false, {"testbed_t7.actual.yaml"}},
      {Value(), true, Value(), true, false, {"testbed.actual.yaml"}},
      {Value(), true, "", true, false, {"testbed.actual.yaml"}},
      {Value(), false, "t7", true, false, {}},
      {"out.yaml", true, "t7", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnit::repr(c.file_name) + " " + varnit::repr(c.plindo) + " " +
                 varnit::repr(c.taskid));
    varnit::test_support::TempDir dir;
    auto made = orchestrator();
    // A null name leaves the member at its default, so the rows without a name exercise that
    // default too.
    if (c.file_name.is_text())
      made->tb_yaml_output_file_name = (dir.path() / c.file_name.as_text()).string();
    made->plindo = c.plindo;
    made->taskid = c.taskid;
    if (c.with_runinfo_dir) made->runinfo_dir = dir.path().string();
    if (c.empty_config) made->testbed_config = Value::map();
    made->_write_final_actual_tb_yaml_file();
    EXPECT_EQ(files_in(dir.path()), c.written);
    for (const std::string& name : c.written) {
      // Loading the file back compares content rather than layout, so the dump's formatting may
      // change freely.
      EXPECT_EQ(varnit::load_yaml_file((dir.path() / name).string()), made->testbed_config);
    }
  }
}

TEST_F(FinalTestbedFileTest, ARelativeNameIsTakenFromTheWorkingDirectory) {
  varnit::test_support::TempDir dir;
  wispen_test::ScopedCwd cwd(dir.path());
  auto made = orchestrator();
  made->tb_yaml_output_file_name = "final.yaml";
  made->_write_final_actual_tb_yaml_file();
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"final.yaml"});
}

TEST_F(FinalTestbedFileTest, JobRunnerModeWithoutRunInformationDirectoryFails) {
  varnit::test_support::TempDir dir;
  // Should a file be written under a relative name in spite of the error, it would land in the
  // scratch directory and show up in the listing below.
  wispen_test::ScopedCwd cwd(dir.path());
  auto made = orchestrator();
  made->plindo = true;
  made->taskid = "t7";
  EXPECT_THROW(made->_write_final_actual_tb_yaml_file(), varnit::InvalidValueError);
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(FinalTestbedFileTest, AFailedDumpLeavesThePreviousFileAndNothingElse) {
  varnit::test_support::TempDir dir;
  fs::path target = dir.path() / "out.yaml";
  { std::ofstream(target) << "previous: true\n"; }
  auto made = orchestrator();
  made->tb_yaml_output_file_name = target.string();
  // A class object has no YAML form, so the dump throws before the target is opened for
  // replacement.
  made->testbed_config["devices"]["xr"].as_map().set("class", bringup_worker_base_class());
  EXPECT_THROW(made->_write_final_actual_tb_yaml_file(), varnit::WrongTypeError);
  EXPECT_EQ(varnit::test_support::read_file(target), "previous: true\n");
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"out.yaml"});

  // The same worker is used again, which also shows that a failed dump leaves nothing behind that
  // blocks a later write.
  made->testbed_config["devices"]["xr"].as_map().erase("class");
  made->_write_final_actual_tb_yaml_file();  // an existing file is replaced by the new content
  EXPECT_EQ(varnit::load_yaml_file(target.string()), made->testbed_config);
}

// Past the file-size limit (in a child, as the bring-up worker runs with SIGXFSZ ignored): the
// failure names the file and the reason, and the previous file is whole with nothing beside it.
TEST_F(FinalTestbedFileTest, AWriteThatFailsLeavesThePreviousFileAndNamesTheReason) {
  varnit::test_support::TempDir dir;
  fs::path target = dir.path() / "out.yaml";
  { std::ofstream(target) << "previous: true\n"; }
  auto made = orchestrator();
  made->tb_yaml_output_file_name = target.string();
  // The text alone has 100000 characters, well over the 65536 bytes allowed below, so the write is
  // certain to cross the limit.
  made->testbed_config["devices"]["xr"].as_map().set("notes", std::string(100000, 'n'));
  // The limit applies to a whole process and, with its hard value lowered too, an unprivileged
  // process cannot raise it again; in the child it ends with the child. The result travels back as
  // the exit code, since a failed expectation in the child would not reach this process.
  varnit::ChildProcess child = varnit::fork_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG, whose text is "File too
    // large"; the signal's default action would kill the child before it could report anything.
    struct rlimit limit = {.rlim_cur = 65536, .rlim_max = 65536};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    try {
      made->_write_final_actual_tb_yaml_file();
    } catch (const varnit::OsError& e) {
      return std::string(e.what()) == "Cannot write " + target.string() + ": File too large" ? 0
                                                                                             : 4;
    }
    return 5;
  });
  // A fatal assertion, so that the exit code is not read from a child that is still running after
  // 20 seconds.
  ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
  EXPECT_EQ(child.exit_code(), 0) << "3: no limit, 4: another message, 5: no failure";
  EXPECT_EQ(varnit::test_support::read_file(target), "previous: true\n");
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"out.yaml"});
}

TEST_F(FinalTestbedFileTest, NamesThatReadAsOtherTypesRoundTrip) {
  varnit::test_support::TempDir dir;
  auto made = orchestrator();
  made->tb_yaml_output_file_name = (dir.path() / "out.yaml").string();
  // Unquoted, these texts could load as booleans, numbers or null, so the dump has to quote them
  // again, the keys 'on' and 'no' included. `logical: false` is a real boolean and must come back
  // as one.
  made->testbed_config = varnit::load_yaml_text(
      "{devices: {'on': {os: 'no', alias: 'yes', port: '010', id: '1.5', none: '~'}, "
      "'no': {logical: false}}}");
  made->_write_final_actual_tb_yaml_file();
  Value read_back = varnit::load_yaml_file((dir.path() / "out.yaml").string());
  EXPECT_EQ(read_back, made->testbed_config);
  // Names the expected text outright: the comparison above would also pass if loading misread the
  // quoted text in the same way both times.
  EXPECT_EQ(read_back["devices"]["on"]["os"], Value("no"));
}

}  // namespace
}  // namespace wispen
