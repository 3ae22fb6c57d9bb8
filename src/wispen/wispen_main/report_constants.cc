/*
 * Settles the mail domain: a non-empty environment value wins over the compile-time default, and
 * the first DOMAIN() call fixes it.
 */
#include "wispen/wispen_main/report_constants.h"

#include <cstdlib>

#ifndef WISPEN_DOMAIN
#define WISPEN_DOMAIN "example.com"
#endif

namespace wispen {

std::string mail_domain_setting() {
  const char* configured = std::getenv(kMailDomainVariable);
  return configured != nullptr && *configured != '\0' ? configured : WISPEN_DOMAIN;
}

const std::string& DOMAIN() {
  static const std::string domain = mail_domain_setting();
  return domain;
}

}  // namespace wispen
