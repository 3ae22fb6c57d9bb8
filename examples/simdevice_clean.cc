// Example cleaner plug-in (module "wispen_examples.simdevice") for simulated devices.
//
// A simulated device is a directory on this machine, `<state_root>/<device name>`, holding its
// configuration in config/ and its images in flash/. Cleaning one erases its configuration,
// replaces the images in its flash by the device's clean images and verifies each copy byte for
// byte against its source. A device whose directory is missing is not reachable: its clean fails.
//
// Cleaner options (from the clean file): `state_root` (default "devices"), and `delay`, seconds to
// wait before the clean (default 0), which shows an interrupt during a clean.
//
// `NoopClean` in the same module does nothing; it measures the cost of a run itself.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "varnit/error.h"
#include "varnit/logging.h"
#include "varnit/registry.h"
#include "varnit/signals.h"
#include "varnit/testbed.h"
#include "wispen/bases.h"

namespace {

namespace fs = std::filesystem;
using varnit::Value;

constexpr const char* kModule = "wispen_examples.simdevice";
constexpr const char* kBaseCleaner = "varnit.wispen.bases.BaseCleaner";

varnit::Logger& logger() { return varnit::get_logger(kModule); }

// Every image path the clean data names: a list, or a mapping from role to a path or a list.
std::vector<std::string> image_paths(const Value& clean) {
  std::vector<std::string> paths;
  Value images = clean.is_map() ? clean.get("images") : Value();
  auto add = [&paths](const Value& item) {
    if (item.is_text()) {
      paths.push_back(item.as_text());
    } else if (item.is_list()) {
      for (const auto& path : item.as_list()) {
        if (path.is_text()) paths.push_back(path.as_text());
      }
    }
  };
  if (images.is_map()) {
    for (const auto& role : images.as_map()) add(role.value);
  } else {
    add(images);
  }
  return paths;
}

std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw varnit::OsError(fmt::format("cannot read {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void clear_directory(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

class SimDeviceClean : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;

  void clean(const wispen::CleanArguments& args) override {
    const varnit::Device& device = *args.device;
    double delay = has_field("delay") ? field("delay").as_double() : 0.0;
    if (delay > 0) {
      logger().info(fmt::format("{}: waiting {} s before the clean", device.name(), delay));
      varnit::interruptible_sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(delay)));
    }
    fs::path root = has_field("state_root") ? field("state_root").as_text() : "devices";
    fs::path state = root / device.name();
    if (!fs::is_directory(state)) {
      throw varnit::OsError(fmt::format("simulated device {} is not reachable: {} is no directory",
                                        device.name(), state.string()));
    }
    std::vector<std::string> images = image_paths(device.clean());
    if (images.empty()) {
      throw varnit::InvalidValueError(
          fmt::format("no clean image is given for device {}", device.name()));
    }

    logger().info(fmt::format("{}: erasing the configuration", device.name()));
    clear_directory(state / "config");

    logger().info(fmt::format("{}: loading {} image(s) into flash", device.name(), images.size()));
    clear_directory(state / "flash");
    for (const auto& image : images) {
      fs::path target = state / "flash" / fs::path(image).filename();
      fs::copy_file(image, target, fs::copy_options::overwrite_existing);
      if (file_content(target) != file_content(image)) {
        throw varnit::InvalidValueError(
            fmt::format("{}: image {} failed verification in flash", device.name(), image));
      }
      logger().info(fmt::format("{}: verified {}", device.name(), target.filename().string()));
    }
  }
};

class NoopClean : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  void clean(const wispen::CleanArguments&) override {}
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<SimDeviceClean>(
      kModule, "SimDeviceClean",
      "Cleans a simulated device: erases its configuration, loads and verifies its images.",
      kBaseCleaner);
  registry.add_class<NoopClean>(kModule, "NoopClean", "Does nothing.", kBaseCleaner);
}
