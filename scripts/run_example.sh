#!/usr/bin/env bash
# Installs what is needed, builds the tool, installs it into build/release/install and runs that
# installation on the bundled examples: a clean of the example test bed, then a run that brings
# up, cleans and tears down a dynamic topology. Each example writes its files under build/release.
# CMAKE_BUILD_PARALLEL_LEVEL caps the build's jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
. ./scripts/parallel_levels.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWISPEN_TESTS=OFF
cmake --build build/release
cmake --install build/release --prefix build/release/install >/dev/null
echo "=== Example 1 of 2: clean of the example test bed (examples/run.sh)"
./examples/run.sh build/release/install build/release/example-run
echo
echo "=== Example 2 of 2: bring-up, clean and teardown of a dynamic topology (examples/run_bringup.sh)"
exec ./examples/run_bringup.sh build/release/install build/release/example-bringup
