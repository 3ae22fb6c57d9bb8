// Group expansion and cleaner resolution: the last step of every framework load.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "varnit/core/byte_size.h"
#include "varnit/core/dicts.h"
#include "varnit/core/repr.h"
#include "varnit/log/logging.h"
#include "varnit/log/warnings.h"
#include "varnit/process/signals.h"
#include "wispen/loader/loadcore.h"
#include "wispen/loader/located.h"
#include "wispen/loader/module_attribute.h"
#include "wispen/loader/testbed_index.h"

namespace wispen::loader {

using varnit::List;
using varnit::Map;
using varnit::Value;

namespace {

// The text form of a cleaner class in messages: its dotted name.
std::string class_text(const Value& cls) {
  // The repr is needed because a default cleaner offered by a plug-in is not checked to be a
  // class.
  return cls.is_class() ? cls.as_class()->dotted_name() : varnit::repr(cls);
}

// The name of a module as messages show it.
std::string module_name(const Value& module) {
  if (module.is_module()) return module.as_module()->name();
  return module.is_text() ? module.as_text() : varnit::repr(module);
}

// The own name of a class.
std::string class_name(const Value& cls) {
  return cls.is_class() ? cls.as_class()->name() : varnit::repr(cls);
}

// The list under `key` of `definition` (shared), setting a new empty one where the key is missing;
// a value of nothing counts as an empty list.
Value list_at(Map& definition, const char* key) {
  // When the key holds something other than a list, the empty list returned is not stored: the
  // definition keeps its value. After this call the key exists, but readers of the definition must
  // still test whether it holds a list.
  Value value = definition.setdefault(key, Value(List{}));
  return value.is_list() ? value : Value(List{});
}

// `names` sorted, each name once. WrongTypeError for a name that is not text.
List sort_distinct(const List& names) {
  std::vector<const std::string*> texts;  // sorted as pointers: no values move about
  texts.reserve(names.size());
  for (const Value& name : names) texts.push_back(&name.as_text());
  // Sorting puts equal names side by side, which `std::unique` needs: [R2, R1, R2] becomes [R1,
  // R2].
  std::sort(texts.begin(), texts.end(), [](auto* a, auto* b) { return *a < *b; });
  texts.erase(std::unique(texts.begin(), texts.end(), [](auto* a, auto* b) { return *a == *b; }),
              texts.end());
  List distinct;
  distinct.reserve(texts.size());
  // Copies the texts while `names` is still alive, so the caller may assign the result over the
  // very list it passed in.
  for (const std::string* text : texts) distinct.emplace_back(*text);
  return distinct;
}

// The names of `names` with each alias turned into the test bed's actual name.
List actual_names(const BaseWispenFileLoader& loader, const List& names) {
  // Order and repeats are kept, and a name the test bed does not know passes through unchanged.
  List resolved;
  resolved.reserve(names.size());
  for (const Value& name : names)
    resolved.emplace_back(loader._get_actual_device_name(name.as_text()));
  return resolved;
}

// The test-bed devices of each of `platforms`, in platform order; `warn_missing` is told each
// platform that matches none.
template <typename WarnMissing>
List devices_of_platforms(const TestbedIndex& index, const List& platforms,
                          const WarnMissing& warn_missing) {
  List names;
  for (const Value& platform : platforms) {
    const std::vector<std::string>& found = index.with_platform(platform.as_text());
    if (found.empty()) warn_missing(platform.as_text());
    names.insert(names.end(), found.begin(), found.end());
  }
  return names;
}

// Resolves each group to a list of member names and then copies the group's remaining settings
// into those devices, recording who belongs to which group. It holds references to the loader, the
// content, the membership table and the budget, so it must not outlive them; `process_groups` uses
// it as a temporary.
class GroupExpansion {
 public:
  GroupExpansion(BaseWispenFileLoader& loader, Map& content, Map& membership,
                 varnit::AmplificationBudget& budget)
      : loader_(loader), content_(content), membership_(membership), budget_(budget) {}

  // Turns each group into settings of its member devices (groups in order).
  void expand(Map& groups) {
    // Order matters for the error on a device in two groups: the earlier group is the one on
    // record. The signal check lets a long expansion be interrupted between groups.
    for (Map::Entry& group : groups) {
      varnit::check_signals();
      expand_group(group);
    }
  }

 private:
  void expand_group(Map::Entry& group) {
    Map& definition = group.value.as_map();
    // Held as values: the definition's entries are replaced below.
    const Value platforms = list_at(definition, "platforms");
    const Value devices = list_at(definition, "devices");
    const Value os_names = list_at(definition, "os");
    // Counts the kinds that are not empty, so `devices: [R1]` with `platforms: []` passes, while
    // `devices: [R1]` with `os: [iosxe]` counts two and is refused.
    if (int(truthy(platforms)) + int(truthy(devices)) + int(truthy(os_names)) > 1) {
      varnit::InvalidValueError error(fmt::format(
          "Group {} specifies more than a single group type. This is not supported. Specify one "
          "of the following group types: os, platforms, devices.",
          group.key));
      throw_at(std::move(error), "groups." + group.key, &group);
    }
    // Members must go by actual names before they are recorded; otherwise an alias and the name of
    // one device would make two entries and the check for a second group would miss it.
    if (truthy(devices)) definition.set("devices", actual_names(loader_, devices.as_list()));
    // Platforms can only be matched against a test bed. Without one the member list stays empty
    // and the group adds no device.
    if (truthy(platforms) && loader_.testbed()) {
      definition.set(
          "devices", devices_of_platforms(index(), platforms.as_list(), [&](const std::string& p) {
            loader_logger().warning(
                fmt::format("Platform {} specified in group {} not found in any testbed device.  "
                            "Ignoring...",
                            p, group.key));
          }));
    }
    // Removed with or without a test bed: what is left in the definition is copied into the
    // members, and the selectors are not settings.
    definition.erase("platforms");
    if (truthy(os_names) && loader_.testbed()) {
      List members;
      for (const Value& os : os_names.as_list()) {
        const std::vector<std::string>& found = index().with_os(os.as_text());
        members.insert(members.end(), found.begin(), found.end());
        if (members.empty()) {
          loader_logger().warning(fmt::format(
              "os {} specified in group {} not found in any testbed device.  Ignoring...",
              os.as_text(), group.key));
        }
      }
      definition.set("devices", std::move(members));
    }
    // Has to come before `add_members`, for the same reason as the platforms above.
    definition.erase("os");
    add_members(group);
  }

  void add_members(Map::Entry& group) {
    Map& devices = content_.at("devices").as_map();
    Value members = group.value.as_map().get("devices");
    if (!members.is_list()) return;
    // What members receive: the definition without its member list, which no entry keeps.
    Map shared_settings(group.value.as_map());
    // Erases from the copy only. The group itself keeps its member list, which is read again when
    // a cleaner names the group.
    shared_settings.erase("devices");
    const Value settings(std::move(shared_settings));
    // Measured once, since each device without an entry takes the whole settings. A device that
    // has an entry takes only what it lacks and is measured on its own.
    const size_t settings_bytes = varnit::value_footprint(settings, kDeviceSettingsDepth);
    for (const Value& member : members.as_list()) {
      const std::string& name = member.as_text();
      Value* entry = devices.find(name);
      // Charged before the device is touched, so when the budget refuses, this member's settings
      // have not been changed.
      charge_expansion(budget_, entry ? setdefault_footprint(*entry, settings) : settings_bytes,
                       "groups", group, name);
      if (!entry) {
        // A deep copy per member, so a later change to one device's settings, such as merged
        // images, does not show up in the others.
        devices.set(name, settings.deep_copy(), group.mark);
      } else {
        *entry = varnit::recursive_setdefault(*entry, settings);
        // The group's settings no longer hold this key, so this drops one that the device's own
        // entry had.
        if (entry->is_map()) entry->as_map().erase("devices");
      }
      size_t members_before = membership_.size();
      // `setdefault` keeps the first group and returns it, so an unchanged size means the device
      // was already recorded. If g1 and then g2 list R1, the size stays the same at g2 and the
      // message names both.
      const Value& recorded = membership_.setdefault(name, group.key);
      if (membership_.size() == members_before) {
        varnit::InvalidValueError error(fmt::format(
            "Each device may only belong to one group. Caught '{}' belonging to both '{}' and "
            "'{}'.",
            name, recorded.as_text(), group.key));
        throw_at(std::move(error), "groups." + group.key, &group);
      }
    }
  }

  // Built on first use, so a load whose groups name no platform or os does not pay for it. The
  // test bed is dereferenced, so callers check that there is one first.
  const TestbedIndex& index() {
    if (!index_) index_.emplace(*loader_.testbed());
    return *index_;
  }

  BaseWispenFileLoader& loader_;
  Map& content_;
  Map& membership_;
  varnit::AmplificationBudget& budget_;
  std::optional<TestbedIndex> index_;
};

}  // namespace

// Names unknown to the test bed come back unchanged, as do all names when there is no test bed, so
// a clean file may name devices from outside it.
std::string BaseWispenFileLoader::_get_actual_device_name(const std::string& device_name) const {
  if (!testbed_) return device_name;
  varnit::DeviceRef device = testbed_->devices().find(device_name);
  return device ? device->name() : device_name;
}

// Changes `content` in place and returns it. The phases build on each other: groups must be
// expanded before the default cleaner collects the devices, and the devices that cleaners name
// directly must be recorded before cleaners receive group members.
Value BaseWispenFileLoader::process_groups(Value content) {
  Map& sections = content.as_map();
  // A. Working tables; the first call lends its membership table to the loader for good.
  auto membership = std::make_shared<Map>();
  // Loader and local pointer share one table, so what the expansion below records is visible to
  // the loader. A later load works on a fresh table: its devices do not clash with those of the
  // first load, and the loader keeps the first table.
  if (device_name_to_group_.is_none()) device_name_to_group_ = Value(membership);
  std::unordered_map<std::string, Value> track_devices;  // device -> cleaner class
  std::unordered_map<std::string, Value> track_groups;   // group -> cleaner class
  std::unordered_set<std::string> track_cleaned;
  // Taken out of the content, so the result has no `groups` section. The local value keeps the
  // definitions for the cleaners that name groups further down.
  Value groups = sections.pop("groups", Value::map());

  // B. Groups.
  GroupExpansion(*this, sections, *membership, amplification_).expand(groups.as_map());

  // C. The default cleaner, when no cleaner is given.
  if (!truthy(sections.get("cleaners"))) {
    Value cls = default_cleaner_cls();
    if (truthy(cls) && truthy(sections.get("devices")) && testbed_) {
      List known;
      for (const Map::Entry& device : sections.at("devices").as_map()) {
        // Only devices in the test bed go to the default cleaner. With R1 in it and X9 not, the
        // cleaner gets R1, and X9 ends in the warning about a missing cleaner.
        if (testbed_->devices().contains(device.key)) known.emplace_back(device.key);
      }
      if (!known.empty()) {
        Map cleaners;
        // Has its class already set, so the loop below skips the module lookup for it.
        cleaners.set(class_name(cls), Value::map({{"class", cls}, {"devices", std::move(known)}}));
        sections.set("cleaners", std::move(cleaners));
      }
    }
  }

  Map& cleaners = sections.at("cleaners").as_map();
  // Shared by all cleaners and built when the first one names platforms.
  std::optional<TestbedIndex> index;
  // D. Each cleaner's class and its devices named directly or through platforms.
  for (Map::Entry& cleaner : cleaners) {
    varnit::check_signals();
    Map& definition = cleaner.value.as_map();
    const std::string where = "cleaners." + cleaner.key;
    if (!definition.contains("class")) {
      if (!definition.contains("module")) {
        throw_at(varnit::MissingKeyError("'module'"), where, &cleaner);
      }
      // The module is only the way to the class, so it is replaced by `class` in the result. The
      // cleaner's key doubles as the name of the class to look up in it.
      Value module = definition.pop("module");
      Value cls;
      try {
        cls = module_attribute(module, cleaner.key);
      } catch (const varnit::MissingAttributeError&) {
        varnit::ClassNotFoundError error(fmt::format(
            "Clean class '{}' cannot be found in module '{}'", cleaner.key, module_name(module)));
        // Keeps the lookup error as the cause behind the message that names the class and the
        // module. It has to be taken inside the handler, where `std::current_exception` still
        // refers to it.
        error.with_cause(std::current_exception());
        throw_at(std::move(error), where, &cleaner);
      }
      definition.set("class", cls);
    }
    const Value cls = definition.at("class");
    const Value platforms = list_at(definition, "platforms");
    const Value devices = list_at(definition, "devices");
    list_at(definition, "groups");
    if (truthy(devices) && truthy(platforms)) {
      varnit::InvalidValueError error(fmt::format(
          "Both devices and platforms were specified for cleaner {}.  Only one or the other may be "
          "specified.",
          class_name(cls)));
      throw_at(std::move(error), where, &cleaner);
    }
    // Actual names here match those of the group members, so the comparisons between cleaners
    // below work on one spelling.
    if (truthy(devices)) definition.set("devices", actual_names(*this, devices.as_list()));
    if (truthy(platforms) && testbed_) {
      if (!index) index.emplace(*testbed_);
      definition.set(
          "devices", devices_of_platforms(*index, platforms.as_list(), [&](const std::string& p) {
            loader_logger().warning(
                fmt::format("Platform {} specified in cleaner {} not found in any testbed device.  "
                            "Ignoring...",
                            p, cleaner.key));
          }));
    }
    // As with groups, the key goes even when there is no test bed to resolve it; the cleaner then
    // has no devices from it.
    definition.erase("platforms");
    // Also makes sure that the `devices` key exists, which the next loop relies on when it takes a
    // reference to it.
    const Value cleaned = list_at(definition, "devices");
    for (const Value& device : cleaned.as_list()) {
      // `emplace` leaves an existing record alone, so on a clash `recorded` still holds the first
      // cleaner's class and the message can show both.
      auto [recorded, fresh] = track_devices.emplace(device.as_text(), cls);
      if (!fresh) {
        varnit::InvalidValueError error(
            fmt::format("Multiple cleaner definition found for for device '{}': '{}' and '{}'",
                        device.as_text(), class_text(recorded->second), class_text(cls)));
        throw_at(std::move(error), where, &cleaner);
      }
    }
  }

  // E. Groups named by cleaners; a device a cleaner names itself stays with that cleaner.
  for (Map::Entry& cleaner : cleaners) {
    Map& definition = cleaner.value.as_map();
    const std::string where = "cleaners." + cleaner.key;
    const Value cls = definition.at("class");
    Value named_groups = definition.pop("groups", Value(List{}));
    // A reference into the definition, so assigning to it changes the cleaner. It is taken after
    // the pop, and no key is added or removed while it is in use.
    Value& devices = definition.at("devices");
    if (truthy(named_groups) && named_groups.is_list()) {
      for (const Value& group_name : named_groups.as_list()) {
        const std::string& name = group_name.as_text();
        const Value* group = groups.as_map().find(name);
        if (!group) {
          varnit::InvalidValueError error(fmt::format("Group '{}' is undefined", name));
          throw_at(std::move(error), where, &cleaner);
        }
        // A group goes to one cleaner: naming it twice is an error, even if the classes are the
        // same.
        auto [recorded, fresh] = track_groups.emplace(name, cls);
        if (!fresh) {
          varnit::InvalidValueError error(
              fmt::format("Multiple cleaner definition found for for group '{}': '{}' and '{}'",
                          name, class_text(recorded->second), class_text(cls)));
          throw_at(std::move(error), where, &cleaner);
        }
        // The value can still be nothing here, because `list_at` does not replace a value that is
        // not a list.
        if (!devices.is_list()) devices = Value(List{});
        Value members = group->get("devices");
        if (members.is_list()) {
          devices.as_list().insert(devices.as_list().end(), members.as_list().begin(),
                                   members.as_list().end());
        }
      }
      // Sorted once all groups are in: the same as after each group, without the repeated sorts.
      devices = Value(sort_distinct(devices.as_list()));
    }
    if (!devices.is_list()) continue;
    List& kept = devices.as_list();
    // If cleaner A names R1 and cleaner B names a group of R1 and R2, B is left with R2. A
    // cleaner's own direct devices are on record with its own class, so they stay, as do group
    // members that no cleaner names directly.
    std::erase_if(kept, [&](const Value& device) {
      auto recorded = track_devices.find(device.as_text());
      return recorded != track_devices.end() && !(recorded->second == cls);
    });
    // Recorded after the removal, so a device counts as cleaned only through a cleaner that kept
    // it.
    for (const Value& device : kept) track_cleaned.insert(device.as_text());
  }

  // F. Devices that no cleaner cleans.
  for (const Map::Entry& device : sections.at("devices").as_map()) {
    if (!track_cleaned.count(device.key)) {
      varnit::warn(fmt::format("Device '{}' is missing a cleaner definition", device.key),
                   varnit::WarningCategory::kUserWarning, kModuleName);
    }
  }
  return content;
}

}  // namespace wispen::loader
