// Running out of memory where a value is copied: the copy throws std::bad_alloc and leaves its
// source whole, and a step that runs out fails naming itself. Allocations fail on demand here,
// which is why this test program replaces operator new and runs apart from the other tests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "varnit/core/out_of_memory.h"
#include "varnit/core/value.h"

namespace {

std::size_t fail_from = SIZE_MAX;  // allocations of at least this many bytes fail

void* allocate(std::size_t size) {
  if (size >= fail_from) throw std::bad_alloc();
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace varnit {
namespace {

// While it lives, every allocation of at least `bytes` fails as if memory had run out.
class LargeAllocationsFail {
 public:
  explicit LargeAllocationsFail(std::size_t bytes) { fail_from = bytes; }
  ~LargeAllocationsFail() { fail_from = SIZE_MAX; }
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
};

TEST(AllocationFailureTest, ACopyThatRunsOutThrowsAndLeavesItsSourceWhole) {
  const std::string text(4096, 'x');
  Value value(text);
  Value list = Value::list({value, 1});
  Value map = Value::map({{"key", value}});
  Value target(7);
  {
    LargeAllocationsFail failing(text.size());
    EXPECT_THROW(Value copy(value), std::bad_alloc);
    EXPECT_THROW(list.deep_copy(), std::bad_alloc);
    EXPECT_THROW(map.deep_copy(), std::bad_alloc);
    EXPECT_THROW(List copy(list.as_list()), std::bad_alloc);
    EXPECT_THROW(target = value, std::bad_alloc);
  }
  EXPECT_EQ(target, Value(7));
  EXPECT_EQ(value.as_text(), text);
  EXPECT_EQ(list.deep_copy(), Value::list({text, 1}));
  EXPECT_EQ(map.deep_copy(), Value::map({{"key", text}}));
}

TEST(AllocationFailureTest, AStepThatRunsOutFailsNamingItselfAndGivesTheReserveBack) {
  const Value value(std::string(4096, 'x'));
  hold_memory_reserve();
  ASSERT_TRUE(memory_reserve_held());
  try {
    LargeAllocationsFail failing(4096);
    while_doing("loading the test bed",
                [&] { while_doing("copying the value", [&] { return Value(value); }); });
    ADD_FAILURE() << "nothing ran out";
  } catch (const OutOfMemoryError& e) {
    EXPECT_EQ(e.message(), "out of memory while copying the value");  // the innermost step
  }
  EXPECT_FALSE(memory_reserve_held());
  hold_memory_reserve();
  EXPECT_TRUE(memory_reserve_held());
  release_memory_reserve();

  // Other failures pass unchanged; what the step returns is returned.
  EXPECT_THROW(while_doing("x", [] { throw InvalidValueError("bad"); }), InvalidValueError);
  EXPECT_EQ(while_doing("x", [&] { return value.size(); }), 4096u);
}

// The mappings of this process that look like the reserve: its size, no access.
int reserve_like_mappings() {
  std::ifstream maps("/proc/self/maps");
  int found = 0;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t start = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 &&
        end - start == kMemoryReserveBytes && std::string(permissions) == "---p") {
      ++found;
    }
  }
  return found;
}

// What a forked child sees: whether it holds the reserve and how many reserve-like mappings it
// has, as its exit status (the held flag in the high bit).
int child_view() {
  pid_t child = ::fork();
  if (child == 0) _exit((memory_reserve_held() ? 64 : 0) + std::min(reserve_like_mappings(), 63));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Under an address-space limit each process counts its own copy of the reserve: a forked worker
// or server that kept it would have that much less room for its own work.
TEST(AllocationFailureTest, EveryForkedChildGivesTheReserveBackAndTheParentKeepsIt) {
  struct Case {
    const char* what;
    bool release_and_hold_again;  // a reserve set aside anew (at another address) is given back too
  } cases[] = {{"the reserve first held", false}, {"a reserve held anew", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hold_memory_reserve();
    if (c.release_and_hold_again) {
      release_memory_reserve();
      hold_memory_reserve();
    }
    ASSERT_TRUE(memory_reserve_held());
    int held_here = reserve_like_mappings();
    ASSERT_GE(held_here, 1);
    EXPECT_EQ(child_view(), held_here - 1);  // not held, its mapping gone
    EXPECT_TRUE(memory_reserve_held());
    EXPECT_EQ(reserve_like_mappings(), held_here);
  }
  release_memory_reserve();
}

}  // namespace
}  // namespace varnit
