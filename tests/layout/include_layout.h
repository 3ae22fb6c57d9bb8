// Checks that the code keeps the layout its folder READMEs describe.
//
// The rules are read from the READMEs under the source root:
// - A README's "May include" sentence (up to its first '.' or ';' outside backticks) names, in
//   backticks, the folders or files its folder's code may include: a name is looked for beside
//   the folder first, then at the source root. "every folder here" names every folder beside it;
//   names after "except" or "but" are taken out again.
// - A README holding an order of areas ("`core` < `log` < ...") makes each of its subfolders an
//   area that may include only itself and the areas before it; inside such a folder the order
//   rules, not the areas' own "May include" sentences.
// - An area whose README says "only tests include it" is test support: no other code includes it.
// A file is ruled by the nearest folder above it that has a rule; it may always include within
// that folder. Tests (`*_test.cc`, `*_test_support.h`) are not ruled: a test includes whatever it
// runs its folder's code with, and the test support. Includes that name no file under the source
// root (the system's, other libraries') are not checked.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wispen::layout {

/// Reads the READMEs and every `#include "..."` of the C/C++ sources under `src_root` and returns
/// one message per include the rules do not allow, sorted by file and line:
///   "<root>/<file>:<line>: <include> - <folder> may not include <folder>"
/// (paths start with the root's own name, e.g. "src/wispen/x/y.cc"), and one per rule it cannot
/// follow: a README name that names nothing, a source that no rule governs. Empty when the layout
/// holds. Throws std::filesystem::filesystem_error when the tree cannot be read.
std::vector<std::string> check_include_layout(const std::filesystem::path& src_root);

}  // namespace wispen::layout
