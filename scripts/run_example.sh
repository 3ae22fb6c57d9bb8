#!/usr/bin/env bash
# Installs what is needed, builds the tool and runs it on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWISPEN_TESTS=OFF
cmake --build build/release
exec ./examples/run.sh build/release
