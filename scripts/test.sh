#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWISPEN_SANITIZE=ON -DWISPEN_TESTS=ON
cmake --build build/asan
cd build/asan
ctest --output-on-failure -j "$(nproc)" --timeout 300
