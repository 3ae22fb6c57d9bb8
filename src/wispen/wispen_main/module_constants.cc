/*
 * Settles the process-wide values the run reads. The two strings stay empty until the once-only
 * load fills them from the program path and the login name, while the mail domain needs no load
 * and is fixed by its first reader.
 */
#include "wispen/wispen_main/module_constants.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "varnit/cli/process_argv.h"
#include "varnit/core/registry.h"
#include "varnit/core/runtime_facts.h"
#include "varnit/log/logging.h"
#include "wispen/bringup_options/bringup_broker_settings.h"
#include "wispen/wispen_main/cli_parsers.h"
#include "wispen/wispen_main/optional_services.h"
#include "wispen/wispen_main/zip_writer.h"

#ifndef WISPEN_DOMAIN
#define WISPEN_DOMAIN "example.com"
#endif

namespace wispen::wispen_main {

std::string DEFAULT_DIR_LOG;
std::string CLI_DESCRIPTION;

std::string mail_domain_setting() {
  const char* configured = std::getenv(kMailDomainVariable);
  // A variable set to the empty string counts as unset.
  return configured != nullptr && *configured != '\0' ? configured : WISPEN_DOMAIN;
}

const std::string& DOMAIN() {
  static const std::string domain = mail_domain_setting();
  return domain;
}

void load_wispen_main_module() {
  static std::once_flag loaded;
  // If a step throws, the flag stays unset and the next call runs all steps again.
  std::call_once(loaded, [] {
    // Installs the console on SIGUSR1 in this process; the broker itself is opened on first use.
    bringup_broker::load_bringup_broker_settings();
    // Registered first, because the binding that follows is given the same registry.
    register_configured_uploader(varnit::Registry::global());
    set_optional_services(bind_optional_services(varnit::Registry::global()));
    varnit::get_logger(kModuleLoggerName);
    open_zip_library_ahead();
    const auto& argv = varnit::process_argv();
    CLI_DESCRIPTION = build_cli_description(argv.empty() ? std::string() : argv.front());
    DEFAULT_DIR_LOG =
        (std::filesystem::path(varnit::installation_prefix()) / "users" / varnit::login_name())
            .string();
  });
}

varnit::Logger& module_logger() { return varnit::get_logger(kModuleLoggerName); }

}  // namespace wispen::wispen_main
