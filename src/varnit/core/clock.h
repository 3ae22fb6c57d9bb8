// Wall-clock time for time stamps in names and logs: the current time to the microsecond and a
// strftime-style formatter that also knows "%f" (microseconds) and always writes month and day
// names in English, whatever the process locale, so directory names are stable.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace varnit {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

/// The current time, to the microsecond.
TimePoint get_time();

/// Formats `time` in local time by strftime directives in the C locale ("%b" is "Dec"), plus
/// "%f" for the six-digit microseconds; "%%" is a literal "%". Throws nothing.
std::string format_time(TimePoint time, std::string_view format);

}  // namespace varnit
