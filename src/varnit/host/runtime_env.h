// The run-time environment of the process as the framework describes it: where the run happens
// (host), who runs it, and which framework it runs on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace varnit {

/// The framework version the headers were compiled with.
inline constexpr const char* kVarnitVersion = "1.0.0";

/// The host the process runs on.
struct HostInfo {
  std::string name;     ///< host name
  std::string system;   ///< operating system ("Linux")
  std::string release;  ///< kernel release
  std::string machine;  ///< hardware ("x86_64")
};

/// The run-time environment: read once, when asked for.
struct RuntimeEnv {
  HostInfo host;
  std::string user;        ///< login name
  pid_t pid = 0;           ///< process id
  std::string cwd;         ///< working directory
  std::string executable;  ///< the running program's path
  std::string prefix;      ///< the installation prefix
  std::vector<std::string> plugin_directories;
  std::string varnit_version;  ///< the framework library's version
};

/// The environment of this process now. Throws OsError when the host name or the login name
/// cannot be told.
RuntimeEnv get_runtime_env();

/// The version of the framework library the process has loaded.
const char* varnit_library_version();

}  // namespace varnit
