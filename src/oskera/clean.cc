// The companion library's default cleaner, as a plug-in: module "oskera.clean".
//
// `DeviceClean` is what a clean file gets when it names no cleaner: a cleaner whose definition's
// options are kept as its fields. It derives from the cleaner base class; the host registers the
// base before it loads cleaner plug-ins.
#include <fmt/format.h>

#include "varnit/core/registry.h"
#include "varnit/core/repr.h"
#include "varnit/log/logging.h"
#include "varnit/yaml/testbed.h"
#include "wispen/cleaner_base/cleaner_base.h"

namespace {

class DeviceClean : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;

  /// The options of the cleaner definition it was made from.
  const varnit::Map& options() const { return fields(); }

  /// Loads the device's images: this stand-in has no device to talk to, so it logs which images
  /// it would load. Throws nothing of its own.
  void clean(const wispen::CleanArguments& args) override {
    varnit::Value images =
        args.device->clean().is_map() ? args.device->clean().get("images") : varnit::Value::list();
    varnit::get_logger("oskera.clean")
        .info(fmt::format("Loading images {} on device '{}'", varnit::repr(images),
                          args.device->name()));
  }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<DeviceClean>("oskera.clean", "DeviceClean",
                                  "Cleans a device with the images of its clean settings.",
                                  "varnit.wispen.bases.BaseCleaner");
}
