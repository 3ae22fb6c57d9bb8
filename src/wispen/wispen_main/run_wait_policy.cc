#include "wispen/wispen_main/run_wait_policy.h"

#include <cstdlib>

namespace wispen::wispen_main {

varnit::WaitPolicy run_wait_policy(const std::optional<std::string>& bound_setting) noexcept {
  varnit::WaitPolicy policy{.bound = kHeldInterruptBound, .grace = kGraceAfterSecondInterrupt};
  if (!bound_setting) return policy;
  const char* text = bound_setting->c_str();
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // A setting that is not a number of seconds in range leaves the bound as it is.
  if (end != text && *end == '\0' && seconds >= 0 && seconds <= 86400) {
    policy.bound = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
  }
  return policy;
}

void apply_run_wait_policy() noexcept {
  std::optional<std::string> bound;
  try {
    if (const char* text = std::getenv(kHeldInterruptBoundVariable)) bound = text;
  } catch (...) {
    // No memory for the setting's text: the default bound.
  }
  varnit::set_wait_policy(run_wait_policy(bound));
}

}  // namespace wispen::wispen_main
