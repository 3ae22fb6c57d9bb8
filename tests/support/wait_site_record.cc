// Preloaded into a program under test: with $WISPEN_TEST_WAIT_SITES naming a file, the process
// the program started as appends to it, as it exits, one line for each wait site registered with
// the one wait (varnit/process/wait.h): "reached <name>" or "unreached <name>". A test that runs
// the program through every way its run can end learns so which waits none of them reached.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "varnit/process/wait.h"

namespace {

const char* record_path = nullptr;  // the environment's own text, set before main
pid_t program_pid = 0;

__attribute__((constructor)) void note_program() {
  record_path = std::getenv("WISPEN_TEST_WAIT_SITES");
  program_pid = ::getpid();
}

__attribute__((destructor)) void record_wait_sites() {
  // Forked processes end with _exit(); this is for the program's own process only all the same.
  if (record_path == nullptr || *record_path == '\0' || ::getpid() != program_pid) return;
  std::FILE* out = std::fopen(record_path, "a");
  if (out == nullptr) return;
  varnit::for_each_wait_site([out](const varnit::WaitSite& site) {
    std::fprintf(out, "%s %s\n", site.reached() ? "reached" : "unreached", site.name());
  });
  std::fclose(out);
}

}  // namespace
