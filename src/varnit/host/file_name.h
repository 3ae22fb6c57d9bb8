// File names made from names the user chose (a device's, for its log), which may be longer than
// the file system takes for one path component.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace varnit {

/// `stem` followed by `extension` when that fits in `max_bytes` bytes; otherwise the beginning of
/// `stem`, cut at a UTF-8 character boundary, then "~", 16 hexadecimal digits of a hash of the
/// whole `stem`, and `extension`: `max_bytes` bytes or less. The same stem always gives
/// the same name; stems sharing their beginning give different ones. An extension too long to
/// leave room for the hash is kept whole, the stem reduced to nothing.
std::string fit_file_name(std::string_view stem, std::string_view extension,
                          size_t max_bytes = NAME_MAX);

}  // namespace varnit
