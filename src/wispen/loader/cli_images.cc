// Command-line image sets: images named per operating system, platform, group and device, laid into
// the devices' images after the first framework load (groups are expanded by then).
#include <fmt/format.h>

#include "varnit/core/dicts.h"
#include "varnit/yaml/testbed.h"
#include "wispen/loader/loadcore.h"

namespace wispen::loader {

using varnit::List;
using varnit::Map;
using varnit::Value;

namespace {

// The entry for `name` in the table of `level` of the image set numbered `set_number`; nothing
// when the table has none. A level that is absent is an empty table.
Value level_entry(const Map& image_set, size_t set_number, const char* level,
                  const std::string& name) {
  const Value* table = image_set.find(level);
  if (!table) return Value();
  if (!table->is_map()) {
    throw varnit::MissingAttributeError(
        fmt::format("Image set {}: {} must be a mapping of {} names to images, got {}",
                    set_number + 1, level, level, table->type_name()));
  }
  return table->as_map().get(name);
}

bool all_mappings(const Value& image_sets) {
  if (!image_sets.is_list()) return false;
  for (const Value& image_set : image_sets.as_list()) {
    if (!image_set.is_map()) return false;
  }
  return true;
}

}  // namespace

Value BaseWispenFileLoader::_get_merged_images(const Value& yaml_images, const Value& cli_images) {
  if (yaml_images.is_map() && cli_images.is_map()) {
    varnit::recursive_update(yaml_images.as_map(), cli_images.as_map(), /*list_extend=*/false);
    return yaml_images;
  }
  return cli_images;
}

void BaseWispenFileLoader::_preprocess_add_cli_images(const Value& content,
                                                      const Value& image_sets) {
  if (!all_mappings(image_sets)) return;
  const List& sets = image_sets.as_list();
  for (size_t number = 0; number < sets.size(); ++number) {
    const Map& image_set = sets[number].as_map();
    for (Map::Entry& device : content["devices"].as_map()) {
      if (!device.value.is_map()) {
        throw varnit::MissingAttributeError(
            fmt::format("Clean settings of device '{}' must be a mapping, got {}", device.key,
                        device.value.type_name()));
      }
      Map& settings = device.value.as_map();
      // Every level is applied against the images as they were before this image set.
      const Value yaml_images = settings.get("images");
      auto apply = [&](const char* level, const std::string& name) {
        Value entry = level_entry(image_set, number, level, name);
        if (entry.is_none()) return;
        // The device gets its own copy, so a later merge reaches neither the set nor other devices.
        settings.set("images", _get_merged_images(yaml_images, entry.deep_copy()));
      };
      if (varnit::DeviceRef tb_device = testbed_ ? testbed_->devices().find(device.key) : nullptr) {
        if (tb_device->os()) apply("os", *tb_device->os());
        if (tb_device->platform()) apply("platform", *tb_device->platform());
      }
      if (const Value* group = device_name_to_group_.is_map()
                                   ? device_name_to_group_.as_map().find(device.key)
                                   : nullptr;
          group && group->is_text()) {
        apply("group", group->as_text());
      }
      apply("device", device.key);
    }
  }
}

}  // namespace wispen::loader
