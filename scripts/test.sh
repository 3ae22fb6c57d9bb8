#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL cap the jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
. ./scripts/parallel_levels.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWISPEN_SANITIZE=ON -DWISPEN_TESTS=ON
cmake --build build/asan
cd build/asan
status=0
ctest --output-on-failure --timeout 300 || status=$?
# ctest names skipped tests only; say why each was skipped.
../../scripts/skipped_reasons.sh
exit "$status"
