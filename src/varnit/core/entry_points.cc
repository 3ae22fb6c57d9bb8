/*
 * Finds entry points by parsing the .ini manifests of each plug-in directory, and resolves one
 * only on request. entry_points passes the plug-in directories to entry_points_in, which runs
 * read_manifest over the sorted files of each directory and lets it append matches to one shared
 * vector. Nothing is imported while listing, so an entry may name a module that does not exist;
 * that shows up when EntryPoint::load asks the registry for it.
 */
#include "varnit/core/entry_points.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "varnit/core/runtime_facts.h"

namespace varnit {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r";
  // The views returned here point into the caller's buffer, so read_manifest copies them into
  // strings before getline overwrites the line.
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The manifests of `dir`, sorted by file name; none when it has no entry_points directory.
std::vector<fs::path> manifests_of(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir) / "entry_points", ec);
  if (ec) return files;
  for (const auto& item : it) {
    // is_regular_file follows symbolic links, so a link to a manifest counts as one.
    if (item.path().extension() == ".ini" && item.is_regular_file(ec)) files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void read_manifest(const fs::path& file, const std::string& group, std::vector<EntryPoint>& out) {
  std::ifstream in(file);
  if (!in) {
    throw OsError(fmt::format("cannot read entry-point manifest {}: {}", file.string(),
                              std::strerror(errno)));
  }
  auto malformed = [&file](int line, std::string_view why) {
    return InvalidValueError(fmt::format("{}:{}: {}", file.string(), line, why));
  };
  std::string current_group;
  bool in_section = false;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::string_view content = trim(text);
    if (content.empty() || content.front() == '#' || content.front() == ';') continue;
    if (content.front() == '[') {
      // A lone "[" fails this test because its last character is not ']', so the size is at least
      // 2 below and size() - 2 cannot wrap around.
      if (content.back() != ']') throw malformed(line, "a group header is '[group]'");
      current_group = std::string(trim(content.substr(1, content.size() - 2)));
      if (current_group.empty()) throw malformed(line, "empty group name");
      in_section = true;
      continue;
    }
    if (!in_section) throw malformed(line, "an entry before the first '[group]' header");
    size_t equals = content.find('=');
    // Only the first '=' separates name from target; a later one stays in the target and is judged
    // by the name checks.
    if (equals == std::string_view::npos)
      throw malformed(line, "expected 'name = module:attribute'");
    EntryPoint entry;
    entry.group = current_group;
    entry.name = std::string(trim(content.substr(0, equals)));
    std::string_view target = trim(content.substr(equals + 1));
    size_t colon = target.find(':');
    // Without a colon, substr(0, npos) takes the whole target as the module and the attribute
    // stays empty, which load reads as the module itself.
    entry.module = std::string(trim(target.substr(0, colon)));
    if (colon != std::string_view::npos)
      entry.attribute = std::string(trim(target.substr(colon + 1)));
    entry.manifest = file.string();
    if (entry.name.empty()) throw malformed(line, "an entry without a name");
    if (!is_dotted_name(entry.module)) {
      throw malformed(line, fmt::format("'{}' is not a dotted module name", entry.module));
    }
    // An attribute is a single name: "C.D" is a dotted name but is refused for its dot.
    bool identifier =
        is_dotted_name(entry.attribute) && entry.attribute.find('.') == std::string::npos;
    // Testing for the colon rather than for a non-empty attribute makes "a.b:" an error instead of
    // a reference to module a.b.
    if (colon != std::string_view::npos && !identifier) {
      throw malformed(line, fmt::format("'{}' is not an attribute name", entry.attribute));
    }
    // Filtering comes last, so a malformed entry in another group still fails the whole lookup.
    if (entry.group == group) out.push_back(std::move(entry));
  }
}

}  // namespace

Value EntryPoint::load(Registry& registry) const {
  ModulePtr owner = registry.import_module(module);
  if (attribute.empty()) return Value(ModuleRef(owner));
  return owner->attribute(attribute);
}

std::vector<EntryPoint> entry_points_in(const std::vector<std::string>& dirs,
                                        const std::string& group) {
  std::vector<EntryPoint> entries;
  for (const auto& dir : dirs) {
    for (const auto& file : manifests_of(dir)) read_manifest(file, group, entries);
  }
  return entries;
}

std::vector<EntryPoint> entry_points(const std::string& group) {
  return entry_points_in(plugin_directories(), group);
}

}  // namespace varnit
