// The test bed: the devices a run cleans, loaded from a test-bed file or mapping.
//
// A test-bed configuration is a mapping with an optional `testbed` section (`name`, `alias`,
// `servers`, ...) and a `devices` mapping from device name to device entry (`alias`, `os`,
// `platform`, `type`, `clean`, and whatever else the file gives). Devices are found by name or by
// alias; a name wins over another device's alias. Each device's alias (its name when it has none
// of its own) must be unique in the test bed, so that an alias always means one device.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varnit/core/value.h"

namespace varnit {

/// One device of a test bed. Its attributes are the keys of its test-bed entry.
class Device : public Object {
 public:
  /// The device `name` from a deep copy of its test-bed entry. InvalidValueError naming `source`
  /// and the key ("devices.<name>.os") when `alias`, `os`, `platform` or `type` is not text.
  static std::shared_ptr<Device> from_entry(std::string name, const Map& entry,
                                            std::string_view source);

  /// A device from named arguments, as a caller builds one: `name`, `clean`, then `keywords` as
  /// further attributes (values shared, not copied). WrongTypeError when `keywords` gives `name`
  /// or `clean` again; InvalidValueError as from_entry().
  static std::shared_ptr<Device> create(std::string name, Value clean, const Map& keywords);

  std::string type_name() const override { return "Device"; }
  /// The text form of a device: its name.
  std::string str() const { return name_; }

  const std::string& name() const { return name_; }
  /// The alias, which is the name unless the entry gives one.
  const std::string& alias() const { return alias_; }
  const std::optional<std::string>& os() const { return os_; }
  const std::optional<std::string>& platform() const { return platform_; }
  const std::optional<std::string>& type() const { return type_; }

  /// The device's clean data; nothing when it has none. Lists and maps are shared, so an update in
  /// place reaches the device.
  Value clean() const { return attributes_.get("clean"); }
  void set_clean(Value clean) { attributes_.set("clean", std::move(clean)); }

  bool has_attr(std::string_view name) const { return attributes_.contains(name); }
  /// The attribute `name` ("alias", "os", "custom", ...); MissingAttributeError when absent.
  Value attr(std::string_view name) const;
  /// Every attribute, in the entry's order after `name` and `alias`.
  const Map& attributes() const { return attributes_; }

 private:
  // The attributes are the entries of `attributes`, their values deep-copied when `copy_values`;
  // `where` and `key_prefix` name them in messages.
  Device(std::string name, const Map& attributes, bool copy_values, std::string_view where,
         std::string_view key_prefix);

  std::string name_;
  std::string alias_;
  std::optional<std::string> os_, platform_, type_;
  Map attributes_;
};

using DeviceRef = std::shared_ptr<Device>;

/// The devices of a test bed, ordered by name, found by name or alias.
class TestbedDevices {
 public:
  using const_iterator = std::vector<DeviceRef>::const_iterator;

  /// Takes `devices`; InvalidValueError naming `source` when two share an alias.
  TestbedDevices(std::vector<DeviceRef> devices, std::string_view source);
  TestbedDevices() = default;

  size_t size() const { return devices_.size(); }
  bool empty() const { return devices_.empty(); }
  /// Whether a device has `name_or_alias` as name or alias.
  bool contains(std::string_view name_or_alias) const { return find(name_or_alias) != nullptr; }
  /// The device named `name_or_alias`, else the one with that alias, else null.
  DeviceRef find(std::string_view name_or_alias) const;
  /// As find(); MissingKeyError naming the name when there is none.
  DeviceRef at(std::string_view name_or_alias) const;
  const_iterator begin() const { return devices_.begin(); }
  const_iterator end() const { return devices_.end(); }

 private:
  std::vector<DeviceRef> devices_;
  // Positions in `devices_`; the keys view the devices' own name and alias texts.
  std::unordered_map<std::string_view, size_t> by_name_, by_alias_;
};

/// A loaded test bed.
class Testbed : public Object {
 public:
  /// The test bed described by `config`, read from `source` (a file path, or "" for a mapping
  /// given in memory). InvalidValueError naming the source and the key when `config` is not a
  /// mapping, `testbed` or `devices` is not a mapping, a device entry is not a mapping, a name or
  /// alias is not text, or two devices share an alias. `config` is kept as the raw configuration
  /// where nothing else holds it (a freshly read file), and copied where something does.
  /// `file_credit` is what reading its file was credited (`held_bytes`); by default what `config`
  /// holds, credited as the text it takes written would be (`read_credit`).
  Testbed(Value config, std::string source, std::optional<size_t> file_credit = std::nullopt);
  /// An empty test bed: no name, no devices, an empty configuration.
  Testbed();

  std::string type_name() const override { return "Testbed"; }
  std::string str() const { return name_; }

  /// `testbed.name`; else the file's name without its extension; else "".
  const std::string& name() const { return name_; }
  /// `testbed.alias`; else the name.
  const std::string& alias() const { return alias_; }
  const TestbedDevices& devices() const { return devices_; }
  /// Whether the configuration has `testbed.servers` (whatever its value).
  bool has_servers() const { return servers_.has_value(); }
  /// `testbed.servers`; MissingAttributeError when absent.
  const Value& servers() const;
  /// The configuration as it was loaded (a copy of what was given).
  const Value& raw_config() const { return raw_config_; }
  /// What a load that expands it by its devices has read: what the configuration took as given
  /// (`held_footprint`: a part that YAML aliases share counted once), no more than 8 times the
  /// characters of its file or of what it takes written.
  size_t held_bytes() const { return held_bytes_; }
  /// The file the test bed was read from, or "".
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  std::string name_;
  std::string alias_;
  TestbedDevices devices_;
  std::optional<Value> servers_;
  Value raw_config_;
  size_t held_bytes_ = 0;
};

using TestbedRef = std::shared_ptr<Testbed>;

/// Loads a test bed: `source` is a file path (text), a configuration mapping, or nothing (an empty
/// test bed). OsError / YamlError from reading the file; InvalidValueError for a malformed
/// configuration (see Testbed), a `source` of another kind included.
TestbedRef testbed_loader(const Value& source = {});

/// Alias -> actual device name for every device of `testbed`; empty for no test bed.
Map get_testbed_device_alias_to_name(const Testbed* testbed);
inline Map get_testbed_device_alias_to_name(const TestbedRef& testbed) {
  return get_testbed_device_alias_to_name(testbed.get());
}

}  // namespace varnit
