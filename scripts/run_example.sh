#!/usr/bin/env bash
# Installs what is needed, builds the tool and runs it on the bundled examples: a clean of the
# example test bed, then a run that brings up, cleans and tears down a dynamic topology.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWISPEN_TESTS=OFF
cmake --build build/release
./examples/run.sh build/release
echo
exec ./examples/run_bringup.sh build/release
