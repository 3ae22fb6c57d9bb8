// How YAML 1.1 reads a scalar: the resolution of plain scalars and of the standard tags. Shared by
// the reader (to make values) and the writer (to know which texts must be quoted).
#pragma once

#include <cstdint>
#include <string_view>

#include "varnit/core/value.h"

namespace varnit::yaml_detail {

/// What a plain (unquoted, untagged) scalar means.
struct PlainMeaning {
  enum Kind { kText, kNull, kBool, kInt, kFloat, kIntOutOfRange } kind = kText;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0.0;
};

/// Classifies a plain scalar as YAML 1.1 resolves it.
PlainMeaning classify_plain_scalar(std::string_view text);

/// The value of a plain scalar; YamlError (without position) for an integer out of range.
Value resolve_plain_scalar(std::string_view text);

/// The value of a scalar with an explicit tag ("tag:yaml.org,2002:int", "!" ...); YamlError
/// (without position) for an unknown tag or a text the tag does not accept.
Value resolve_tagged_scalar(std::string_view tag, std::string_view text);

/// Whether `text` written plain would read back as this same text (not a number, bool, null, or
/// a merge key).
bool plain_reads_as_text(std::string_view text);

/// A double's text that reads back as the same double (".inf", "-.inf", ".nan" included).
std::string float_to_yaml(double d);

}  // namespace varnit::yaml_detail
