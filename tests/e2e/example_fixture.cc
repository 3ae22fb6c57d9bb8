/*
 * Gives each test a scratch directory tree, runs programs in it and reads back what they left
 * behind. SetUp builds the tree and the environment map; tests may then change that map, and
 * varnit_clean_launch copies it into each launch. The path queries look at the disk when called,
 * so they describe whatever runs have finished by then. The free functions need no fixture: they
 * parse a results file, a step log, a text or the process table.
 */
#include "example_fixture.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "varnit/core/value.h"
#include "varnit/host/replace_file.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/yaml.h"

namespace wispen_e2e {

namespace fs = std::filesystem;

// A plug-in without "sections" adds nothing. When an id occurs twice, the later section's result
// replaces the earlier one.
std::map<std::string, std::string> device_results(const fs::path& results_file) {
  std::map<std::string, std::string> results;
  varnit::Value report = varnit::load_yaml_file(results_file.string());
  for (const auto& suite : report["testsuites"].as_list()) {
    for (const auto& plugin : suite["plugins"].as_list()) {
      for (const auto& section : plugin.get("sections", varnit::List()).as_list()) {
        results[section["id"].as_text()] = section["result"].as_text();
      }
    }
  }
  return results;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

std::map<fs::path, bool> renamed_files(const fs::path& steps_log) {
  std::vector<std::pair<std::string, fs::path>> steps;  // "sync-file", "rename" or "sync-dir"
  std::ifstream lines(steps_log);
  for (std::string line; std::getline(lines, line);) {
    size_t blank = line.find(' ');
    // Only the first blank splits the line, so a path may itself contain blanks. A line without
    // one is dropped.
    if (blank != std::string::npos)
      steps.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  std::map<fs::path, bool> renamed;
  // Other processes of the run (a device's plug-in) may log between the steps of one file.
  for (auto at = steps.begin(); at != steps.end(); ++at) {
    if (at->first != "rename") continue;
    const fs::path& target = at->second;
    // A sync names the file it syncs with links resolved; a rename names it as the run does.
    const fs::path directory = fs::weakly_canonical(target.parent_path());
    auto temporary_synced = [&](const auto& step) {
      return step.first == "sync-file" && step.second.parent_path() == directory &&
             varnit::is_replacement_temporary(step.second.filename().string(),
                                              target.filename().string());
    };
    auto directory_synced = [&](const auto& step) {
      return step.first == "sync-dir" && step.second == directory;
    };
    // The reverse iterator starts at the step just before the rename, so the first search covers
    // only earlier steps and the second only later ones. The order sync-file, rename, sync-dir
    // gives true; a directory synced only before the rename gives false. If a target is renamed
    // twice, the last rename decides.
    renamed[target] = std::find_if(std::make_reverse_iterator(at), steps.rend(),
                                   temporary_synced) != steps.rend() &&
                      std::find_if(at + 1, steps.end(), directory_synced) != steps.end();
  }
  return renamed;
}

std::vector<pid_t> running_children() {
  // Ends on 0 (children remain, none has ended) as well as on -1 (no children). It reaps any
  // child, so an exit status still wanted must be collected before this call.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<pid_t> running;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::optional<varnit::testing::ProcessStat> stat = varnit::testing::read_process_stat(entry);
    if (!stat) continue;
    // A child that ended after the reaping loop shows as a zombie and is not counted as running.
    if (stat->parent == ::getpid() && stat->state != 'Z') {
      running.push_back(std::stoi(entry.path().filename()));
    }
  }
  return running;
}

void ExampleRun::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "wispen_e2e.XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern afterwards holds the name of the created
  // directory.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path root = pattern;
  work = root / "work";
  outputs = root / "outputs";
  tmp = root / "tmp";
  for (const auto& dir : {work, outputs, tmp}) fs::create_directories(dir);
  fs::copy(examples_dir() / "devices", work / "devices", fs::copy_options::recursive);
  fs::copy(examples_dir() / "images", work / "images", fs::copy_options::recursive);
  // This assignment replaces the whole map, so a derived fixture must add its own variables after
  // calling this SetUp.
  environment = {
      {"WISPEN_PLUGIN_PATH", (binary_dir() / "examples" / "plugins").string()},
      {"TMPDIR", tmp.string()},
      // Mail is attempted and refused at once, on a port of this test: nothing leaves this machine.
      {"WISPEN_MAIL_RELAY", "127.0.0.1:" + std::to_string(refusing_relay_.port())},
  };
}

void ExampleRun::TearDown() {
  // The parent of work is the scratch root, so outputs and tmp go too. After a failure the tree
  // stays for inspection; this also keeps remove_all from running on an empty path when mkdtemp
  // failed.
  if (!HasFailure()) fs::remove_all(work.parent_path());
}

std::vector<std::string> ExampleRun::example_args() const {
  std::vector<std::string> args = {"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                                   "--clean-file",   (examples_dir() / "clean.yaml").string(),
                                   "--runinfo-dir",  (work / "runinfo").string(),
                                   "--archive-dir",  (work / "archive").string()};
  if (!mail) args.push_back("--no-mail");
  return args;
}

Launch ExampleRun::varnit_clean_launch(const std::vector<std::string>& args) const {
  Launch launch{
      .argv = {program("varnit").string(), "clean"}, .cwd = work, .environment = environment};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return launch;
}

Outcome ExampleRun::varnit_clean(const std::vector<std::string>& extra) {
  std::vector<std::string> args = example_args();
  args.insert(args.end(), extra.begin(), extra.end());
  return run(varnit_clean_launch(args), outputs);
}

fs::path ExampleRun::runinfo() const {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error code, a missing directory yields an empty list instead of an exception, and the
  // expectation below reports it.
  for (fs::directory_iterator it(work / "runinfo", ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path());
  }
  EXPECT_EQ(found.size(), 1u) << "run-information directories under " << work / "runinfo";
  return found.empty() ? fs::path() : found.front();
}

std::vector<fs::path> ExampleRun::archives() const {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work / "archive", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".zip") found.push_back(it->path());
  }
  return found;
}

std::vector<std::string> ExampleRun::tmp_entries() const {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    entries.push_back(entry.path().filename().string());
  }
  return entries;
}

std::vector<std::string> ExampleRun::archive_leftovers() const {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work / "archive", ec), end; !ec && it != end;
       it.increment(ec)) {
    // The last extension decides: "a.zip.part" has ".part" and is listed, "a.zip" is not.
    if (!it->is_directory() && it->path().extension() != ".zip") {
      found.push_back(it->path().filename().string());
    }
  }
  return found;
}

void ExampleRun::hold_report_writes(const fs::path& hold, const std::string& hold_library) {
  fs::create_directories(hold);
  environment["WISPEN_TEST_HOLD_REPORT_WRITE"] = hold.string();
  preload(hold_library);
}

// LD_PRELOAD holds one library here: a second call, including the one made by hold_report_writes,
// replaces the first.
void ExampleRun::preload(const std::string& library) {
  environment["LD_PRELOAD"] = library;
  // The sanitizer runtime, if any, is then not the first library loaded: it must not mind.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  // Built from this process's own options, not from the environment map, so a value a test put
  // there earlier is lost. The added option comes last so that it overrides an inherited setting.
  environment["ASAN_OPTIONS"] =
      std::string(sanitizer_options ? sanitizer_options : "") + ":verify_asan_link_order=0";
}

fs::path ExampleRun::write(const std::string& name, const std::string& text) const {
  fs::path path = work / name;
  // The temporary stream closes at the end of this statement, so the text is written before the
  // path is returned. An existing file is overwritten.
  std::ofstream(path) << text;
  return path;
}

}  // namespace wispen_e2e
