// Running the built programs in child processes for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "varnit/core/unique_fd.h"
#include "varnit/process/fork.h"
#include "varnit/testing/process_test_util.h"

namespace wispen_e2e {

/// Where the build put the programs and plug-ins, and where the examples are.
std::filesystem::path binary_dir();
std::filesystem::path source_dir();
std::filesystem::path program(const std::string& name);  ///< bin/<name>
std::filesystem::path examples_dir();

/// How to start a program.
struct Launch {
  std::vector<std::string> argv{};                   ///< program path first
  std::filesystem::path cwd{};                       ///< working directory
  std::map<std::string, std::string> environment{};  ///< set on top of this process's
  std::vector<std::string> unset{};                  ///< removed from the environment
  bool new_process_group = false;  ///< leads a process group of its own, as a terminal's job
};

/// A program started with its standard output and error going to files in `output_dir`.
class RunningProgram {
 public:
  RunningProgram(const Launch& launch, const std::filesystem::path& output_dir);
  pid_t pid() const { return child_.pid(); }
  /// Waits for the end (at most `timeout`, then kills it) and returns its exit code; -1 when a
  /// signal ended it.
  int wait(std::chrono::seconds timeout = std::chrono::seconds(120));
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  varnit::ChildProcess child_;
  std::filesystem::path out_, err_;
};

/// `launch` changed to run copies, under `scratch`, of what it takes from this build: its program
/// with the build's libraries beside it (a build moves as a whole), the plug-in directories of its
/// WISPEN_PLUGIN_PATH that lie in the build, and the leak suppressions. For a run as another user,
/// who may not reach the build: a checkout under a directory only its owner can enter.
Launch with_build_copied(Launch launch, const std::filesystem::path& scratch);

/// Whether this machine can make pseudo-terminals (a container may offer none).
bool pseudo_terminals_available();

/// A program started on a pseudo-terminal: it leads a session of its own whose controlling
/// terminal that is, so what is typed there (Control-C included) reaches its foreground process
/// group as it would at a person's terminal.
class TerminalProgram {
 public:
  explicit TerminalProgram(const Launch& launch);
  pid_t pid() const { return child_.pid(); }
  /// Sends `text` as if typed at the terminal ("\x03" is Control-C).
  void type(const std::string& text);
  /// Reads what the program shows until `text` appears or `timeout` passes; whether it appeared.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Everything the terminal showed so far (lines end in "\r\n").
  const std::string& output() const { return output_; }
  /// Waits for the end (at most `timeout`, then kills it), reading what it shows meanwhile;
  /// returns its exit code, -1 when a signal ended it.
  int wait(std::chrono::seconds timeout = std::chrono::seconds(120));

 private:
  // Reads once what the terminal shows within `wait`; whether anything came.
  bool read_for(std::chrono::milliseconds wait);

  varnit::UniqueFd terminal_;  // the terminal's controlling side
  varnit::ChildProcess child_;
  std::string output_;
};

/// The outcome of a finished program.
struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

/// Starts `launch`, waits for its end and returns what it printed.
Outcome run(const Launch& launch, const std::filesystem::path& output_dir);

/// The content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

using varnit::testing::eventually;

}  // namespace wispen_e2e
