// The run's policy for its waits (see varnit/process/wait.h): how long a wait the user has
// interrupted once still goes on, and the grace every wait gets once the user has interrupted
// twice.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "varnit/process/wait.h"

namespace wispen::wispen_main {

/// How long a held wait (a file being written, settling what an interrupt cut short) goes on
/// after the run's first interrupt.
inline constexpr std::chrono::seconds kHeldInterruptBound{30};
/// After the run's second interrupt: how long any wait still waits, and how long what it waited on
/// has between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kGraceAfterSecondInterrupt{2};
/// The environment variable that sets another bound, in seconds (0 to 86400, fractions allowed).
inline constexpr const char* kHeldInterruptBoundVariable = "VARNIT_HELD_INTERRUPT_BOUND";

/// The run's policy: the bound from `bound_setting` (the environment variable's text, if set and
/// valid; else kHeldInterruptBound) and kGraceAfterSecondInterrupt. Throws nothing.
varnit::WaitPolicy run_wait_policy(const std::optional<std::string>& bound_setting) noexcept;

/// Makes the run's policy, with the bound from the environment, the one every wait follows.
/// Throws nothing.
void apply_run_wait_policy() noexcept;

}  // namespace wispen::wispen_main
