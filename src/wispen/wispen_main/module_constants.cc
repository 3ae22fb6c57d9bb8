#include "wispen/wispen_main/module_constants.h"

#include <cstdlib>

#ifndef WISPEN_DOMAIN
#define WISPEN_DOMAIN "example.com"
#endif

namespace wispen::wispen_main {

std::string DEFAULT_DIR_LOG;
std::string CLI_DESCRIPTION;

std::string mail_domain_setting() {
  const char* configured = std::getenv(kMailDomainVariable);
  return configured != nullptr && *configured != '\0' ? configured : WISPEN_DOMAIN;
}

const std::string& DOMAIN() {
  static const std::string domain = mail_domain_setting();
  return domain;
}

}  // namespace wispen::wispen_main
