// The cleaner base class `varnit.wispen.bases.BaseCleaner` as a class handle, so that cleaner
// plug-ins (the default cleaner among them) can be registered as its subclasses. It makes no
// objects; when the base-classes module has registered its own `BaseCleaner`, that one is used.
#pragma once

#include "varnit/core/value.h"

namespace wispen::support {

/// The dotted module name of the cleaner base class.
inline constexpr const char* kBasesModule = "varnit.wispen.bases";
/// The cleaner base class's own name.
inline constexpr const char* kBaseCleanerName = "BaseCleaner";

/// The handle of `varnit.wispen.bases.BaseCleaner`, registered on first use if no one has yet.
/// Throws what the registry throws.
varnit::ClassRef base_cleaner_class();

}  // namespace wispen::support
