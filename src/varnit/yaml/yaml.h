// YAML 1.1 in and out for `Value`: the clean files, test beds and the files the run writes.
//
// Plain scalars are resolved as YAML 1.1 resolves them (yes/no/on/off, `~`, octal with a leading
// 0, base 60, ...), `<<` merge keys are applied, and an alias shares the anchored list or map.
// Every mapping entry remembers where its key was read (`Map::Entry::mark`).
#pragma once

#include <string>
#include <string_view>

#include "varnit/core/error.h"
#include "varnit/core/nesting.h"
#include "varnit/core/value.h"

namespace varnit {

VARNIT_ERROR_KIND(YamlError, InvalidValueError);  // syntax error / refused document

/// Most nodes a document may expand to, aliases counted at their full size each time they are used.
inline constexpr size_t kYamlMaxNodes = 5'000'000;

/// Parses one YAML document (empty document -> nothing). Throws YamlError naming source, line and
/// column for a syntax error, a second document, an unknown tag, a bad merge, an integer out of
/// range, nesting past kMaxNestingDepth or an expansion past kYamlMaxNodes. Signals recorded while
/// it reads are handled as it goes: it throws what their actions throw (KeyboardInterrupt).
Value load_yaml_text(std::string_view text, std::string_view source_name = "<string>");

/// Reads and parses a file; OsError naming the path when unreadable, YamlError as load_yaml_text.
Value load_yaml_file(const std::string& path);

/// Block-style dump, key order kept; handles (class/module/object) refused with WrongTypeError,
/// InvalidValueError for invalid UTF-8 or nesting past kMaxNestingDepth.
std::string dump_yaml(const Value& v);

/// Like dump_yaml, but class and module handles are written as their dotted names (objects as their
/// type name).
std::string pretty_dump_yaml(const Value& v);

}  // namespace varnit
