#include "varnit/core/out_of_memory.h"

#include <pthread.h>
#include <sys/mman.h>

namespace varnit {

namespace {

void* reserve = nullptr;  // the main thread's alone: the main process starts no threads

// A forked process gives the reserve back at once: under an address-space limit every process
// counts its own copy, and only the one that set it aside reports with it.
void release_in_child() { release_memory_reserve(); }

}  // namespace

void hold_memory_reserve() noexcept {
  if (reserve) return;
  static const bool released_in_every_child =
      pthread_atfork(nullptr, nullptr, release_in_child) == 0;
  (void)released_in_every_child;
  void* room = ::mmap(nullptr, kMemoryReserveBytes, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room != MAP_FAILED) reserve = room;
}

void release_memory_reserve() noexcept {
  if (!reserve) return;
  ::munmap(reserve, kMemoryReserveBytes);
  reserve = nullptr;
}

bool memory_reserve_held() noexcept { return reserve != nullptr; }

void throw_out_of_memory(const std::string& doing) {
  release_memory_reserve();
  OutOfMemoryError error("out of memory while " + doing);
  error.set_context(nullptr);  // std::bad_alloc says no more, and has no trace
  throw error;
}

}  // namespace varnit
