// Preloaded into the programs by the tests that run them out of memory, and by no other test.
//
// The sanitizer's operator new ends the process when memory runs out, where the standard's throws
// std::bad_alloc. These forward to malloc, which the sanitizer still checks and which gives null
// under allocator_may_return_null=1, so that the programs run out of memory as a release build
// does and their handling of it can be tested.
//
// With $WISPEN_TEST_HEAP_LIMIT set (bytes), an allocation that would take the heap of the process
// past that bound fails as well: each process of a run is bounded on its own, as under an
// address-space limit, which a sanitizer build cannot run under (its shadow memory alone takes
// more address space than any such limit would leave). A forked process starts with the heap of
// its parent, as it starts with its address space.
//
// With $WISPEN_TEST_FAIL_ALLOCATIONS_FROM set (n), the n-th operator new of the program's own
// process and every one after it fail (its forked processes and the programs the run starts fail
// none: the sweep is of the main process's work). With
// $WISPEN_TEST_ALLOCATION_COUNT naming a file, the program's own process writes there, as it
// exits, how many it made: a test sweeps n across a part of a run measured so.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

size_t limit_from_environment() {
  const char* text = std::getenv("WISPEN_TEST_HEAP_LIMIT");
  return text && *text ? std::strtoull(text, nullptr, 10) : 0;
}

const size_t heap_limit = limit_from_environment();  // 0: none

unsigned long long count_from_environment(const char* name) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : 0;
}

// The run's programs only: a program the run starts (a simulated device, a viewer) fails nothing.
bool is_a_run_program() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  return std::strcmp(name, "varnit") == 0 || std::strcmp(name, "wispen") == 0;
}

const unsigned long long fail_from =
    is_a_run_program() ? count_from_environment("WISPEN_TEST_FAIL_ALLOCATIONS_FROM") : 0;
std::atomic<unsigned long long> allocations{0};
const char* count_file = std::getenv("WISPEN_TEST_ALLOCATION_COUNT");
const pid_t program_pid = ::getpid();

__attribute__((destructor)) void write_allocation_count() {
  if (count_file == nullptr || *count_file == '\0' || ::getpid() != program_pid) return;
  if (std::FILE* out = std::fopen(count_file, "w")) {
    std::fprintf(out, "%llu\n", allocations.load());
    std::fclose(out);
  }
}

size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

bool within_limit(std::size_t size) {
  return heap_limit == 0 || (size <= heap_limit && heap_in_use() <= heap_limit - size);
}

void* allocate(std::size_t size, std::size_t alignment = 0) {
  if (size == 0) size = 1;
  const bool failing = ++allocations >= fail_from && fail_from != 0 && ::getpid() == program_pid;
  while (true) {
    void* memory = nullptr;
    if (failing || !within_limit(size)) {
      memory = nullptr;
    } else if (alignment == 0) {
      memory = std::malloc(size);
    } else if (::posix_memalign(&memory, alignment, size) != 0) {
      memory = nullptr;
    }
    if (memory) return memory;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size, std::size_t alignment = 0) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

std::size_t bytes(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, bytes(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, bytes(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, bytes(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, bytes(alignment));
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
