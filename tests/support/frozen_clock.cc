// Preloaded into a program under test: with $WISPEN_TEST_FROZEN_CLOCK holding a number of seconds
// since the epoch, the wall clock (CLOCK_REALTIME, gettimeofday, time) stands still at that second,
// so that two runs take one time stamp as two runs started within one clock tick would. The
// clocks that measure waits (CLOCK_MONOTONIC and the others) are left alone.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

// The frozen second, or -1 when the clock is not frozen.
time_t frozen_second() {
  static const time_t second = [] {
    const char* text = std::getenv("WISPEN_TEST_FROZEN_CLOCK");
    return text ? static_cast<time_t>(std::strtoll(text, nullptr, 10)) : time_t{-1};
  }();
  return second;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  using Real = int (*)(clockid_t, struct timespec*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clock_gettime"));
  int result = real(clock, now);
  bool wall = clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
  if (result == 0 && wall && frozen_second() >= 0) *now = timespec{frozen_second(), 0};
  return result;
}

extern "C" int gettimeofday(struct timeval* now, void* zone) {
  using Real = int (*)(struct timeval*, void*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "gettimeofday"));
  int result = real(now, zone);
  // `now` is never null: the C library declares it so.
  if (result == 0 && frozen_second() >= 0) *now = timeval{frozen_second(), 0};
  return result;
}

extern "C" time_t time(time_t* now) {
  using Real = time_t (*)(time_t*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "time"));
  if (frozen_second() < 0) return real(now);
  if (now) *now = frozen_second();
  return frozen_second();
}
