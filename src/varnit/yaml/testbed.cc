/*
 * Builds a test bed from nothing, a mapping or a YAML file, and makes its devices findable by name
 * or alias. `testbed_loader` picks the source, and the `Testbed` constructor then settles the
 * content's size, takes its own copy, reads the `testbed` section and turns each entry under
 * `devices` into a `Device`. `TestbedDevices` comes last, since it sorts the finished devices and
 * indexes them by position. Each step throws on content of the wrong kind, with the source and key
 * path in the message.
 */
#include "varnit/yaml/testbed.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "varnit/core/amplification.h"
#include "varnit/core/byte_size.h"
#include "varnit/core/dicts.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

// How messages name where a configuration came from.
std::string describe(std::string_view source) {
  // An empty source means the configuration was handed over as a value, so there is no file to
  // name.
  if (source.empty()) return "test-bed configuration";
  return fmt::format("test-bed file '{}'", source);
}

// The text under `key`, nothing when absent or nothing; InvalidValueError for another kind.
std::optional<std::string> optional_text(const Map& entry, std::string_view key,
                                         std::string_view where, std::string_view key_prefix) {
  const Value* value = entry.find(key);
  // A key written with no value counts the same as a missing key, so callers apply one default for
  // both.
  if (!value || value->is_none()) return std::nullopt;
  if (!value->is_text()) {
    // The prefix completes the key path, as in "test-bed file 'tb.yaml': 'devices.R1.os' must be
    // text, not int".
    throw InvalidValueError(
        fmt::format("{}: '{}{}' must be text, not {}", where, key_prefix, key, value->type_name()));
  }
  return value->as_text();
}

// The result refers into `value`, so it is usable only as long as that mapping lives.
const Map& require_map(const Value& value, std::string_view where, std::string_view key) {
  if (!value.is_map()) {
    throw InvalidValueError(
        fmt::format("{}: '{}' must be a mapping, not {}", where, key, value.type_name()));
  }
  return value.as_map();
}

}  // namespace

Device::Device(std::string name, const Map& attributes, bool copy_values, std::string_view where,
               std::string_view key_prefix)
    : name_(std::move(name)) {
  // Without an alias the device's name serves, so `alias_` is always set. `name_` is used because
  // the parameter has already been moved from.
  alias_ = optional_text(attributes, "alias", where, key_prefix).value_or(name_);
  os_ = optional_text(attributes, "os", where, key_prefix);
  platform_ = optional_text(attributes, "platform", where, key_prefix);
  type_ = optional_text(attributes, "type", where, key_prefix);
  // `name` and `alias` lead, as every device has them; the entry's own keys follow in its order.
  attributes_.reserve(attributes.size() + 2);
  attributes_.set("name", name_);
  attributes_.set("alias", alias_);
  for (const Map::Entry& entry : attributes) {
    // Both were settled above. An entry's own `name` key must not replace the key it is filed
    // under, and an alias left blank must not replace the default.
    if (entry.key == "name" || entry.key == "alias") continue;
    // With `copy_values` the device gets values independent of the configuration it was read from;
    // otherwise they are stored as the caller gave them.
    attributes_.set(entry.key, copy_values ? entry.value.deep_copy() : entry.value, entry.mark);
  }
}

std::shared_ptr<Device> Device::from_entry(std::string name, const Map& entry,
                                           std::string_view source) {
  // Built before `name` is moved into the constructor call.
  std::string prefix = fmt::format("devices.{}.", name);
  return std::shared_ptr<Device>(
      new Device(std::move(name), entry, true, describe(source), prefix));
}

std::shared_ptr<Device> Device::create(std::string name, Value clean, const Map& keywords) {
  for (const char* given : {"name", "clean"}) {
    // Without this check a `name` among the keywords would be dropped silently by the constructor,
    // and `clean` would be set twice below.
    if (keywords.contains(given)) {
      throw WrongTypeError(
          fmt::format("Device() got multiple values for keyword argument '{}'", given));
    }
  }
  Map attributes;
  attributes.set("clean", std::move(clean));
  for (const Map::Entry& entry : keywords) attributes.set(entry.key, entry.value, entry.mark);
  std::string where = fmt::format("device '{}'", name);
  return std::shared_ptr<Device>(new Device(std::move(name), attributes, false, where, ""));
}

Value Device::attr(std::string_view name) const {
  // `name` and `alias` are found here too, as the constructor stores them as attributes. An
  // attribute that holds nothing is returned, not reported as missing.
  const Value* found = attributes_.find(name);
  if (!found) {
    throw MissingAttributeError(fmt::format("device '{}' has no attribute '{}'", name_, name));
  }
  return *found;
}

TestbedDevices::TestbedDevices(std::vector<DeviceRef> devices, std::string_view source)
    : devices_(std::move(devices)) {
  // Must come before the indexing, because both maps store positions in the sorted vector. It also
  // makes the order of devices independent of the order in the file.
  std::sort(devices_.begin(), devices_.end(),
            [](const DeviceRef& a, const DeviceRef& b) { return a->name() < b->name(); });
  by_name_.reserve(devices_.size());
  by_alias_.reserve(devices_.size());
  for (size_t position = 0; position < devices_.size(); ++position) {
    const Device& device = *devices_[position];
    by_name_.emplace(device.name(), position);
    // Default aliases take part: R1 without an alias collides with an R2 whose alias is 'R1'.
    auto [it, fresh] = by_alias_.emplace(device.alias(), position);
    if (!fresh) {
      throw InvalidValueError(fmt::format(
          "{}: devices '{}' and '{}' have the same alias '{}' (a device without an alias has its "
          "name as alias)",
          describe(source), devices_[it->second]->name(), device.name(), device.alias()));
    }
  }
}

DeviceRef TestbedDevices::find(std::string_view name_or_alias) const {
  // Names win over aliases. If R1 has alias 'a' and R2 has alias 'R1', the constructor accepts
  // both, and 'R1' finds the device named R1.
  if (auto it = by_name_.find(name_or_alias); it != by_name_.end()) return devices_[it->second];
  if (auto it = by_alias_.find(name_or_alias); it != by_alias_.end()) return devices_[it->second];
  return nullptr;
}

DeviceRef TestbedDevices::at(std::string_view name_or_alias) const {
  DeviceRef device = find(name_or_alias);
  if (!device) {
    throw MissingKeyError(
        fmt::format("no device named or aliased '{}' in the test bed", name_or_alias));
  }
  return device;
}

Testbed::Testbed() : raw_config_(Map{}) {}

Testbed::Testbed(Value config, std::string source, std::optional<size_t> file_credit)
    : source_(std::move(source)) {
  std::string where = describe(source_);
  if (!config.is_map()) {
    throw InvalidValueError(
        fmt::format("{}: the content must be a mapping, not {}", where, config.type_name()));
  }
  // before the copy expands what aliases share
  held_bytes_ = file_credit ? *file_credit : read_credit(config, AmplificationLimits{});
  // Everything below reads this copy and not `config`; `top` and `section` refer into it.
  raw_config_ = take_unshared(config);
  const Map& top = raw_config_.as_map();

  // An empty mapping in place of an absent or blank section, so the lookups below need no special
  // case.
  Map no_section;
  const Map* section = &no_section;
  if (const Value* found = top.find("testbed"); found && !found->is_none()) {
    section = &require_map(*found, where, "testbed");
  }
  std::optional<std::string> name = optional_text(*section, "name", where, "testbed.");
  // The file name without directory and extension is the fallback: "lab/tb.yaml" gives "tb".
  // Without a file the name stays empty.
  if (!name && !source_.empty()) name = std::filesystem::path(source_).stem().string();
  name_ = name.value_or("");
  alias_ = optional_text(*section, "alias", where, "testbed.").value_or(name_);
  // Kept whatever its kind, even when it is nothing; `servers()` throws only if the key was
  // absent.
  if (const Value* servers = section->find("servers")) servers_ = *servers;

  std::vector<DeviceRef> devices;
  if (const Value* found = top.find("devices"); found && !found->is_none()) {
    for (const Map::Entry& entry : require_map(*found, where, "devices")) {
      // A device key with no content is refused here, unlike a blank `devices` section, which
      // means no devices.
      const Map& device = require_map(entry.value, where, "devices." + entry.key);
      devices.push_back(Device::from_entry(entry.key, device, source_));
    }
  }
  devices_ = TestbedDevices(std::move(devices), source_);
}

const Value& Testbed::servers() const {
  if (!servers_) {
    throw MissingAttributeError(fmt::format("test bed '{}' has no attribute 'servers'", name_));
  }
  return *servers_;
}

TestbedRef testbed_loader(const Value& source) {
  if (source.is_none()) return std::make_shared<Testbed>();
  // A text is taken as a file path, not as YAML content.
  if (source.is_text()) {
    const std::string& path = source.as_text();
    AmplificationBudget read;
    Value config = load_yaml_file(path, &read);
    // Passes on the amount counted during loading, so the constructor does not measure the content
    // again.
    return std::make_shared<Testbed>(std::move(config), path, read.read());
  }
  return std::make_shared<Testbed>(source, "");
}

Map get_testbed_device_alias_to_name(const Testbed* testbed) {
  Map alias_to_name;
  if (!testbed) return alias_to_name;
  for (const DeviceRef& device : testbed->devices()) {
    // Aliases are unique within a test bed, so no entry replaces another. A device without its own
    // alias maps its name to itself.
    alias_to_name.set(device->alias(), device->name());
  }
  return alias_to_name;
}

}  // namespace varnit
