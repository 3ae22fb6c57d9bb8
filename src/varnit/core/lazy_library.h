// Shared libraries opened on first use instead of at start: a process that maps fewer libraries
// starts and forks faster, and most runs never need the network clients or the ZIP writer.
#pragma once

#include <string>

namespace varnit {

/// A shared library named by its soname (found as the dynamic linker finds it) or by its path,
/// opened on first use.
class LazyLibrary {
 public:
  /// The library `soname` ("libcurl.so.4") or path; opens nothing yet.
  explicit LazyLibrary(std::string soname) : soname_(std::move(soname)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  /// The address of the function `name`, opening the library first when it is not open yet.
  /// Throws OsError naming the library and the dynamic linker's reason when the library cannot be
  /// opened or lacks the function.
  void* symbol(const char* name);

  /// symbol(name) as a pointer to a function of type F.
  template <typename F>
  F function(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  std::string soname_;
  void* handle_ = nullptr;
};

}  // namespace varnit
