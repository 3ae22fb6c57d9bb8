#include "rename_hook.h"

#include <dlfcn.h>
#include <errno.h>

namespace {

int (*rename_hook)(const char* to) = nullptr;

}  // namespace

namespace wispen_test {

void set_rename_hook(int (*hook)(const char* to)) noexcept { rename_hook = hook; }

}  // namespace wispen_test

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static Rename next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (rename_hook) {
    if (int error = rename_hook(to); error != 0) {
      errno = error;
      return -1;
    }
  }
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(from, to);
}
