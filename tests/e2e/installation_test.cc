// The tool as `cmake --install` lays it out: its programs run from the prefix alone, find the
// installed plug-ins, and run a plug-in built out of tree against the installation's package
// file. And a build directory whose programs are moved with their libraries keeps working.
#include "installation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "example_fixture.h"
#include "varnit/core/runtime_facts.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

// A plug-in author's road: configure against the installation, build, install the plug-in into
// the installation's plug-in directory, and clean with it through the installed program.
TEST_F(Installation, OutOfTreePluginRunsInTheInstalledTool) {
  fs::path plugin_build = work.parent_path() / "plugin-build";
  Outcome built = configure_and_build(source_dir() / "tests" / "e2e" / "installed_plugin",
                                      plugin_build, prefix, outputs);
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  Outcome plugin_installed = run_cmake({"--install", plugin_build.string()}, work, outputs);
  ASSERT_EQ(plugin_installed.exit_code, 0) << plugin_installed.out << plugin_installed.err;
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib" / "wispen" / "plugins" / "installed_plugin" /
                                  "marker.so"));

  fs::create_directories(work / "marks");
  fs::path clean = write("marker.yaml",
                         "cleaners:\n  MarkerClean:\n    module: installed_plugin.marker\n"
                         "    devices: [R1, SW1]\n    marker_dir: " +
                             (work / "marks").string() + "\ndevices:\n  R1: {}\n  SW1: {}\n");
  Outcome outcome = installed_clean({"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                                     "--clean-file", clean.string(), "--clean-devices", "R1", "SW1",
                                     "--runinfo-dir", (work / "runinfo").string(), "--archive-dir",
                                     (work / "archive").string(), "--no-mail"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(read_file(work / "marks" / "R1"), "cleaned\n");
  EXPECT_EQ(read_file(work / "marks" / "SW1"), "cleaned\n");
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{{"R1", "passed"}, {"SW1", "passed"}}));
}

// The libraries `cmake --install` copies as they are built export no test entry point: the tests'
// seams (a fork() in place of the C library's, a closed port) live in tests/support.
TEST_F(ExampleRun, TheInstalledLibrariesExportNoTestSeam) {
  const char* const seams[] = {"for_testing", "ForTesting", "closed_loopback_port",
                               "wispen_test::", "varnit::testing::"};
  for (const char* library : {"libwispen.so", "libwispen_broker.so"}) {
    SCOPED_TRACE(library);
    Outcome symbols = run({.argv = {"/usr/bin/nm", "-D", "--defined-only", "--demangle",
                                    (binary_dir() / "lib" / library).string()},
                           .cwd = work},
                          outputs);
    ASSERT_EQ(symbols.exit_code, 0) << symbols.err;
    EXPECT_NE(symbols.out.find(" T wispen::"), std::string::npos) << "no symbol read";
    std::istringstream lines(symbols.out);
    for (std::string line; std::getline(lines, line);) {
      for (const char* seam : seams) EXPECT_EQ(line.find(seam), std::string::npos) << line;
    }
  }
}

// The libraries `program` loads, as the dynamic linker resolves them from `cwd`: name -> path.
std::map<std::string, std::string> resolved_libraries(const fs::path& program, const fs::path& cwd,
                                                      const fs::path& output_dir) {
  // Only the program's own run path decides, not this environment's.
  Outcome traced = run({.argv = {program.string()},
                        .cwd = cwd,
                        .environment = {{"LD_TRACE_LOADED_OBJECTS", "1"}},
                        .unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"}},
                       output_dir);
  std::map<std::string, std::string> resolved;
  std::regex line(R"(^\s*(\S+) => (\S+) \(0x[0-9a-f]+\)$)");
  std::smatch found;
  std::istringstream lines(traced.out);
  for (std::string text; std::getline(lines, text);) {
    if (std::regex_match(text, found, line)) resolved[found[1]] = found[2];
  }
  return resolved;
}

// `program` loads libwispen.so from `lib_dir`, and nothing from the working directory: run from a
// directory holding a copy of each library it loads, it loads the same files.
void expect_libraries_beside(const fs::path& program, const fs::path& lib_dir,
                             const fs::path& scratch, const fs::path& output_dir) {
  SCOPED_TRACE(program.string());
  std::map<std::string, std::string> resolved = resolved_libraries(program, scratch, output_dir);
  ASSERT_TRUE(resolved.contains("libwispen.so"));
  EXPECT_EQ(fs::path(resolved["libwispen.so"]).lexically_normal(), lib_dir / "libwispen.so");
  fs::path decoys = scratch / "decoys";
  fs::create_directories(decoys);
  for (const auto& [name, path] : resolved) {
    fs::copy_file(path, decoys / name, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(resolved_libraries(program, decoys, output_dir), resolved);
}

// The installed programs run from the prefix alone: their libraries come from its lib/, the
// example plug-ins and the default cleaner from its plug-in directory, without WISPEN_PLUGIN_PATH.
// The prefix holds nothing else: no test data and no empty directory.
TEST_F(Installation, InstalledProgramsRunFromThePrefixAlone) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    std::string relative = fs::relative(entry.path(), prefix).string();
    if (entry.is_directory() && fs::is_empty(entry.path())) stray.push_back(relative + " (empty)");
    if (relative.find("testdata") != std::string::npos) stray.push_back(relative);
  }
  EXPECT_EQ(stray, std::vector<std::string>());

  for (const char* name : {"varnit", "wispen"}) {
    expect_libraries_beside(prefix / "bin" / name, prefix / "lib", work, outputs);
  }

  Outcome example = installed_clean(example_args());
  ASSERT_EQ(example.exit_code, 0) << example.out << example.err;
  EXPECT_EQ(
      device_results(runinfo() / "results.yaml"),
      (std::map<std::string, std::string>{{"R1", "passed"}, {"R2", "passed"}, {"SW1", "passed"}}));

  // A clean file that names no cleaner gets the default one.
  fs::path clean = write("default.yaml", "devices:\n  R2:\n    images: [images/simos-2.1.bin]\n");
  fs::remove_all(work / "runinfo");
  Outcome defaulted = installed_clean({"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                                       "--clean-file", clean.string(), "--clean-devices", "R2",
                                       "--runinfo-dir", (work / "runinfo").string(),
                                       "--archive-dir", (work / "archive").string(), "--no-mail"});
  ASSERT_EQ(defaulted.exit_code, 0) << defaulted.out << defaulted.err;
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{{"R2", "passed"}}));
}

// The commands of the README's "Running it" as a newcomer types them, from the repository's top
// directory with an installation's bin/ on PATH: here one installed into a scratch prefix, not the
// set-up command's. Both runs pass, their results in the installation's default directories.
TEST_F(Installation, ReadmeCommandsRunAnInstallationWhereverItIs) {
  const std::string readme = read_file(source_dir() / "README.md");
  const size_t section = readme.find("\n## Running it\n");
  ASSERT_NE(section, std::string::npos);
  std::string commands;  // the section's first indented block
  std::istringstream lines(readme.substr(section));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("    ")) {
      commands += line.substr(4) + "\n";
    } else if (!commands.empty()) {
      break;
    }
  }
  ASSERT_NE(commands.find("varnit clean"), std::string::npos) << commands;

  fs::path home = work.parent_path() / "home";
  fs::create_directories(home);
  Launch launch{.argv = {"/bin/bash", "-euo", "pipefail", "-c", commands},
                .cwd = source_dir(),
                .environment = environment,
                .unset = {"WISPEN_PLUGIN_PATH"}};
  launch.environment["HOME"] = home.string();
  launch.environment["PATH"] = (prefix / "bin").string() + ":" + std::getenv("PATH");
  Outcome outcome = run(launch, outputs);
  ASSERT_EQ(outcome.exit_code, 0) << commands << outcome.out << outcome.err;

  fs::path runs = prefix / "users" / varnit::login_name() / "runinfo";
  std::vector<fs::path> runinfo_dirs;
  for (const auto& entry : fs::directory_iterator(runs)) runinfo_dirs.push_back(entry.path());
  ASSERT_EQ(runinfo_dirs.size(), 2u) << "varnit clean and wispen each make one under " << runs;
  for (const fs::path& dir : runinfo_dirs) {
    EXPECT_EQ(
        device_results(dir / "results.yaml"),
        (std::map<std::string, std::string>{{"R1", "passed"}, {"R2", "passed"}, {"SW1", "passed"}}))
        << dir;
  }
  EXPECT_TRUE(fs::is_directory(home / "wispen-example" / "devices"));
}

// A build's programs, moved elsewhere with its libraries, use the libraries beside them, not
// those of the place they were built in.
TEST_F(ExampleRun, MovedBuildUsesItsOwnLibraries) {
  fs::path moved = work / "moved";
  fs::create_directories(moved / "bin");
  fs::copy(binary_dir() / "lib", moved / "lib", fs::copy_options::recursive);
  for (const char* name : {"varnit", "wispen"}) {
    fs::copy_file(program(name), moved / "bin" / name);
    expect_libraries_beside(moved / "bin" / name, moved / "lib", work, outputs);
  }
  Outcome help = run({.argv = {(moved / "bin" / "varnit").string(), "clean", "--help"},
                      .cwd = work,
                      .environment = environment},
                     outputs);
  EXPECT_EQ(help.exit_code, 0) << help.out << help.err;
  EXPECT_NE(help.out.find("--testbed-file"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace wispen_e2e
