// Shared by the recording stand-ins: they append one line per call to the file named by
// $WISPEN_TEST_RECORD_FILE, so a test can read back what a run called, in order.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace wispen_test_plugins {

inline void record(const std::string& line) {
  const char* path = std::getenv("WISPEN_TEST_RECORD_FILE");
  if (!path || !*path) return;
  if (std::FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
}

/// The environment variable `name` as text ("" when unset).
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace wispen_test_plugins
