#include "varnit/core/clock.h"

#include <locale.h>
#include <time.h>

#include <vector>

#include "fmt/format.h"

namespace varnit {

namespace {

// The C locale as an object, so strftime_l ignores whatever locale the process has set.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// strftime knows no "%f": put the digits in before it sees the format. "%%" stays as it is so
// that "%%f" remains a literal "%f".
std::string expand_microseconds(std::string_view format, long microseconds) {
  std::string out;
  out.reserve(format.size() + 8);
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      char next = format[i + 1];
      if (next == 'f') {
        out += fmt::format("{:06d}", microseconds);
      } else {
        out += '%';
        out += next;
      }
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

TimePoint get_time() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
}

std::string format_time(TimePoint time, std::string_view format) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  long microseconds = static_cast<long>((time - seconds).count());
  time_t epoch_seconds = Clock::to_time_t(seconds);
  struct tm local {};
  localtime_r(&epoch_seconds, &local);

  // A leading blank keeps the result non-empty, so a zero return always means "buffer too small".
  std::string pattern = " " + expand_microseconds(format, microseconds);
  std::vector<char> buffer(pattern.size() * 4 + 64);
  for (;;) {
    size_t written = strftime_l(buffer.data(), buffer.size(), pattern.c_str(), &local, c_locale());
    if (written > 0) return std::string(buffer.data() + 1, written - 1);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace varnit
