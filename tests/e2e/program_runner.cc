/*
 * Launches built programs for the end-to-end tests and collects what they print, through files or
 * through a pseudo-terminal. Both program classes pass a callback to one spawn helper, which
 * prepares environment, arguments and working directory while the callback decides where
 * descriptors 0 to 2 lead. With files, the output is read back from disk, so it is complete only
 * once the wait has returned. With a terminal, it gathers in a buffer that grows only while a wait
 * call drains the terminal.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wispen_e2e {

namespace fs = std::filesystem;

fs::path binary_dir() { return WISPEN_BINARY_DIR; }
fs::path source_dir() { return WISPEN_SOURCE_DIR; }
fs::path program(const std::string& name) { return binary_dir() / "bin" / name; }
fs::path examples_dir() { return source_dir() / "examples"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Starts `launch` with `set_up_streams` adding the file actions for the standard streams and
// `flags` the spawn attributes' flags.
varnit::ChildProcess start(const Launch& launch,
                           const std::function<void(posix_spawn_file_actions_t&)>& set_up_streams,
                           short flags = 0) {
  // Removals run before additions, so a name in both lists ends up set: with FOO=1 inherited, FOO
  // unset and FOO=2 in the launch, the child sees FOO=2.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    size_t equals = text.find('=');
    // Splitting at the first equals sign keeps later ones in the value: "A=b=c" gives A the value
    // "b=c".
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : launch.unset) env.erase(name);
  for (const auto& [name, value] : launch.environment) env[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers reach into the strings of env_texts, so that vector must be complete before
  // this loop and stay unchanged until the spawn.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_texts = launch.argv;
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. The streams are opened before the directory
  // change, so a relative output path is resolved against this process's directory, not the
  // launch's.
  set_up_streams(actions);
  std::string cwd = launch.cwd.empty() ? fs::current_path().string() : launch.cwd.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (launch.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    throw std::runtime_error("cannot start " + launch.argv[0] + ": " + std::strerror(rc));
  }
  return varnit::ChildProcess(pid);
}

}  // namespace

RunningProgram::RunningProgram(const Launch& launch, const fs::path& output_dir)
    : out_(output_dir / "stdout.txt"), err_(output_dir / "stderr.txt") {
  // The child starts in the body because the callback needs out_ and err_ already set.
  child_ = start(launch, [this](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  });
}

int RunningProgram::wait(std::chrono::seconds timeout) {
  if (!child_.wait(timeout)) {
    child_.reap_or_kill();
    return -1;
  }
  return child_.exit_code().value_or(-1);
}

std::string RunningProgram::stdout_text() const { return read_file(out_); }
std::string RunningProgram::stderr_text() const { return read_file(err_); }

bool pseudo_terminals_available() {
  varnit::UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  return terminal.valid();
}

TerminalProgram::TerminalProgram(const Launch& launch)
    : terminal_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  // The device side can be opened only after it has been granted and unlocked.
  if (!terminal_.valid() || ::grantpt(terminal_.get()) != 0 || ::unlockpt(terminal_.get()) != 0) {
    throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
  }
  std::string device = ::ptsname(terminal_.get());
  // A session leader that opens a terminal without O_NOCTTY makes it its controlling terminal,
  // with its own process group in the foreground.
  child_ = start(
      launch,
      [&device](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_addopen(&actions, 0, device.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
      },
      POSIX_SPAWN_SETSID);
}

void TerminalProgram::type(const std::string& text) {
  // A partial write counts as a failure too.
  if (::write(terminal_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error(std::string("cannot type at the terminal: ") + std::strerror(errno));
  }
}

bool TerminalProgram::read_for(std::chrono::milliseconds wait) {
  pollfd ready{terminal_.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buffer[4096];
  ssize_t got = ::read(terminal_.get(), buffer, sizeof buffer);
  if (got <= 0) return false;  // EIO: nothing holds the terminal any more
  output_.append(buffer, static_cast<size_t>(got));
  return true;
}

bool TerminalProgram::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        // Draining first and then searching the whole buffer finds text split over two reads, such
        // as "rea" and "dy", and also text shown before this call.
        while (read_for(std::chrono::milliseconds(0))) {
        }
        return output_.find(text) != std::string::npos;
      },
      timeout);
}

int TerminalProgram::wait(std::chrono::seconds timeout) {
  bool ended = eventually(
      [&] {
        // Reading while waiting keeps the child from blocking on a full terminal buffer, which
        // would stop it from ever ending.
        while (read_for(std::chrono::milliseconds(0))) {
        }
        return !child_.is_alive();
      },
      timeout);
  if (!ended) {
    child_.reap_or_kill();
    return -1;
  }
  // Picks up what the child wrote between the last drain and its end.
  while (read_for(std::chrono::milliseconds(0))) {
  }
  return child_.exit_code().value_or(-1);
}

Launch with_build_copied(Launch launch, const fs::path& scratch) {
  fs::create_directories(scratch / "bin");
  fs::copy(binary_dir() / "lib", scratch / "lib", fs::copy_options::recursive);
  fs::path copied_program = scratch / "bin" / fs::path(launch.argv.front()).filename();
  fs::copy_file(launch.argv.front(), copied_program);
  launch.argv.front() = copied_program.string();

  const fs::path build = binary_dir();
  auto in_build = [&build](const fs::path& path) {
    // Compares whole path components: with build "/b/out", "/b/out/p" lies inside but "/b/out2"
    // does not. Passing both end iterators covers a path shorter than the build's.
    return std::mismatch(build.begin(), build.end(), path.begin(), path.end()).first == build.end();
  };
  if (auto plugin_path = launch.environment.find("WISPEN_PLUGIN_PATH");
      plugin_path != launch.environment.end()) {
    std::istringstream dirs(plugin_path->second);
    std::string copied;
    int index = 0;
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && in_build(dir)) {
        // Numbered names keep directories with the same last component apart. Order is kept:
        // "/b/out/p:/opt/q:/b/out/r" becomes "plugins/0:/opt/q:plugins/1", with the copies under
        // scratch.
        fs::path copy = scratch / "plugins" / std::to_string(index++);
        fs::create_directories(copy.parent_path());
        fs::copy(dir, copy, fs::copy_options::recursive);
        dir = copy.string();
      }
      copied += (copied.empty() ? "" : ":") + dir;
    }
    plugin_path->second = copied;
  }
  fs::copy_file(source_dir() / "cmake" / "lsan.supp", scratch / "lsan.supp");
  // Replaces any LSAN_OPTIONS already in the launch, and wins over an inherited one when the
  // program starts.
  launch.environment["LSAN_OPTIONS"] =
      "suppressions=" + (scratch / "lsan.supp").string() + ":print_suppressions=0";
  return launch;
}

Outcome run(const Launch& launch, const fs::path& output_dir) {
  RunningProgram running(launch, output_dir);
  // Must come before the files are read, so that they hold the full output.
  int code = running.wait();
  return {code, running.stdout_text(), running.stderr_text()};
}

}  // namespace wispen_e2e
