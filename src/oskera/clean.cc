// The companion library's default cleaner, as a plug-in: module "oskera.clean".
//
// `DeviceClean` is what a clean file gets when it names no cleaner: a cleaner whose definition's
// options are kept as its fields. It derives from the cleaner base class, which the host registers
// before it loads cleaner plug-ins.
#include "varnit/registry.h"

namespace {

class DeviceClean : public varnit::Object {
 public:
  explicit DeviceClean(const varnit::Map& options) : options_(options) {}
  std::string type_name() const override { return "DeviceClean"; }
  const varnit::Map& options() const { return options_; }

 private:
  varnit::Map options_;
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<DeviceClean>("oskera.clean", "DeviceClean",
                                  "Cleans a device with the images of its clean settings.",
                                  "varnit.wispen.bases.BaseCleaner");
}
