// What the loader tests share: a test bed, cleaner and orchestrator classes registered for them,
// the plug-in path of the built plug-ins, and capture of log records and warnings.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varnit/core/registry.h"
#include "varnit/core/repr.h"
#include "varnit/core/runtime_facts.h"
#include "varnit/log/log_handlers.h"
#include "varnit/log/logging.h"
#include "varnit/log/warnings.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/yaml/testbed.h"
#include "varnit/yaml/yaml.h"
#include "wispen/loader/loadcore.h"
#include "wispen/support/base_cleaner.h"
#include "wispen/support/schema.h"

namespace wispen::loader::testing {

/// Four devices: R1 and R2 (cat9k, iosxe), R3 (n9k, nxos), R4 (no platform, junos); R1 to R3
/// have the aliases r1 to r3.
inline constexpr const char* kTestbedYaml = R"(
testbed:
  name: lab
a:
  b:
    c: 5
devices:
  R1:
    alias: r1
    os: iosxe
    platform: cat9k
    custom: {timeout: 300, peer: '%{devices.R2.custom.name}'}
  R2:
    alias: r2
    os: iosxe
    platform: cat9k
    custom: {timeout: 600, name: second}
  R3:
    alias: r3
    os: nxos
    platform: n9k
  R4:
    os: junos
)";

inline varnit::TestbedRef make_testbed(const char* yaml = kTestbedYaml) {
  return varnit::testbed_loader(varnit::load_yaml_text(yaml, "testbed.yaml"));
}

/// The cleaner classes wispen_test.cleaners.MyCleaner and .OtherCleaner and the orchestrator
/// wispen_test.orchestrators.MyOrchestrator, registered once.
inline void register_test_classes() {
  static bool done = [] {
    varnit::Registry& registry = varnit::Registry::global();
    varnit::ClassRef base = support::base_cleaner_class();
    registry.add_class("wispen_test.cleaners", "MyCleaner", "A test cleaner.", base);
    registry.add_class("wispen_test.cleaners", "OtherCleaner", "Another test cleaner.", base);
    registry.add_value("wispen_test.cleaners", "NOT_A_CLASS", "text");
    registry.add_class("wispen_test.orchestrators", "MyOrchestrator", "A test orchestrator.");
    return true;
  }();
  (void)done;
}

inline varnit::Value test_class(const std::string& dotted) {
  register_test_classes();
  return varnit::import_from_name(dotted);
}

/// Puts the plug-ins built with the project (oskera.clean) on the plug-in path for one scope.
class BuiltPluginPath : public wispen_test::ScopedEnv {
 public:
  BuiltPluginPath() : ScopedEnv(varnit::kPluginPathVariable, WISPEN_BUILD_PLUGIN_DIR) {}
};

/// Captures the records of every logger (the loader's at DEBUG) and the warnings channel; the
/// loggers and warning settings are put back afterwards.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<varnit::CaptureHandler>()) {
    varnit::get_logger("").add_handler(handler_);
    varnit::get_logger(kModuleName).set_level(varnit::kDebug);
    varnit::enable_warnings_to_log();
  }

  /// The messages of the records at `level`, in order.
  std::vector<std::string> at(int level) const {
    std::vector<std::string> out;
    for (const auto& entry : handler_->entries()) {
      if (entry.level == level) out.push_back(entry.message);
    }
    return out;
  }
  /// How many records at `level` say exactly `message`.
  size_t count(int level, const std::string& message) const {
    size_t n = 0;
    for (const std::string& m : at(level)) n += m == message;
    return n;
  }
  void clear() { handler_->clear(); }

 private:
  varnit::test_support::ScopedLoggerState root_{""};
  varnit::test_support::ScopedLoggerState loader_{kModuleName};
  varnit::test_support::ScopedWarningSettings warnings_;
  std::shared_ptr<varnit::CaptureHandler> handler_;
};

/// For one scope no default cleaner can be found: the plug-in path is empty, and the module of
/// DEFAULT_CLEANER_CLS, which an earlier test may have loaded, is out of the registry.
class WithoutDefaultCleaner {
 public:
  WithoutDefaultCleaner() = default;
  WithoutDefaultCleaner(const WithoutDefaultCleaner&) = delete;
  WithoutDefaultCleaner& operator=(const WithoutDefaultCleaner&) = delete;

 private:
  static std::string default_cleaner_module() {
    std::string dotted = DEFAULT_CLEANER_CLS;
    return dotted.substr(0, dotted.rfind('.'));
  }

  wispen_test::ScopedEnv path_{varnit::kPluginPathVariable, ""};
  wispen_test::ScopedUnregisteredModule module_{default_cleaner_module()};
};

/// A scratch directory whose `write` returns the path of the file written.
class ScopedTempDir : public wispen_test::TempDir {
 public:
  std::string write(const std::string& relative, const std::string& content) const {
    TempDir::write(relative, content);
    return (path / relative).string();
  }
};

/// A `Loader` that counts its framework loads (each one ends with the post-processing hook).
template <typename Loader>
class FrameworkLoadCounter : public Loader {
 public:
  using Loader::Loader;
  varnit::Value post_process_content(varnit::Value content) override {
    ++framework_loads;
    return Loader::post_process_content(std::move(content));
  }
  int framework_loads = 0;
};

/// The message of the failure of kind `E` that `body` throws; a test failure when none is thrown.
using wispen_test::failure_message;

}  // namespace wispen::loader::testing
