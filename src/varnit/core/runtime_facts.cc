/*
 * Answers questions about the host, the user and the installation from system calls, falling back
 * to environment variables or a build-time value. Plug-in directories build on the installation
 * prefix, which is worked out once per process, and password entries are cached per user id. The
 * environment is read afresh on each call that needs it, so later changes to it are seen.
 */
#include "varnit/core/runtime_facts.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "varnit/core/error.h"

#ifndef WISPEN_INSTALL_PREFIX
#define WISPEN_INSTALL_PREFIX "/usr/local"
#endif

namespace varnit {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give "", so callers need only test for empty.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The password-database name of `uid` as the database holds it now, or "" without an entry.
std::string read_password_entry_name(uid_t uid) {
  // sysconf gives -1 when the system names no limit, and the result is only a first guess in
  // either case; the loop below doubles the buffer until the entry fits.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    // The strings in `entry` point into `buffer`, so the name must be copied out before the buffer
    // goes. Errors come back as the result, not in errno.
    int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A result of 0 with `found` null means no such user; that and a failed lookup both give "",
    // which sends login_name on to the environment.
    return rc == 0 && found && found->pw_name ? std::string(found->pw_name) : std::string();
  }
}

// The password-database name of `uid`, or "" when it has no entry; read once per uid, as the
// set-up asks for it several times.
std::string password_entry_name(uid_t uid) {
  static std::map<uid_t, std::string> known;
  auto found = known.find(uid);
  if (found != known.end()) return found->second;
  // An empty name is cached too, so a uid without an entry is not looked up again.
  return known[uid] = read_password_entry_name(uid);
}

std::string compute_installation_prefix() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // With /opt/w/bin/tool the parent is /opt/w/bin, whose last part is "bin", so the prefix is
  // /opt/w. An executable elsewhere, or an unreadable link, gets the configured prefix.
  if (!ec && exe.has_parent_path() && exe.parent_path().filename() == "bin") {
    return exe.parent_path().parent_path().string();
  }
  return WISPEN_INSTALL_PREFIX;
}

}  // namespace

std::string host_name() {
  // The last byte is kept from gethostname and stays zero, so the name is terminated even if the
  // call fills the rest.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    throw OsError(fmt::format("cannot read the host name: {}", std::strerror(errno)));
  }
  return name;
}

std::string login_name() {
  std::string name = password_entry_name(getuid());
  if (name.empty()) name = environment("LOGNAME");
  if (name.empty()) name = environment("USER");
  if (name.empty()) {
    throw OsError(fmt::format(
        "cannot determine the login name: user id {} has no password entry and neither LOGNAME "
        "nor USER is set",
        getuid()));
  }
  return name;
}

std::string installation_prefix() {
  // The executable does not move while the process runs.
  static const std::string prefix = compute_installation_prefix();
  return prefix;
}

std::string installation_plugin_directory() {
  return (fs::path(installation_prefix()) / "lib" / "wispen" / "plugins").string();
}

std::vector<std::string> plugin_directories() {
  std::vector<std::string> dirs;
  // Works on the text alone: links are not resolved and missing directories stay in. The trailing
  // slash goes so that "/a/" and "/a" count as one, while "/" itself is kept.
  auto add = [&dirs](const std::string& dir) {
    fs::path path(dir);
    if (!path.is_absolute()) return;
    std::string normal = path.lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (std::find(dirs.begin(), dirs.end(), normal) == dirs.end()) dirs.push_back(normal);
  };
  std::string variable = environment(kPluginPathVariable);
  size_t start = 0;
  // With `<=` an empty last piece is still passed to `add`, which drops it as not absolute;
  // `start` then moves past the size and ends the loop.
  while (start <= variable.size()) {
    size_t end = variable.find(':', start);
    if (end == std::string::npos) end = variable.size();
    add(variable.substr(start, end - start));
    start = end + 1;
  }
  add(installation_plugin_directory());
  return dirs;
}

}  // namespace varnit
