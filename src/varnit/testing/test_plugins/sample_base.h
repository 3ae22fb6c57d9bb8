// The C++ base type shared by the registry tests and the sample plug-in: the host registers it
// as "wispen_test.host.HostBase", and the plug-in's SampleClass derives from it.
#pragma once

#include <string>

#include "varnit/core/value.h"

namespace wispen_test {

class SampleBase : public varnit::Object {
 public:
  /// The greeting the object was made with, repeated `count` times.
  virtual std::string greet() const = 0;
};

}  // namespace wispen_test
