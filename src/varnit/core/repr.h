// Values as the messages show them: Python-like `repr` and a pretty-printer in the manner of
// `pprint` (nothing as None, booleans as True/False, texts quoted, mappings {'k': v}).
#pragma once

#include <string>

#include "varnit/core/value.h"

namespace varnit {

/// One-line text of a value: None, True, 1, 1.0, 'text', [a, b], {'k': v} (insertion order),
/// <class 'a.B'>, <module 'a'>, <T object at 0x...>; a list or map inside itself as [...] / {...}.
std::string repr(const Value& v);

/// A value laid out as pprint does: keys sorted, nested containers and long texts wrapped onto
/// indented lines when their one-line form passes `width` columns.
std::string pformat(const Value& v, int width = 80);

/// A text quoted as Python's repr quotes it: 'a', "it's", 'a\nb'.
std::string repr_text(std::string_view text);

/// A double as Python's repr writes it: 1.0, 0.1, 1e+20, 1.5e-07, inf, -inf, nan.
std::string float_repr(double d);

}  // namespace varnit
