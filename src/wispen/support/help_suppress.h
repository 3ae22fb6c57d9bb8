// Whether a bring-up option shows in the help.
#pragma once

#include <string>

namespace wispen::utils {

/// The help to give a bring-up option: `text` for a bring-up program, the suppress marker
/// (hiding the option) when the program is wispen itself, whose own options cover the run.
std::string help_suppress_wispen(const std::string& text);

}  // namespace wispen::utils
