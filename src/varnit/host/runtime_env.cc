/*
 * Gathers facts about the host, the user and the process into one RuntimeEnv, asking afresh on
 * each call and caching nothing.
 */
#include "varnit/host/runtime_env.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "varnit/core/runtime_facts.h"

namespace varnit {

namespace fs = std::filesystem;

RuntimeEnv get_runtime_env() {
  RuntimeEnv env;
  env.host.name = host_name();
  utsname uts{};
  // If uname fails, the three fields stay empty and the call goes on.
  if (uname(&uts) == 0) {
    env.host.system = uts.sysname;
    env.host.release = uts.release;
    env.host.machine = uts.machine;
  }
  env.user = login_name();
  env.pid = getpid();
  // With an error_code these calls return an empty path on failure.
  std::error_code ec;
  env.cwd = fs::current_path(ec).string();
  env.executable = fs::read_symlink("/proc/self/exe", ec).string();
  env.prefix = installation_prefix();
  env.plugin_directories = plugin_directories();
  env.varnit_version = varnit_library_version();
  return env;
}

const char* varnit_library_version() { return kVarnitVersion; }

}  // namespace varnit
