// YAML 1.1 in and out for `Value`: the clean files, test beds and the files the run writes.
//
// Plain scalars are resolved as YAML 1.1 resolves them (yes/no/on/off, `~`, octal with a leading
// 0, base 60, ...), `<<` merge keys are applied, and an alias shares the anchored list or map.
// Every mapping entry remembers where its key was read (`Map::Entry::mark`).
//
// An alias stands for a copy of what it names wherever the document is used (merged, copied,
// written), so a few bytes of aliases to aliases can stand for gigabytes. Each alias is counted at
// the full size of what it names, in nodes and in bytes of text, and the reader refuses the
// document at the alias that passes a bound, before anything is expanded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varnit/core/bounds.h"
#include "varnit/core/error.h"
#include "varnit/core/value.h"

namespace varnit {

VARNIT_ERROR_KIND(YamlError, InvalidValueError);  // syntax error / refused document

/// Most nodes a document may expand to, aliases counted at their full size each time they are used.
inline constexpr size_t kYamlMaxNodes = 5'000'000;

/// Most text the aliases may add to a document (keys and scalars of what each alias names, counted
/// each time it is used): the bound markup resolution has on what it adds to one.
inline constexpr size_t kYamlMaxAliasBytes = kMaxMarkupGrowthBytes;

/// What the aliases of the documents read with it added so far. Documents read with one budget are
/// bounded together, as one document is: the clean files of one load share one.
struct YamlAliasBudget {
  /// How messages name the documents that share the budget ("the clean files"); empty for one
  /// document alone.
  std::string documents;
  uint64_t bytes = 0;  ///< text the aliases added
  uint64_t nodes = 0;  ///< nodes the aliases added
};

/// Parses one YAML document (empty document -> nothing). Throws YamlError naming source, line and
/// column for a syntax error, a second document, an unknown tag, a bad merge, an integer out of
/// range, lists and mappings nested past kMaxInputNestingDepth (an alias counts as deep as what it
/// names would stand in its place; the value of a `<<` merge key counts where it is written, as any
/// value, though its entries land one level up), an expansion past kYamlMaxNodes, or an alias that
/// makes the aliases add more than kYamlMaxAliasBytes (or kYamlMaxNodes nodes) to the documents of
/// `budget` (to this one alone when null). Signals recorded while it reads are handled as it goes:
/// it throws what their actions throw (KeyboardInterrupt).
Value load_yaml_text(std::string_view text, std::string_view source_name = "<string>",
                     YamlAliasBudget* budget = nullptr);

/// Reads and parses a file; OsError naming the path when unreadable, YamlError as load_yaml_text.
Value load_yaml_file(const std::string& path, YamlAliasBudget* budget = nullptr);

/// Block-style dump, key order kept; handles (class/module/object) refused with WrongTypeError,
/// InvalidValueError for invalid UTF-8 or nesting past kMaxNestingDepth. Signals recorded while it
/// writes are handled as it goes: it throws what their actions throw (KeyboardInterrupt).
std::string dump_yaml(const Value& v);

/// Like dump_yaml, but class and module handles are written as their dotted names (objects as their
/// type name).
std::string pretty_dump_yaml(const Value& v);

}  // namespace varnit
