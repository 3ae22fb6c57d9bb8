// Cleaner plug-in "installed_plugin.marker": cleaning a device writes the file
// <marker_dir>/<device name>, with the option marker_dir of its clean file.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "varnit/core/error.h"
#include "varnit/core/registry.h"
#include "varnit/yaml/testbed.h"
#include "wispen/cleaner_base/cleaner_base.h"

// Every unit that includes the event loop's headers must allocate as libwispen.so does; the
// package's imported target carries the setting.
#ifndef ASIO_HAS_STD_ALIGNED_ALLOC
#error "wispen::plugin did not carry the compile definitions of libwispen.so"
#endif

namespace {

class MarkerClean : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;

  void clean(const wispen::CleanArguments& args) override {
    std::filesystem::path marker =
        std::filesystem::path(field("marker_dir").as_text()) / args.device->name();
    std::ofstream out(marker);
    out << "cleaned\n";
    if (!out.flush()) throw varnit::OsError(fmt::format("cannot write {}", marker.string()));
  }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<MarkerClean>("installed_plugin.marker", "MarkerClean",
                                  "Marks each device it cleans.",
                                  "varnit.wispen.bases.BaseCleaner");
}
