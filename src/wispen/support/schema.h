// The package's `schema` module: the schema of clean files.
#pragma once

#include "varnit/schema.h"

namespace wispen::support {

/// The clean-file schema. Besides clean files as written it accepts what a first load pass made
/// of them (classes under `class`, module names again under `module`, expanded image lists).
/// Validation turns each `module` text into the module and a `class` text into the class, through
/// the registry; a name that does not import is a violation naming the key and the failure.
const varnit::Schema& production_clean_schema();

}  // namespace wispen::support
