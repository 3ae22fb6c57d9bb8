/*
 * Returns texts unquoted and leaves every other kind to repr().
 */
#include "varnit/core/value_text.h"

#include "varnit/core/repr.h"

namespace varnit {

std::string text_form(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

}  // namespace varnit
