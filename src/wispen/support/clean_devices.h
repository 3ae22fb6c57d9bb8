// The device selection of a run: which devices to clean, in which groups.
#pragma once

#include "varnit/core/value.h"

namespace wispen::utils {

/// Reads a device selection and returns nothing (clean the whole test bed) or a list of groups,
/// each a list of device names, cleaned group after group. `selection` is nothing, a text of
/// blank-separated names ("R1 R2": one group), a bracketed text read as flow data
/// ("[[dev1, dev2], dev3]": a list element is a group, a name a group of its own; a list of
/// names only is one group), or such a list itself. Every name stays text ("on", "010") and
/// nothing is evaluated. Throws InvalidValueError showing the selection when it is malformed.
varnit::Value validate_clean_devices(const varnit::Value& selection);

}  // namespace wispen::utils
