/*
 * Writes the sections of a plain-text environment report to a stream the caller owns. Each writer
 * prints an underlined title, its rows and a blank line, then checks the stream once at the end.
 * Rows that come from the environment or from directory listings are collected and sorted before
 * printing, so the order does not depend on how the system lists them. Directories that cannot be
 * listed add no rows and raise no error.
 */
#include "varnit/host/env_report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "varnit/core/error.h"
#include "varnit/core/runtime_facts.h"
#include "varnit/core/secret_text.h"
#include "varnit/log/logging.h"
#include "varnit/log/shown_text.h"

extern char** environ;

namespace varnit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoggerName = "varnit.plindo.plugins.debug";
constexpr std::string_view kMasked = "***";

// A stream's failure state stays set until it is cleared, so one check after a section also
// catches a write that failed at its start.
void check_stream(std::ostream& fh) {
  if (!fh) throw OsError("cannot write the environment report");
}

void write_title(std::ostream& fh, std::string_view title) {
  fh << title << "\n" << std::string(title.size(), '-') << "\n";
}

// "dir/a/b.so" below `root` as the module name "a.b".
std::string module_name_of(const fs::path& root, const fs::path& file) {
  // Works on the text of the paths alone. With root "/p" and file "/p/acme/clean.so", the relative
  // path "acme/clean.so" loses its extension and its parts are joined as "acme.clean".
  fs::path relative = file.lexically_relative(root);
  relative.replace_extension();
  std::string name;
  for (const auto& part : relative) {
    if (!name.empty()) name += '.';
    name += part.string();
  }
  return name;
}

}  // namespace

// The two exceptions match exactly, case included; any other name, MYSQL_PWD for one, is judged by
// is_secret_name.
bool is_secret_variable_name(std::string_view name) {
  // The working directories the shell keeps: no secret, though "PWD" is a password's short name.
  if (name == "PWD" || name == "OLDPWD") return false;
  return is_secret_name(name);
}

void check_varnit_version() {
  Logger& logger = get_logger(kLoggerName);
  std::string_view built = kVarnitVersion;
  std::string_view loaded = varnit_library_version();
  logger.debug(fmt::format("varnit version {} (built against {})", loaded, built));
  if (built != loaded) {
    logger.warning(fmt::format(
        "The varnit library in use is version {}, but this program was built against {}.", loaded,
        built));
  }
}

void write_runtime_values(std::ostream& fh, const RuntimeEnv& env) {
  write_title(fh, "Runtime values");
  const std::string dirs = fmt::format("{}", fmt::join(env.plugin_directories, ":"));
  const std::pair<std::string_view, std::string> rows[] = {
      {"host", env.host.name},
      {"system", fmt::format("{} {} {}", env.host.system, env.host.release, env.host.machine)},
      {"user", env.user},
      {"pid", std::to_string(env.pid)},
      {"cwd", env.cwd},
      {"executable", env.executable},
      {"prefix", env.prefix},
      {"plugin directories", dirs},
      {"varnit version", env.varnit_version},
  };
  // Names are padded to 20 columns so that the colons line up: "host" is followed by 16 spaces.
  for (const auto& [name, value] : rows) fh << fmt::format("{:<20}: {}\n", name, value);
  fh << "\n";
  check_stream(fh);
}

void write_env_variables(std::ostream& fh) {
  std::vector<std::pair<std::string, std::string>> variables;
  // The array ends with a null entry, and the pointer itself can be null once the environment has
  // been cleared.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Only the first equals sign separates: "A=b=c" is the variable "A" with the value "b=c". An
    // entry without one is passed over.
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = text.substr(0, equals);
    // One line each, whatever the environment holds: its secrets masked, its control characters
    // (a line feed that would forge another variable, a screen clear) escaped.
    std::string shown_name, shown_value;
    append_shown(shown_name, name, {}, /*one_line=*/true);
    // The raw name is judged, not its escaped form, so escaping cannot change whether the value is
    // masked.
    if (is_secret_variable_name(name)) {
      shown_value = kMasked;
    } else {
      append_shown(shown_value, text.substr(equals + 1), {}, /*one_line=*/true);
    }
    variables.emplace_back(std::move(shown_name), std::move(shown_value));
  }
  std::sort(variables.begin(), variables.end());
  write_title(fh, "Environment variables");
  for (const auto& [name, value] : variables) fh << name << "=" << value << "\n";
  fh << "\n";
  check_stream(fh);
}

void write_installed_packages(std::ostream& fh) {
  write_title(fh, "Installed packages");
  fh << fmt::format("{:<40} {}\n", "varnit", varnit_library_version());
  for (const auto& dir : plugin_directories()) {
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> found;
    // A directory that is missing or cannot be read ends its own listing and the next one is
    // tried. The increment sets ec anew, so a failed file-type check skips just that entry.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // The extension is what follows the last dot, so "libx.so.1" is not listed.
      if (it->path().extension() == ".so" && it->is_regular_file(ec)) {
        found.emplace_back(module_name_of(dir, it->path()), it->path().string());
      }
    }
    // Sorted within one plug-in directory; the directories themselves keep the order
    // plugin_directories() gives.
    std::sort(found.begin(), found.end());
    for (const auto& [module, file] : found) fh << fmt::format("{:<40} {}\n", module, file);
  }
  fh << "\n";
  check_stream(fh);
}

std::vector<std::string> find_tcl_packages(const std::vector<std::string>& roots) {
  std::vector<std::string> packages;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      // Errors from looking at one entry go here, so that ec speaks for the listing alone and a
      // single unreadable entry is skipped.
      std::error_code probe;
      if (it->is_directory(probe) && fs::exists(it->path() / "pkgIndex.tcl", probe)) {
        packages.push_back(it->path().string());
      }
    }
  }
  std::sort(packages.begin(), packages.end());
  return packages;
}

void write_tcl_pkgs(std::ostream& fh) {
  std::vector<std::string> roots;
  if (const char* extra = std::getenv("TCLLIBPATH")) {
    std::string_view list(extra);
    // Splits at spaces and drops empty pieces. For "/a  /b" the ends found are 2, 3 and 6: "/a" is
    // added, the empty piece at 3 is not, then "/b" is, and start becomes 7, past the size of 6.
    // An empty variable adds nothing.
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(' ', start);
      if (end == std::string_view::npos) end = list.size();
      if (end > start) roots.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  // The order of the roots does not show in the report, because find_tcl_packages sorts the
  // packages of all roots together.
  roots.insert(roots.end(), {"/usr/share/tcltk", "/usr/lib/tcltk", "/usr/local/lib/tcltk"});
  write_title(fh, "Tcl packages");
  std::vector<std::string> packages = find_tcl_packages(roots);
  if (packages.empty()) fh << "(none found)\n";
  for (const auto& package : packages) fh << package << "\n";
  fh << "\n";
  check_stream(fh);
}

}  // namespace varnit
