// A scratch copy of the example: its simulated devices and images in a working directory, with
// the run-information and temporary directories inside it, and the programs run from there.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"
#include "varnit/testing/test_servers.h"

namespace wispen_e2e {

/// Device name -> result name of every device section of a results file.
std::map<std::string, std::string> device_results(const std::filesystem::path& results_file);

/// How often `needle` occurs in `text`.
size_t count(const std::string& text, const std::string& needle);

/// Of the files renamed into place in the steps the preloaded replacement_log
/// (tests/support/replacement_log.cc) wrote to `steps_log`, whether each went through the
/// whole-file writer: a temporary file beside it that the writer names was synced before the
/// rename, and its directory was synced after it.
std::map<std::filesystem::path, bool> renamed_files(const std::filesystem::path& steps_log);

/// The pids of this process's children that still run, after reaping those that ended. With this
/// process a child subreaper, the processes a run left behind are among them.
std::vector<pid_t> running_children();

class ExampleRun : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// `varnit clean` with the example's test bed and clean file, `extra` after them, run-info and
  /// archive directories in the working directory, mail off unless `mail` is set.
  Outcome varnit_clean(const std::vector<std::string>& extra = {});
  /// The launch of `varnit clean` with exactly `args` after "clean".
  Launch varnit_clean_launch(const std::vector<std::string>& args) const;
  /// The arguments varnit_clean passes before `extra`.
  std::vector<std::string> example_args() const;

  /// The one run-information directory the run made (fails the test when there is not exactly
  /// one).
  std::filesystem::path runinfo() const;
  /// The results archives (ZIP files) under the archive directory, at any depth.
  std::vector<std::filesystem::path> archives() const;
  /// Entries of the temporary area the runs were given.
  std::vector<std::string> tmp_entries() const;
  /// Files under the archive directory that are no results archive (a partial write's).
  std::vector<std::string> archive_leftovers() const;
  /// Makes the runs' report writes wait before their rename, in `hold` as the preloaded library
  /// `hold_library` (tests/support/report_write_hold.cc) says.
  void hold_report_writes(const std::filesystem::path& hold, const std::string& hold_library);
  /// Preloads `library` into the runs' programs.
  void preload(const std::string& library);
  /// Writes `text` to `name` in the working directory; returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;

  std::filesystem::path work;     ///< working directory of the runs
  std::filesystem::path outputs;  ///< the runs' standard output and error
  std::filesystem::path tmp;      ///< TMPDIR of the runs
  std::map<std::string, std::string> environment;
  bool mail = false;  ///< whether varnit_clean lets the run send its summary mail

 private:
  varnit::testing::RefusingPort refusing_relay_;  // the mail relay unless a test sets its own
};

}  // namespace wispen_e2e
