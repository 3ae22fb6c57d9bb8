// A signed 32-bit integer shared with the processes forked after it was made: anonymous shared
// memory holding the value and a process-shared lock of its own, which every read and write takes.
// The lock is robust: a process that dies while holding it does not block the others.
#pragma once

#include <cstdint>

namespace varnit {

class SharedInt32 {
 public:
  /// Makes the shared memory holding `value`. Throws OsError when it cannot be mapped or the
  /// lock cannot be made.
  explicit SharedInt32(int32_t value = 0);
  /// Unmaps this process's view; other processes keep theirs.
  ~SharedInt32();
  SharedInt32(const SharedInt32&) = delete;
  SharedInt32& operator=(const SharedInt32&) = delete;

  /// The current value. Throws OsError when the lock fails.
  int32_t get() const;
  /// Stores `value`. Throws OsError when the lock fails.
  void set(int32_t value);

 private:
  struct Shared;
  Shared* shared_;
};

}  // namespace varnit
