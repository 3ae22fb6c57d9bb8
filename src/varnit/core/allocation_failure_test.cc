// Running out of memory where a value is copied: the copy throws std::bad_alloc and leaves its
// source whole, and a step that runs out fails naming itself. Allocations fail on demand here,
// which is why this test program replaces operator new and runs apart from the other tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "varnit/core/out_of_memory.h"
#include "varnit/core/value.h"
#include "varnit/host/temp_directory.h"
#include "varnit/process/signals.h"
#include "varnit/report/report_model.h"
#include "varnit/report/report_server.h"
#include "varnit/yaml/yaml.h"

namespace {

std::size_t fail_from = SIZE_MAX;         // allocations of at least this many bytes fail
std::size_t allocations_left = SIZE_MAX;  // allocations that succeed before one fails

void* allocate(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = SIZE_MAX;  // what the failed step gives back as it unwinds is there again
    throw std::bad_alloc();
  }
  if (size >= fail_from) throw std::bad_alloc();
  if (allocations_left != SIZE_MAX) --allocations_left;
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

// While it lives, `count` allocations succeed and the one after them fails.
class AllocationFailsAfter {
 public:
  explicit AllocationFailsAfter(std::size_t count) { allocations_left = count; }
  ~AllocationFailsAfter() { allocations_left = SIZE_MAX; }
  AllocationFailsAfter(const AllocationFailsAfter&) = delete;
  AllocationFailsAfter& operator=(const AllocationFailsAfter&) = delete;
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

// The report file is written as it is made: the report is in memory once, as the model, and never
// a second time as a document or its text. Running out while it is written keeps the former file
// whole, and leaves no part of a new one.
TEST(AllocationFailureTest, TheReportIsWrittenWithoutASecondCopyAndRunningOutKeepsTheFormerFile) {
  constexpr size_t kDetailBytes = size_t{64} << 10;
  constexpr int kSections = 8;  // 512 KiB of details
  ReportModel model;
  int64_t suite = model.open(ReportModel::Kind::kTestsuite, 0, Map{{"id", "Suite"}}, 1);
  int64_t plugin = model.open(ReportModel::Kind::kPlugin, suite, Map{{"id", "Wispen"}}, 1);
  int64_t last = 0;
  for (int i = 0; i < kSections; ++i) {
    last = model.open(ReportModel::Kind::kSection, plugin, Map{{"id", "d" + std::to_string(i)}}, 1);
    model.add_detail(last, std::string(kDetailBytes, 'x'));
  }
  TemporaryDirectory dir;
  std::string path;
  {
    // Twice a detail's size: any copy of the whole report, or of its text, would need more.
    LargeAllocationsFail failing(2 * kDetailBytes);
    path = model.generate(dir.name());
  }
  Value sections = load_yaml_file(path)["testsuites"][0]["plugins"][0]["sections"];
  ASSERT_EQ(sections.size(), size_t{kSections});
  EXPECT_EQ(sections[kSections - 1]["details"][0].as_text().size(), kDetailBytes);

  std::ifstream former_file(path);
  const std::string former{std::istreambuf_iterator<char>(former_file), {}};
  model.add_detail(last, "one more");
  for (size_t allowed : {0, 4, 40}) {
    SCOPED_TRACE(allowed);
    try {
      AllocationFailsAfter failing(allowed);
      model.generate(dir.name());
      ADD_FAILURE() << "nothing ran out";
    } catch (const OutOfMemoryError& e) {
      EXPECT_EQ(e.message(), "out of memory while writing the results file");
    }
    std::ifstream kept(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), former);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.name()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// What `scenario` makes of a forked child: its exit code, or 128 + the signal that ended it (an
// abort from a noexcept function that threw is SIGABRT).
int in_child(int (*scenario)()) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) _exit(scenario());
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The run's end with no memory left: a held wait interrupted once and then again decides (and
// says, when it can) without aborting the process, the logger it says it through never made.
TEST(AllocationFailureTest, AHeldWaitDecidesOnTheUsersInterruptsWithNoMemoryLeft) {
  EXPECT_EQ(in_child([] {
              install_signal_recorder(SIGINT);
              SignalActionsHeld held("the report file to be written");
              bool first_held = false;
              bool second_due = false;
              {
                LargeAllocationsFail failing(1);
                ::raise(SIGINT);
                first_held = !signal_actions_due();
                ::raise(SIGINT);
                second_due = signal_actions_due();
              }
              try {
                check_signals();
              } catch (const KeyboardInterrupt&) {
                return first_held && second_due ? 0 : 1;
              }
              return 2;
            }),
            0);
}

// A report server stopped with no memory left is still stopped, reaped and its socket removed.
TEST(AllocationFailureTest, AStuckReportServerIsStoppedWithNoMemoryLeft) {
  EXPECT_EQ(in_child([] {
              TemporaryDirectory directory("report_exhaustion");
              ReportServer server(directory.name());
              server.start_server();
              const pid_t pid = server.pid();
              ::kill(pid, SIGSTOP);
              const std::string socket = server.socketpath();
              {
                LargeAllocationsFail failing(1);
                server.abandon_server();
              }
              if (::kill(pid, 0) == 0) return 1;  // not reaped
              if (std::filesystem::exists(socket)) return 2;
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace varnit
