#include "rename_hook.h"

#include <dlfcn.h>
#include <errno.h>

namespace {

int (*rename_hook)(const char* to) = nullptr;
int (*fsync_hook)(int fd) = nullptr;

// The C library's own `name`, which the definitions below stand in front of.
template <typename Function>
Function next_function(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether `hook`, given `subject`, fails the call; its error is then the call's errno.
template <typename Subject>
bool hook_fails(int (*hook)(Subject), Subject subject) {
  if (hook == nullptr) return false;
  int error = hook(subject);
  if (error == 0) return false;
  errno = error;
  return true;
}

// The call fails when the C library's function cannot be found.
int not_found() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

namespace wispen_test {

void set_rename_hook(int (*hook)(const char* to)) noexcept { rename_hook = hook; }

void set_fsync_hook(int (*hook)(int fd)) noexcept { fsync_hook = hook; }

}  // namespace wispen_test

extern "C" int rename(const char* from, const char* to) {
  static auto next = next_function<int (*)(const char*, const char*)>("rename");
  if (hook_fails(rename_hook, to)) return -1;
  return next != nullptr ? next(from, to) : not_found();
}

// The rename of a file that must not replace another (an archive) goes through renameat2.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  static auto next =
      next_function<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (hook_fails(rename_hook, to)) return -1;
  return next != nullptr ? next(from_dir, from, to_dir, to, flags) : not_found();
}

extern "C" int fsync(int fd) {
  static auto next = next_function<int (*)(int)>("fsync");
  if (hook_fails(fsync_hook, fd)) return -1;
  return next != nullptr ? next(fd) : not_found();
}
