// The factory the run creates its bring-up broker with (the broker as the run drives it is
// support/bringup_service.h).
#pragma once

#include <functional>
#include <memory>

#include "wispen/support/bringup_service.h"

namespace wispen::wispen_main {

using support::BringUpArgs;
using support::BringUpService;

using BringUpFactory = std::function<std::unique_ptr<BringUpService>(BringUpArgs)>;

/// The factory the run creates its broker with: by default the bring-up broker (a BringUp, which
/// starts nothing until it is entered), whose library is opened at the first call; tests put their
/// own in. The default throws OsError naming the library when it cannot be opened, and what the
/// broker's construction throws.
BringUpFactory& bringup_factory();

}  // namespace wispen::wispen_main
