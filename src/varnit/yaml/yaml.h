// YAML 1.1 in and out for `Value`: the clean files, test beds and the files the run writes.
//
// Plain scalars are resolved as YAML 1.1 resolves them (yes/no/on/off, `~`, octal with a leading
// 0, base 60, ...), `<<` merge keys are applied, and an alias shares the anchored list or map.
// Every mapping entry remembers where its key was read (`Map::Entry::mark`).
//
// An alias stands for a copy of what it names wherever the document is used (merged, copied,
// written), so a few bytes of aliases to aliases can stand for gigabytes. Each alias counts what
// it names in full, in the measure of `value_footprint` at the alias's depth, against the
// amplification budget of the load; the reader refuses the document at the alias that passes the
// bound, before anything is expanded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "varnit/core/amplification.h"
#include "varnit/core/bounds.h"
#include "varnit/core/error.h"
#include "varnit/core/value.h"

namespace varnit {

VARNIT_ERROR_KIND(YamlError, InvalidValueError);  // syntax error / refused document

/// Parses one YAML document (empty document -> nothing). Throws YamlError naming source, line and
/// column for a syntax error, a second document, an unknown tag, a bad merge, an integer out of
/// range, lists and mappings nested past kMaxInputNestingDepth (an alias counts as deep as what it
/// names would stand in its place; the value of a `<<` merge key counts where it is written, as any
/// value, though its entries land one level up), or an alias that takes what aliases add past the
/// bound of `budget` (a budget of this document alone when null), which counts what the document
/// read (no more than `TextReadCredit` credits its text). Signals recorded while it reads are
/// handled as it goes: it throws what their actions throw (KeyboardInterrupt).
Value load_yaml_text(std::string_view text, std::string_view source_name = "<string>",
                     AmplificationBudget* budget = nullptr);

/// Reads a file through input_file_bytes (any kind of file, bounded, read once in a run) and
/// parses it; throws as input_file_bytes, YamlError as load_yaml_text.
Value load_yaml_file(const std::string& path, AmplificationBudget* budget = nullptr);

/// Block-style dump, key order kept; handles (class/module/object) refused with WrongTypeError,
/// InvalidValueError for invalid UTF-8 or nesting past kMaxNestingDepth. Signals recorded while it
/// writes are handled as it goes: it throws what their actions throw (KeyboardInterrupt).
std::string dump_yaml(const Value& v);

/// Like dump_yaml, but class and module handles are written as their dotted names (objects as their
/// type name).
std::string pretty_dump_yaml(const Value& v);

/// Receives a dump's text piece by piece, in order.
using YamlSink = std::function<void(std::string_view text)>;

/// Like pretty_dump_yaml, but hands the text to `sink` as it is made, so that no copy of the whole
/// document is held. Throws what pretty_dump_yaml throws and what `sink` throws.
void pretty_dump_yaml(const Value& v, const YamlSink& sink);

}  // namespace varnit
