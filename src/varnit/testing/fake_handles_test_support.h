// Class and module handles for tests that only need a handle's names, not a registry.
#pragma once

#include <string>

#include "varnit/core/value.h"

namespace varnit::testing {

/// A class handle named "oskera.clean.DeviceClean".
class FakeClass : public ClassInfo {
 public:
  const std::string& name() const override { return name_; }
  const std::string& module_name() const override { return module_; }

 private:
  std::string name_ = "DeviceClean";
  std::string module_ = "oskera.clean";
};

/// A module handle named "oskera.clean".
class FakeModule : public ModuleInfo {
 public:
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "oskera.clean";
};

}  // namespace varnit::testing
