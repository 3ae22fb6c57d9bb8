// Facts about the machine, the user and the installation that the run needs: host name, login
// name, installation prefix and the directories plug-in libraries are loaded from.
#pragma once

#include <string>
#include <vector>

namespace varnit {

/// The environment variable naming extra plug-in directories, separated by ':'.
inline constexpr const char* kPluginPathVariable = "WISPEN_PLUGIN_PATH";

/// This machine's host name; OsError when the system cannot tell it.
std::string host_name();

/// The login name of the real user: its password-database entry, else $LOGNAME, else $USER;
/// OsError when none of them gives one.
std::string login_name();

/// The directory above the running executable's bin/ directory, else the prefix the build was
/// configured to install into.
std::string installation_prefix();

/// The installation's own plug-in directory: <installation prefix>/lib/wispen/plugins.
std::string installation_plugin_directory();

/// The plug-in directories in search order: those in $WISPEN_PLUGIN_PATH first (so a user can
/// override what is installed), then the installation's own. Empty and relative entries are
/// skipped, so the working directory is never searched; repeats are dropped.
std::vector<std::string> plugin_directories();

}  // namespace varnit
