// This build installed with `cmake --install`, and CMake projects built against the result, for
// the tests of the installation.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "example_fixture.h"
#include "program_runner.h"

namespace wispen_e2e {

/// The cmake of this build, run with `args` in `cwd`; its output goes to `output_dir`. Waits
/// long enough for a compile on a loaded machine.
Outcome run_cmake(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  const std::filesystem::path& output_dir);

/// Installs this build under `prefix`.
Outcome install_build(const std::filesystem::path& prefix, const std::filesystem::path& output_dir);

/// Configures the project in `source` into `build` with this build's generator and C++ compiler,
/// finding packages under `prefix`, then builds it.
Outcome configure_and_build(const std::filesystem::path& source, const std::filesystem::path& build,
                            const std::filesystem::path& prefix,
                            const std::filesystem::path& output_dir);

/// The example's scratch copy with this build installed under <scratch>/prefix, and the
/// installation's programs run without WISPEN_PLUGIN_PATH: they find their plug-ins themselves.
class Installation : public ExampleRun {
 protected:
  void SetUp() override;
  /// `varnit clean` of the installation with exactly `args` after "clean".
  Outcome installed_clean(const std::vector<std::string>& args);
  /// The example script examples/<script> on the installation, its files in `example_work`.
  Outcome run_example(const std::string& script, const std::filesystem::path& example_work);

  std::filesystem::path prefix;
};

}  // namespace wispen_e2e
