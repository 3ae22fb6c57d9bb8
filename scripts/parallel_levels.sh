# Sourced by the build scripts: how many jobs the build and the test run use. A shared machine
# caps them with CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, which cmake --build and ctest
# read when they are given no -j; unset, each defaults to the number of processors.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
