/* The fork floor: forks N children (N the first argument, default 1) that each _exit(0) at once,
 * then reaps them all. What starting N processes costs at the least; bench_run measures a whole
 * run against it. Plain C, so that it maps no more than the C library.
 *
 * Shared libraries named after N are opened before the first fork (bind now, global), so that the
 * floor can also be taken for a process that maps what the run maps: each fork copies the mappings
 * of every library the parent has. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 1;
  for (int i = 2; i < argc; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL) == NULL) {
      fprintf(stderr, "%s\n", dlerror());
      return 2;
    }
  }
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(0);
  }
  int status = 0;
  int failed = 0;
  while (wait(&status) > 0) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  return failed;
}
