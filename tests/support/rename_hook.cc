#include "rename_hook.h"

#include <dlfcn.h>
#include <errno.h>

namespace {

void (*rename_hook)(const char* to) = nullptr;

}  // namespace

namespace wispen_test {

void set_rename_hook(void (*hook)(const char* to)) noexcept { rename_hook = hook; }

}  // namespace wispen_test

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static Rename next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (rename_hook) rename_hook(to);
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(from, to);
}
