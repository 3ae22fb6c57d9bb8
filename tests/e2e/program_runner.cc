#include "program_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

RunningProgram::RunningProgram(const Launch& launch, const fs::path& output_dir)
    : out_(output_dir / "stdout.txt"), err_(output_dir / "stderr.txt") {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    size_t equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : launch.unset) env.erase(name);
  for (const auto& [name, value] : launch.environment) env[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_texts = launch.argv;
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string cwd = launch.cwd.empty() ? fs::current_path().string() : launch.cwd.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (launch.new_process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + launch.argv[0] + ": " + std::strerror(rc));
  }
  child_ = varnit::ChildProcess(pid);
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

Outcome run(const Launch& launch, const fs::path& output_dir) {
  RunningProgram running(launch, output_dir);
  int code = running.wait();
  return {code, running.stdout_text(), running.stderr_text()};
}

}  // namespace wispen_e2e
