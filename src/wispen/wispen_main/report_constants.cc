#include "wispen/wispen_main/report_constants.h"

#include <cstdlib>

#ifndef WISPEN_DOMAIN
#define WISPEN_DOMAIN "example.com"
#endif

namespace wispen {

const std::string& DOMAIN() {
  static const std::string domain = [] {
    const char* configured = std::getenv(kMailDomainVariable);
    return std::string(configured != nullptr && *configured != '\0' ? configured : WISPEN_DOMAIN);
  }();
  return domain;
}

}  // namespace wispen
