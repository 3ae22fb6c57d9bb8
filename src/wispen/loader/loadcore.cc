/*
 * Loads clean files into one merged mapping and runs the image checks over it. The constructor
 * wires the object's own methods into the framework loader as hooks, so each merge in `load` calls
 * back into platform expansion before validation and group expansion after it. `load` then adds
 * the command-line images once and loops over image passes, feeding its own result back through
 * the same hooks when a pass asks for another. The expansion budget and the per-pass image cache
 * are members shared between these steps, and scope guards reset both, also when an exception
 * leaves the scope. The derived loader adds a bring-up section in front of the files and resolves
 * its class after the base's post-processing.
 */
#include "wispen/loader/loadcore.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "varnit/core/byte_size.h"
#include "varnit/core/dicts.h"
#include "varnit/core/registry.h"
#include "varnit/core/repr.h"
#include "varnit/log/logging.h"
#include "varnit/process/signals.h"
#include "wispen/loader/located.h"
#include "wispen/loader/markup.h"
#include "wispen/loader/module_attribute.h"
#include "wispen/loader/testbed_index.h"
#include "wispen/support/base_cleaner.h"
#include "wispen/support/schema.h"

namespace wispen::loader {

using varnit::Map;
using varnit::Value;

namespace {

// Runs while the base class is still being constructed, so the lambdas only store `self` and must
// not call it yet. They keep the raw pointer, which means the hooks are usable only while the
// loader stays at that address.
varnit::YamlLoader::Args framework_args(BaseWispenFileLoader* self,
                                        BaseWispenFileLoaderArgs& args) {
  // Moved out of `args`, as nothing reads it again; `testbed` is copied below instead, because the
  // constructor still takes it for `testbed_`.
  varnit::YamlLoader::Preprocessor preprocessor = std::move(args.preprocessor);
  if (!preprocessor) {
    preprocessor = [self](Value content, Map* locations) {
      return self->pre_process_content(std::move(content), locations);
    };
  }
  return {
      .enable_extensions = args.enable_extensions,
      .preprocessor = std::move(preprocessor),
      .markupprocessor = std::make_shared<WispenMarkupProcessor>(
          WispenMarkupProcessor::Args{.testbed = args.testbed}),
      // Called through the object, so a subclass's post-processing is the one that runs.
      .postprocessor = [self](Value content) { return self->post_process_content(content); },
  };
}

// The location map of one platform's settings (an empty one when it has none).
Map platform_locations_of(const Map& platform_locations, const std::string& platform) {
  const Value* found = platform_locations.find(platform);
  return found && found->is_map() ? found->as_map() : Map();
}

// A top-level section that must be a mapping when present.
void require_mapping(const Map& content, std::string_view key, std::string_view what) {
  // A missing key passes. A key written without a value does not, since null is not a mapping.
  const Map::Entry* entry = content.find_entry(key);
  if (!entry || entry->value.is_map()) return;
  varnit::WrongTypeError error(
      fmt::format("{} must be a mapping of {}, got {}", key, what, entry->value.type_name()));
  throw_at(std::move(error), key, entry);
}

}  // namespace

void load_module() {
  // If the registration throws, `call_once` leaves the flag unset and the next loader constructed
  // tries again.
  static std::once_flag once;
  std::call_once(once, [] { support::base_cleaner_class(); });
}

BaseWispenFileLoader::BaseWispenFileLoader(BaseWispenFileLoaderArgs args)
    : varnit::YamlLoader(args.schema ? args.schema : support::production_clean_schema(),
                         framework_args(this, args)),
      testbed_(args.testbed),
      invoke_clean_(args.invoke_clean.value_or(true)) {
  load_module();
  set_default_cleaner_cls(args.default_cleaner_cls);
  alias_to_name_ = varnit::get_testbed_device_alias_to_name(testbed_);
}

// `[[a, b], [c]]` gives true; `[a, [b]]`, an empty list and a missing key give false.
bool BaseWispenFileLoader::_clean_devices_is_nested(const Value& content) {
  Value selection = content.get("clean_devices");
  if (!truthy(selection) || !selection.is_list()) return false;
  for (const Value& item : selection.as_list()) {
    if (!item.is_list()) return false;
  }
  return true;
}

Value BaseWispenFileLoader::load(const std::vector<Value>& clean_files, LoadArgs args) {
  Value image_sets = truthy(args.image_sets) ? args.image_sets : Value(varnit::List{});
  // This skeleton comes before the files, so `cleaners` and `devices` are there for the lookups in
  // the hooks and passes even when no file gives them.
  std::vector<Value> contents{Value::map({{"cleaners", Value::map()}, {"devices", Value::map()}})};
  contents.reserve(clean_files.size() + 1);
  // One budget for the load: what its aliases and platform and group copies add is bounded by what
  // it read, the test bed (whose devices the platforms multiply) and the clean files.
  amplification_.restart();
  // A destructor does the reset so that a load that throws also leaves a fresh budget for the next
  // one.
  struct BudgetEnd {
    varnit::AmplificationBudget& budget;
    ~BudgetEnd() { budget.restart(); }
  } budget_end{amplification_};
  if (testbed_) amplification_.add_read(testbed_->held_bytes());
  for (const Value& clean_file : clean_files) {
    // An empty clean file is a mistake that would clean nothing; an explicit {} is not.
    Value content = load_arbitrary(clean_file, varnit::EmptyContent::kRefused, &amplification_);
    // The pattern is built for each file, because one may group its selection and another not: a
    // nested `clean_devices` has its names one level deeper, which the extra nullopt stands for.
    varnit::KeyPattern selection{"clean_devices"};
    if (_clean_devices_is_nested(content)) selection.push_back(std::nullopt);
    varnit::yaml_apply_map_to_paths(content,
                                    {selection,
                                     {"cleaners", std::nullopt, "devices"},
                                     {"groups", std::nullopt, "devices"},
                                     {"devices"}},
                                    alias_to_name_);
    contents.push_back(std::move(content));
  }
  Value content = load_taking(std::move(contents), args.locations);
  // Done after the merge and before the passes: the sets become part of the content, so a second
  // pass reloads them with it and must not add them again.
  _preprocess_add_cli_images(content, image_sets);

  bool done_loading = true;  // once a pass asks for another, it stays false
  // Example: pass 0 expands an image directory and leaves `done_loading` false, so pass 1 reloads
  // the content and checks the added images; the limit of 2 then ends the loop.
  for (int pass = 0; pass < MAX_LOAD_PASSES; ++pass) {
    varnit::check_signals();
    if (pass > 0) content = load_taking({std::move(content)}, args.locations);
    load_images(content, done_loading);
    for (const Map::Entry& cleaner : content["cleaners"].as_map()) {
      // A missing and an empty `devices` are both refused. The check comes before the exit below,
      // so it holds for the content of each pass.
      if (!truthy(cleaner.value.get("devices"))) {
        varnit::InvalidValueError error(
            fmt::format("No devices are being cleaned by '{}'", cleaner.key));
        throw_at(std::move(error), "cleaners." + cleaner.key, &cleaner);
      }
    }
    if (done_loading) break;
    // The next load validates the content again, and `module` goes back in as its text.
    for (Map::Entry& cleaner : content["cleaners"].as_map()) {
      // Post-processing may have put a class object here; its module name is text that can be
      // validated and resolved again. Cleaners without a class object are left alone.
      Value cls = cleaner.value.get("class");
      if (cls.is_class()) cleaner.value.as_map().set("module", cls.as_class()->module_name());
    }
  }
  return content;
}

void BaseWispenFileLoader::load_images(const Value& content, bool& done_loading) {
  checked_images_.emplace();
  // Empties the cache when the pass ends or throws, so a later pass looks at the files afresh.
  struct PassEnd {
    std::optional<std::unordered_map<std::string, bool>>& checked;
    ~PassEnd() { checked.reset(); }
  } pass_end{checked_images_};
  for (Map::Entry& device : content["devices"].as_map()) {
    varnit::check_signals();
    Map& settings = device.value.as_map();
    // Missing, null and empty `images` all become an empty list, so the lookup below finds the
    // key. The warning is skipped when no clean is to be invoked, but the list is still set.
    if (!truthy(settings.get("images"))) {
      settings.set("images", Value(varnit::List{}));
      if (invoke_clean_) {
        loader_logger().warning(fmt::format("No clean image provided for device {}", device.key));
      }
    }
    const Value& images = settings.at("images");
    if (images.is_list() || images.is_text()) {
      _load_image_list(device.key, device.value);
    } else if (images.is_map()) {
      // The flag is passed in and taken back for each device, so a false from one device carries
      // over to the next.
      done_loading = _load_image_dict(device.key, device.value, done_loading);
    }
  }
}

Value BaseWispenFileLoader::pre_process_content(Value content, Map* locations) {
  Map& sections = content.as_map();
  // `platforms:` written without a value is an empty section: removed like any other.
  if (const Value* section = sections.find("platforms"); section && section->is_none()) {
    sections.erase("platforms");
  }
  require_mapping(sections, "platforms", "platform names to clean settings");
  require_mapping(sections, "devices", "device names to clean settings");
  // Taken out before the test bed is looked at, so the section is gone even when there is no test
  // bed or no platform matches. The locations are popped along with it to keep both maps in step.
  Value platforms = sections.pop("platforms", Value::map());
  Value platform_locations = locations ? locations->pop("platforms", Value::map()) : Value::map();

  if (truthy(platforms) && testbed_) {
    TestbedIndex index(*testbed_);
    for (const Map::Entry& platform : platforms.as_map()) {
      varnit::check_signals();
      const std::vector<std::string>& names = index.with_platform(platform.key);
      if (names.empty()) {
        loader_logger().warning(
            fmt::format("Platform {} not found in any testbed device.  Ignoring...", platform.key));
        continue;
      }
      // Looked up only now: content without `devices` is fine while no platform matches.
      Map& devices = sections.at("devices").as_map();
      // Computed once per platform, as each device without an entry gets the same settings.
      const size_t settings_bytes = varnit::value_footprint(platform.value, kDeviceSettingsDepth);
      for (const std::string& name : names) {
        Value* entry = devices.find(name);
        // Charged ahead of the copy or merge, so a charge that throws leaves this device's entry
        // as it was.
        charge_expansion(amplification_,
                         entry ? setdefault_footprint(*entry, platform.value) : settings_bytes,
                         "platforms", platform, name);
        if (!entry) {
          // Each device needs its own copy because later steps, such as filling in `images`,
          // change settings in place. If a platform matches r1, r2 and r3 and only r2 has an
          // entry, r1 and r3 get copies and r2 is merged.
          devices.set(name, platform.value.deep_copy(), platform.mark);
          if (locations) {
            Map& device_locations = locations->setdefault("devices", Value::map()).as_map();
            device_locations.set(
                name, varnit::location_deepcopy(platform_locations.as_map().at(platform.key)));
          }
        } else if (!locations) {
          *entry = varnit::recursive_setdefault(*entry, platform.value);
        } else {
          // Declared outside the `try` because `device_locations` refers to the map it holds. It
          // stays empty when the device has no locations, which is not an error here.
          Value found;
          try {
            found = varnit::chainget(*locations, varnit::KeyPath({"devices", name}));
          } catch (const varnit::MissingKeyError&) {
          }
          Map detached;  // a device without locations gets some that stay outside the map
          Map& device_locations = found.is_map() ? found.as_map() : detached;
          *entry = varnit::recursive_location_setdefault(
              *entry, platform.value, device_locations,
              platform_locations_of(platform_locations.as_map(), platform.key));
        }
      }
    }
  }

  // Comes after the platform expansion, so the merges above can still meet a null entry.
  // `load_images` relies on each device being a mapping.
  if (const Value* devices = sections.find("devices")) {
    for (Map::Entry& device : devices->as_map()) {
      if (device.value.is_none()) device.value = Value::map();
    }
  }
  return content;
}

Value BaseWispenFileLoader::post_process_content(Value content) {
  return process_groups(std::move(content));
}

void BaseWispenFileLoader::set_default_cleaner_cls(const Value& cls) {
  // Checked before the assignment, so a refused value leaves the earlier class in place.
  if (truthy(cls) && !cls.is_class()) {
    throw varnit::WrongTypeError(fmt::format("{}: not a class", varnit::repr(cls)));
  }
  default_cleaner_cls_ = cls;
}

WispenFileLoader::WispenFileLoader(WispenFileLoaderArgs args)
    : BaseWispenFileLoader({.schema = support::production_clean_schema(),
                            .enable_extensions = args.enable_extensions,
                            .preprocessor = std::move(args.preprocessor),
                            .testbed = std::move(args.testbed),
                            .invoke_clean = args.invoke_clean,
                            .default_cleaner_cls = std::move(args.default_cleaner_cls)}) {}

Value WispenFileLoader::load(const std::vector<Value>& clean_files, LoadArgs args) {
  // Goes ahead of the given files so that `bringup` exists even when none of them has it; the base
  // puts its own skeleton in front of this one.
  std::vector<Value> with_bringup{Value::map({{"bringup", Value::map()}})};
  with_bringup.insert(with_bringup.end(), clean_files.begin(), clean_files.end());
  return BaseWispenFileLoader::load(with_bringup, std::move(args));
}

// Having no usable bring-up entry is normal: the three error types caught below end in a debug
// message and the content is still returned. They are caught wherever in the block they arise, the
// class lookup included. A section of the wrong kind or a second entry uses other error types,
// meant to reach the caller.
Value WispenFileLoader::post_process_content(Value content) {
  content = BaseWispenFileLoader::post_process_content(std::move(content));
  try {
    const Value& bringup = content["bringup"];
    if (!bringup.is_map()) {
      throw varnit::MissingAttributeError(
          fmt::format("'{}' object has no attribute 'keys'", bringup.type_name()));
    }
    const Map& entries = bringup.as_map();
    if (entries.size() > 1) {
      varnit::AssertionFailedError error(
          "Multiple bringup definitions found, at most one is allowed.");
      // Notes the location of each entry, not just the surplus ones, so the user can choose which
      // to keep.
      for (const Map::Entry& entry : entries) {
        note_location(error, "bringup." + entry.key, &entry);
      }
      throw error;
    }
    // Reached with the default empty section; the handler below turns it into the debug message.
    if (entries.empty()) throw varnit::IndexError("list index out of range");
    const std::string& name = entries.entry_at(0).key;
    Value entry = entries.entry_at(0).value;
    Value module = entry["module"];
    // The class is looked up first: if that throws, the entry keeps its `module` and the recorded
    // name is not changed.
    entry.as_map().set("class", module_attribute(module, name));
    entry.as_map().erase("module");
    bringup_class_name_ = name;
  } catch (const varnit::MissingKeyError&) {
    loader_logger().debug("Did not find bringup class defined in clean configuration.");
  } catch (const varnit::WrongTypeError&) {
    loader_logger().debug("Did not find bringup class defined in clean configuration.");
  } catch (const varnit::IndexError&) {
    loader_logger().debug("Did not find bringup class defined in clean configuration.");
  }
  return content;
}

varnit::Logger& loader_logger() { return varnit::get_logger(kModuleName); }

}  // namespace wispen::loader
