// Names that no other run has taken: a run's own directory and archive are made new, never reused,
// so that two runs whose clocks give one time stamp do not replace each other's files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnit {

/// Makes the directory `path` (its parent must exist), or, when something is there already, the
/// first of `path`_2, `path`_3, ... that is free; returns the path made. On another failure, or
/// when no free name is found among a thousand, returns "" and sets `error`. Throws nothing but
/// std::bad_alloc.
std::string make_new_directory(const std::string& path, std::error_code& error);

/// Offers `take` the name `stem``extension`, then `stem`_2`extension`, `stem`_3`extension`, ...
/// until it takes one (returns true); a name is passed over when `take` fails with errno EEXIST.
/// Returns the name taken; on another failure, or when no free name is found among a thousand,
/// returns "" and sets `error`. Throws what `take` throws, std::bad_alloc.
std::string take_first_free_name(const std::string& stem, std::string_view extension,
                                 std::error_code& error,
                                 const std::function<bool(const std::string&)>& take);

}  // namespace varnit
