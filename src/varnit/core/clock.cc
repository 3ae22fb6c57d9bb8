#include "varnit/core/clock.h"

#include <locale.h>
#include <time.h>

#include <optional>
#include <span>
#include <vector>

namespace varnit {

namespace {

// The C locale as an object, so strftime_l ignores whatever locale the process has set.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// strftime knows no "%f": put the digits in before it sees the format. "%%" stays as it is so
// that "%%f" remains a literal "%f". Writes into `out`, which holds at least 3 * format.size() + 1
// characters; returns the end of what it wrote (a terminating NUL follows).
char* expand_microseconds(std::string_view format, long microseconds, char* out) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      char next = format[i + 1];
      if (next == 'f') {
        for (int digit = 5; digit >= 0; --digit, microseconds /= 10) {
          out[digit] = static_cast<char>('0' + microseconds % 10);
        }
        out += 6;
      } else {
        *out++ = '%';
        *out++ = next;
      }
      ++i;
    } else {
      *out++ = format[i];
    }
  }
  *out = '\0';
  return out;
}

// The local time of `epoch_seconds`. localtime_r takes the time-zone lock and works out the zone's
// rules on every call, and a process writes many log lines a second (a freshly forked worker pays
// a page fault for each page that costs it): within one minute local time moves with UTC, as zones
// change their offsets on whole minutes, so the minute's broken-down time is kept and the seconds
// are added. A zone set anew (tzset) shows in the globals it sets, and is seen at once.
struct tm local_time(time_t epoch_seconds) {
  struct MinuteCache {
    bool filled = false;
    time_t minute = 0;
    long zone_offset = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};
    struct tm local {};
  };
  thread_local MinuteCache cache;
  time_t minute = epoch_seconds - ((epoch_seconds % 60) + 60) % 60;
  bool same_zone = cache.zone_offset == ::timezone && cache.daylight == ::daylight &&
                   cache.names[0] == ::tzname[0] && cache.names[1] == ::tzname[1];
  if (!cache.filled || cache.minute != minute || !same_zone) {
    localtime_r(&minute, &cache.local);  // sets the zone's globals when it is first read
    cache.filled = true;
    cache.minute = minute;
    cache.zone_offset = ::timezone;
    cache.daylight = ::daylight;
    cache.names[0] = ::tzname[0];
    cache.names[1] = ::tzname[1];
  }
  struct tm local = cache.local;
  int seconds = static_cast<int>(epoch_seconds - minute);
  if (local.tm_sec + seconds > 59) {
    localtime_r(&epoch_seconds, &local);  // an offset with seconds of its own (old local times)
  } else {
    local.tm_sec += seconds;
  }
  return local;
}

// strftime_l into `buffer` after a leading blank, which keeps the result non-empty, so that a zero
// return always means "buffer too small".
std::optional<std::string> try_strftime(std::span<char> buffer, const char* pattern,
                                        const struct tm& local) {
  size_t written = strftime_l(buffer.data(), buffer.size(), pattern, &local, c_locale());
  if (written == 0) return std::nullopt;
  return std::string(buffer.data() + 1, written - 1);
}

}  // namespace

TimePoint get_time() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
}

std::string format_time(TimePoint time, std::string_view format) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  long microseconds = static_cast<long>((time - seconds).count());
  struct tm local = local_time(Clock::to_time_t(seconds));

  // Time stamp formats are short: expanded and formatted on the stack, they allocate nothing but
  // the result.
  constexpr size_t kShortFormat = 80;
  char short_pattern[3 * kShortFormat + 2];
  std::string long_pattern;
  char* pattern = short_pattern;
  if (format.size() > kShortFormat) {
    long_pattern.resize(3 * format.size() + 2);
    pattern = long_pattern.data();
  }
  pattern[0] = ' ';
  expand_microseconds(format, microseconds, pattern + 1);
  char short_buffer[8 * kShortFormat];
  if (std::optional<std::string> text = try_strftime(short_buffer, pattern, local)) return *text;
  std::vector<char> buffer(2 * sizeof short_buffer);
  for (;;) {
    if (std::optional<std::string> text = try_strftime(buffer, pattern, local)) return *text;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace varnit
