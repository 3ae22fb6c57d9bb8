#include "wispen/wispen_main/bringup_factory.h"

#include <dlfcn.h>

#include <filesystem>

#include "varnit/core/lazy_library.h"

namespace wispen::wispen_main {

namespace {

// The broker's library lies beside this one (the build's and the installation's lib directory).
std::string broker_service_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&bringup_factory), &info) == 0 || !info.dli_fname) {
    return WISPEN_BROKER_SERVICE_LIBRARY;  // left to the dynamic linker's search
  }
  return (std::filesystem::path(info.dli_fname).parent_path() / WISPEN_BROKER_SERVICE_LIBRARY)
      .string();
}

std::unique_ptr<BringUpService> make_broker(BringUpArgs args) {
  using MakeService = std::unique_ptr<BringUpService> (*)(BringUpArgs);
  static varnit::LazyLibrary library(broker_service_library());
  static MakeService make = library.function<MakeService>("wispen_make_bringup_broker_service");
  return make(std::move(args));
}

}  // namespace

BringUpFactory& bringup_factory() {
  static BringUpFactory factory = make_broker;
  return factory;
}

}  // namespace wispen::wispen_main
