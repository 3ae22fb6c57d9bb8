/*
 * Runs the build's cmake as a child process to install the build and to build projects against the
 * result, then runs programs from that installation. Both cmake helpers go through run_cmake and
 * hand back an exit code with the captured output, leaving the verdict to the caller. The fixture
 * installs into a fresh prefix during SetUp, and its other methods rely on that prefix being
 * filled.
 */
#include "installation.h"

namespace wispen_e2e {

namespace fs = std::filesystem;

Outcome run_cmake(const std::vector<std::string>& args, const fs::path& cwd,
                  const fs::path& output_dir) {
  Launch launch{.argv = {WISPEN_CMAKE_COMMAND}, .cwd = cwd};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  RunningProgram running(launch, output_dir);
  int code = running.wait(std::chrono::seconds(600));
  return {code, running.stdout_text(), running.stderr_text()};
}

Outcome install_build(const fs::path& prefix, const fs::path& output_dir) {
  return run_cmake({"--install", binary_dir().string(), "--prefix", prefix.string()}, binary_dir(),
                   output_dir);
}

Outcome configure_and_build(const fs::path& source, const fs::path& build, const fs::path& prefix,
                            const fs::path& output_dir) {
  // Runs from the parent of `build`, which must already exist; `build` itself need not, since
  // configuring creates it.
  Outcome configured = run_cmake(
      {"-S", source.string(), "-B", build.string(), "-G", WISPEN_CMAKE_GENERATOR,
       "-DCMAKE_CXX_COMPILER=" WISPEN_CXX_COMPILER, "-DCMAKE_PREFIX_PATH=" + prefix.string()},
      build.parent_path(), output_dir);
  // A failed configure is returned as it is, so the caller sees its output and not that of a
  // pointless build.
  if (configured.exit_code != 0) return configured;
  return run_cmake({"--build", build.string()}, build.parent_path(), output_dir);
}

void Installation::SetUp() {
  ExampleRun::SetUp();
  environment.erase("WISPEN_PLUGIN_PATH");
  prefix = work.parent_path() / "prefix";
  Outcome installed = install_build(prefix, outputs);
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
  // half-filled prefix.
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
}

Outcome Installation::installed_clean(const std::vector<std::string>& args) {
  Launch launch = varnit_clean_launch(args);
  // Only the program is swapped; the arguments that varnit_clean_launch built stay in place.
  launch.argv.front() = (prefix / "bin" / "varnit").string();
  launch.unset.push_back("WISPEN_PLUGIN_PATH");
  return run(launch, outputs);
}

Outcome Installation::run_example(const std::string& script, const fs::path& example_work) {
  return run({.argv = {"/bin/bash", (examples_dir() / script).string(), prefix.string(),
                       example_work.string()},
              .cwd = work,
              .environment = environment},
             outputs);
}

}  // namespace wispen_e2e
