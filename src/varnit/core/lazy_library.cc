#include "varnit/core/lazy_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include "varnit/core/error.h"

namespace varnit {

void* LazyLibrary::symbol(const char* name) {
  if (handle_ == nullptr) {
    // Opened for good: its functions and the state of its global initialisation must stay valid.
    handle_ = ::dlopen(soname_.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
      const char* reason = ::dlerror();
      throw OsError(
          fmt::format("Cannot load the library '{}': {}", soname_, reason ? reason : "unknown"));
    }
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    const char* reason = ::dlerror();
    throw OsError(fmt::format("The library '{}' has no function '{}': {}", soname_, name,
                              reason ? reason : "unknown"));
  }
  return address;
}

}  // namespace varnit
