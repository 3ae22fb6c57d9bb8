// Helpers shared by the tests: scratch directories, and scopes that put the environment, the
// working directory and other process-wide variables back as the test found them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "varnit/core/registry.h"

namespace wispen_test {

/// Sets an environment variable (or, given std::nullopt, removes it) for one scope, then restores
/// it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Runs the scope in the time zone `tz`, a POSIX TZ string (no zone database needed), then goes
/// back to the zone before.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~ScopedTimeZone() {
    env_.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

/// Takes module `dotted` out of the global registry for one scope, so that an import inside it
/// registers or loads the module anew, then puts back what was registered before (or nothing).
class ScopedUnregisteredModule {
 public:
  explicit ScopedUnregisteredModule(std::string dotted)
      : dotted_(std::move(dotted)), saved_(varnit::Registry::global().take_module(dotted_)) {}
  ~ScopedUnregisteredModule() {
    varnit::Registry::global().take_module(dotted_);
    if (saved_) varnit::Registry::global().put_back_module(std::move(saved_));
  }
  ScopedUnregisteredModule(const ScopedUnregisteredModule&) = delete;
  ScopedUnregisteredModule& operator=(const ScopedUnregisteredModule&) = delete;

 private:
  std::string dotted_;
  std::shared_ptr<varnit::Module> saved_;
};

/// Keeps a copy of a process-wide variable (the process argument store, a module-level value)
/// and writes it back when the scope ends, whatever the test did to it meanwhile.
template <typename T>
class ScopedRestore {
 public:
  explicit ScopedRestore(T& variable) : variable_(variable), saved_(variable) {}
  ~ScopedRestore() { variable_ = std::move(saved_); }
  ScopedRestore(const ScopedRestore&) = delete;
  ScopedRestore& operator=(const ScopedRestore&) = delete;

 private:
  T& variable_;
  T saved_;
};

/// Changes the working directory for one scope, then changes it back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

/// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnit_test.XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// Writes `content` to `relative` below the directory, making its parent directories.
  void write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories((path / relative).parent_path());
    std::ofstream(path / relative) << content;
  }

  std::filesystem::path path;
};

/// The message of the failure of kind `E` that `body` throws; a test failure when it throws none.
template <typename E, typename F>
std::string failure_message(F&& body) {
  try {
    body();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no failure of the expected kind";
  return "";
}

}  // namespace wispen_test
