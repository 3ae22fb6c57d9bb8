// The `wispen` console command (deprecated in favour of `varnit clean`).
#include "cli/program.h"
#include "wispen/wispen_main/wispen_main.h"

int main(int argc, char** argv) {
  return wispen_cli::run_program(argc, argv, [] { return wispen::wispen_main::main(); });
}
