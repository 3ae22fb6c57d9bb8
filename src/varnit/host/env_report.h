// The environment report a run keeps beside its log ("env.txt"): run-time values, environment
// variables, installed plug-in packages and Tcl packages, each written as a titled section.
//
// The report is archived and uploaded with the run, so the value of every environment variable
// whose name looks like it holds a secret is written as "***", and the secrets inside any other
// value (a URL's credentials, a connection string's "Password=", "--api-key KEY") as "***"
// (varnit::mask_secrets); every variable takes one line, its control characters, line feeds
// included, escaped (varnit/log/shown_text.h).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/host/runtime_env.h"

namespace varnit {

/// Whether an environment variable of this name holds a secret: a secret name
/// (varnit::is_secret_name), but PWD and OLDPWD, the working directories.
bool is_secret_variable_name(std::string_view name);

/// Logs at debug level the framework version the program was built with and the library's, and
/// a warning when they differ. Throws nothing.
void check_varnit_version();

/// Writes the run-time values of `runtime_env` to `fh`. Throws OsError when writing fails.
void write_runtime_values(std::ostream& fh, const RuntimeEnv& runtime_env);

/// Writes the process's environment variables, sorted by name, their secrets masked.
/// Throws OsError when writing fails.
void write_env_variables(std::ostream& fh);

/// Writes the installed plug-in libraries (module name and file) of every plug-in directory.
/// Throws OsError when writing fails.
void write_installed_packages(std::ostream& fh);

/// Writes the Tcl packages found in the usual Tcl library directories (each directory holding a
/// pkgIndex.tcl). Throws OsError when writing fails.
void write_tcl_pkgs(std::ostream& fh);

/// The Tcl package directories below `roots` (a directory holding pkgIndex.tcl, one level deep),
/// sorted. Throws nothing.
std::vector<std::string> find_tcl_packages(const std::vector<std::string>& roots);

}  // namespace varnit
