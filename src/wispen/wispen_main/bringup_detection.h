// Whether a run brings up a dynamic topology: from its clean information once loaded, or from
// the command line and the clean files as written, before anything of the run has started.
#pragma once

#include <optional>
#include <vector>

#include "varnit/core/value.h"

namespace wispen::wispen_main {

/// The settings of the first orchestrator named in the `bringup` section of `cleaninfo`, the
/// mapping itself; null when there is no such entry.
const varnit::Value* first_bringup_entry(const varnit::Value& cleaninfo);

/// The clean files named in `clean_files` (a list of paths, or one path) as the separate entries
/// the loaders take; empty when there are none. Throws nothing but bad_alloc.
std::vector<varnit::Value> clean_file_list(const varnit::Value& clean_files);

/// The clean files named in `clean_files` (a list of paths, or one path) merged in order into
/// one mapping, unprocessed but for the markups when `resolve_markups`; an empty mapping when
/// there are none. Throws what reading them throws.
varnit::Value load_raw_clean_files(const varnit::Value& clean_files, bool resolve_markups);

/// The orchestrator the command line names in the broker's own option form (`-orchestrator`),
/// read the way the broker reads it; nothing when none is named. Throws what the parser's
/// error() throws for a malformed -orchestrator.
varnit::Value orchestrator_named_to_the_broker();

/// Whether the clean files as written name a bring-up: true when the first entry of their
/// merged `bringup` section is not empty, false when it is empty or there is none; nothing when
/// they cannot be read or the section is no mapping, which the run's own load then reports.
std::optional<bool> clean_files_name_a_bringup(const varnit::Value& clean_files);

}  // namespace wispen::wispen_main
