// Example cleaner plug-in (module "wispen_examples.simdevice") for simulated devices.
//
// A simulated device keeps its configuration in config/ and its images in flash/. Cleaning one
// erases its configuration, replaces the images in its flash by the device's clean images and
// verifies each copy against its source. A device is reached in one of two ways:
// - a launched device (the simdevice program) through its command port, when its test-bed entry
//   has a connection with `ip` and `port` (the cleaner option `connection` picks one by name; else
//   the first such connection): the images go over "load image" and are checked by "verify image"
//   with their SHA-256 digests;
// - otherwise directly as a directory on this machine, `<state_root>/<device name>`; a device
//   whose directory is missing is not reachable: its clean fails.
//
// Cleaner options (from the clean file): `state_root` (default "devices"), `connection`, and
// `delay`, seconds to wait before the clean (default 0), which shows an interrupt during a clean.
//
// `SimDeviceReady` in the same module is the readiness check of a launched device, which an
// orchestrator runs before it hands its topology over: it waits until the device's command port
// accepts a connection (option `timeout`, seconds, default 10) and checks that the device answers
// as itself and, with the option `version`, runs that version. It changes nothing on the device.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_client.h"
#include "sha256.h"
#include "varnit/core/error.h"
#include "varnit/core/registry.h"
#include "varnit/log/logging.h"
#include "varnit/process/signals.h"
#include "varnit/yaml/testbed.h"
#include "wispen/cleaner_base/cleaner_base.h"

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

// Where a launched device takes commands.
struct CommandPort {
  std::string host;
  int port;
};

// The port number of `value` (an integer, or digits as text); `key` names it in the error.
int port_number(const Value& value, const std::string& key) {
  int64_t port = -1;
  if (value.is_int()) {
    port = value.as_int();
  } else if (value.is_text() && !value.as_text().empty() &&
             value.as_text().find_first_not_of("0123456789") == std::string::npos &&
             value.as_text().size() <= 5) {
    port = std::stoll(value.as_text());
  }
  if (port < 1 || port > 65535) {
    throw varnit::InvalidValueError(fmt::format("{} is no port number (1 to 65535)", key));
  }
  return static_cast<int>(port);
}

// The command port of `device`: its connection `wanted`, or else its first connection with an
// `ip` and a `port`; none for a device reached as a directory.
std::optional<CommandPort> command_port(const varnit::Device& device,
                                        const std::optional<std::string>& wanted) {
  Value connections = device.has_attr("connections") ? device.attr("connections") : Value();
  std::string where = fmt::format("devices.{}.connections", device.name());
  if (wanted && !(connections.is_map() && connections.contains(*wanted))) {
    throw varnit::InvalidValueError(
        fmt::format("device {} has no connection '{}' ({})", device.name(), *wanted, where));
  }
  if (!connections.is_map()) return std::nullopt;
  for (const auto& connection : connections.as_map()) {
    if (wanted && connection.key != *wanted) continue;
    const Value& entry = connection.value;
    bool addressed = entry.is_map() && entry.contains("ip") && entry.contains("port");
    if (!addressed) {
      if (!wanted) continue;
      throw varnit::InvalidValueError(
          fmt::format("{}.{} needs an ip and a port", where, connection.key));
    }
    std::string key = fmt::format("{}.{}", where, connection.key);
    if (!entry.get("ip").is_text()) throw varnit::InvalidValueError(key + ".ip is no text");
    return CommandPort{entry.get("ip").as_text(), port_number(entry.get("port"), key + ".port")};
  }
  return std::nullopt;
}

// Cleans a launched device through its command port (the connection `wanted`, when named).
void clean_over_port(const std::string& name, const CommandPort& where,
                     const std::optional<std::string>& wanted,
                     const std::vector<std::string>& images) {
  simdevice::DeviceConnection device(where.host, where.port);
  logger().info(fmt::format("{}: cleaning over the command port at {}{}", name, device.address(),
                            wanted ? fmt::format(" (connection {})", *wanted) : ""));
  for (const auto& line : device.command("show version")) {
    logger().info(fmt::format("{}: {}", name, line));
  }
  logger().info(fmt::format("{}: erasing the configuration", name));
  device.command("erase config");
  logger().info(fmt::format("{}: loading {} image(s) into flash", name, images.size()));
  device.command("erase flash");
  for (const auto& image : images) {
    std::string file = fs::path(image).filename().string();
    std::string digest = simdevice::sha256_of_file(image);
    device.load_image(file, image);
    device.command(fmt::format("verify image {} {}", file, digest));
    logger().info(fmt::format("{}: verified {}", name, file));
  }
  device.command("quit");
}

// Cleans a device that is a directory on this machine.
void clean_directory(const std::string& name, const fs::path& state,
                     const std::vector<std::string>& images) {
  if (!fs::is_directory(state)) {
    throw varnit::OsError(fmt::format("simulated device {} is not reachable: {} is no directory",
                                      name, state.string()));
  }
  logger().info(fmt::format("{}: erasing the configuration", name));
  clear_directory(state / "config");

  logger().info(fmt::format("{}: loading {} image(s) into flash", name, images.size()));
  clear_directory(state / "flash");
  for (const auto& image : images) {
    fs::path target = state / "flash" / fs::path(image).filename();
    fs::copy_file(image, target, fs::copy_options::overwrite_existing);
    if (file_content(target) != file_content(image)) {
      throw varnit::InvalidValueError(
          fmt::format("{}: image {} failed verification in flash", name, image));
    }
    logger().info(fmt::format("{}: verified {}", name, target.filename().string()));
  }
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
    std::vector<std::string> images = image_paths(device.clean());
    if (images.empty()) {
      throw varnit::InvalidValueError(
          fmt::format("no clean image is given for device {}", device.name()));
    }
    std::optional<std::string> wanted;
    if (has_field("connection")) wanted = field("connection").as_text();
    if (std::optional<CommandPort> port = command_port(device, wanted)) {
      clean_over_port(device.name(), *port, wanted, images);
      return;
    }
    fs::path root = has_field("state_root") ? field("state_root").as_text() : "devices";
    clean_directory(device.name(), root / device.name(), images);
  }
};

// A connection to the device at `where`, made as soon as it accepts one, within `timeout`.
simdevice::DeviceConnection connect_when_up(const CommandPort& where,
                                            std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    try {
      return simdevice::DeviceConnection(where.host, where.port,
                                         std::max(left, std::chrono::milliseconds(1)));
    } catch (const varnit::ConnectionRefusedError&) {
      // Not listening yet: a device that is still starting.
      if (std::chrono::steady_clock::now() >= until) throw;
    }
    varnit::interruptible_sleep(std::chrono::milliseconds(100));
  }
}

class SimDeviceReady : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;

  void clean(const wispen::CleanArguments& args) override {
    const varnit::Device& device = *args.device;
    std::optional<std::string> wanted;
    if (has_field("connection")) wanted = field("connection").as_text();
    std::optional<CommandPort> where = command_port(device, wanted);
    if (!where) {
      throw varnit::InvalidValueError(
          fmt::format("device {} has no connection with an ip and a port to check", device.name()));
    }
    double timeout = has_field("timeout") ? field("timeout").as_double() : 10.0;
    simdevice::DeviceConnection connection =
        connect_when_up(*where, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::duration<double>(timeout)));
    std::vector<std::string> reply = connection.command("show version");
    // "simdevice <name> version <version>"
    std::string expected = fmt::format("simdevice {} version ", device.name());
    if (reply.size() != 1 || !reply[0].starts_with(expected)) {
      throw varnit::InvalidValueError(fmt::format("device {} at {} does not answer as itself: '{}'",
                                                  device.name(), connection.address(),
                                                  reply.empty() ? "" : reply[0]));
    }
    std::string version = reply[0].substr(expected.size());
    if (has_field("version") && field("version").as_text() != version) {
      throw varnit::InvalidValueError(fmt::format("device {} runs version {}, not version {}",
                                                  device.name(), version,
                                                  field("version").as_text()));
    }
    connection.command("quit");
    logger().info(
        fmt::format("{}: ready at {}, version {}", device.name(), connection.address(), version));
  }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<SimDeviceClean>(
      kModule, "SimDeviceClean",
      "Cleans a simulated device: erases its configuration, loads and verifies its images.",
      kBaseCleaner);
  registry.add_class<SimDeviceReady>(
      kModule, "SimDeviceReady",
      "Waits until a launched simulated device answers on its command port and checks its version.",
      kBaseCleaner);
}
