// A plug-in library for the registry tests: module "wispen_test.sample".
#include <fmt/format.h>

#include "varnit/core/registry.h"
#include "varnit/testing/test_plugins/sample_base.h"

namespace {

class SampleClass : public wispen_test::SampleBase {
 public:
  explicit SampleClass(const varnit::Map& kwargs) {
    const varnit::Value* greeting = kwargs.find("greeting");
    if (!greeting || !greeting->is_text()) {
      throw varnit::InvalidValueError("SampleClass needs a text 'greeting'");
    }
    greeting_ = greeting->as_text();
    count_ = kwargs.get("count", 1).as_int();
  }
  std::string greet() const override {
    std::string out;
    for (int64_t i = 0; i < count_; ++i) out += greeting_;
    return out;
  }
  std::string type_name() const override { return "SampleClass"; }

 private:
  std::string greeting_;
  int64_t count_ = 1;
};

class OtherClass : public varnit::Object {
 public:
  std::string type_name() const override { return "OtherClass"; }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<SampleClass>("wispen_test.sample", "SampleClass", "A sample plug-in class.",
                                  "wispen_test.host.HostBase");
  registry.add_class<OtherClass>("wispen_test.sample", "OtherClass", "", nullptr,
                                 [](const varnit::Map&) { return std::make_shared<OtherClass>(); });
  registry.add_value("wispen_test.sample", "GREETING", "hello");
}
