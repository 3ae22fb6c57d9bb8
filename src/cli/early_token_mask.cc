#include "cli/early_token_mask.h"

#include <cstdlib>
#include <cstring>

#include "wispen/wispen_main/token_mask.h"

namespace wispen_cli {

namespace {

// Held to the end of the process: the argument store is filled from it.
char** saved_arguments = nullptr;

// A copy of argv[0..argc) in memory of its own, or null when memory runs out (nothing is kept).
char** copy_arguments(int argc, char** argv) {
  auto** copy = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (copy == nullptr) return nullptr;
  for (int i = 0; i < argc; ++i) {
    copy[i] = ::strdup(argv[i]);
    if (copy[i] != nullptr) continue;
    for (int j = 0; j < i; ++j) std::free(copy[j]);
    std::free(copy);
    return nullptr;
  }
  return copy;
}

// Runs before every library initialiser, so only what needs no initialised library: the C
// allocator and the allocation-free mask. Without a copy the tokens stay for run_program to
// handle, as the parsers still need them.
void mask_tokens_at_start(int argc, char** argv, char**) {
  if (argc <= 0 || argv == nullptr) return;
  saved_arguments = copy_arguments(argc, argv);
  if (saved_arguments != nullptr) wispen::wispen_main::overwrite_token_values(argc, argv);
}

}  // namespace

const char* const* start_arguments() { return saved_arguments; }

}  // namespace wispen_cli

// Only an executable's .preinit_array is called (a shared library's is not), and with the
// program's argc, argv and environment.
__attribute__((section(".preinit_array"), used)) static void (*const wispen_mask_tokens_at_start)(
    int, char**, char**) = wispen_cli::mask_tokens_at_start;
