// Image loading, run by every load pass: existence checks of local images, and the expansion of a
// role's image directory (`base_dir`) into the files selected from it, which asks for another
// pass so that the expanded role is checked like one written out by hand.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varnit/core/regex.h"
#include "varnit/log/logging.h"
#include "varnit/net/file_utils.h"
#include "wispen/loader/loadcore.h"

namespace wispen::loader {

using varnit::List;
using varnit::Map;
using varnit::Value;

namespace {

// Where an image value was found, for messages.
std::string where(const std::string& device_name, const std::string& image_role) {
  return image_role.empty() ? fmt::format("device '{}'", device_name)
                            : fmt::format("device '{}' role '{}'", device_name, image_role);
}

// Whether `value` holds no image at all: nothing, or an empty text (a single text is one image).
bool holds_no_image(const Value& value) {
  return value.is_none() || (value.is_text() && value.as_text().empty());
}

using CheckedImages = std::unordered_map<std::string, bool>;

// Whether `location` is a regular file; asked of the file system once per location in `checked`
// (when given).
bool is_regular_file(const std::string& location, CheckedImages* checked) {
  if (checked) {
    if (auto found = checked->find(location); found != checked->end()) return found->second;
  }
  std::error_code ec;
  bool regular = std::filesystem::is_regular_file(location, ec);
  if (checked) checked->emplace(location, regular);
  return regular;
}

// Warns when a local image is not an existing regular file. Remote images, and every location
// with a ":" in it (the file URLs of an expanded directory among them), are not checked.
void check_exists(const Value& image, const std::string& device_name, CheckedImages* checked) {
  if (!image.is_text()) {
    throw varnit::WrongTypeError(fmt::format("An image of device '{}' must be text, got {}",
                                             device_name, image.type_name()));
  }
  const std::string& location = image.as_text();
  if (!file_utils().is_local(location)) return;
  if (location.find(':') != std::string::npos) return;
  if (!is_regular_file(location, checked)) {
    loader_logger().warning(fmt::format("Cannot verify existence of image '{}' for device '{}'",
                                        location, device_name));
  }
}

// Checks the images of `value`: the items of a list, or one image when it is a single text (not
// its characters).
void check_all_exist(const Value& value, std::string_view key, const std::string& device_name,
                     const std::string& image_role, CheckedImages* checked) {
  if (holds_no_image(value)) return;
  if (value.is_list()) {
    for (const Value& image : value.as_list()) check_exists(image, device_name, checked);
  } else if (value.is_text()) {
    check_exists(value, device_name, checked);
  } else {
    throw varnit::WrongTypeError(
        fmt::format("{} of {} must be a list of images or one image, got {}", key,
                    where(device_name, image_role), value.type_name()));
  }
}

// The `include` or `exclude` pattern of a role specification, compiled when it is first matched:
// a pattern that is never used (an exclude without include, any pattern over an empty directory)
// fails nothing.
class RolePattern {
 public:
  RolePattern(const Map& spec, const char* key, const std::string& device_name,
              const std::string& image_role)
      : pattern_(spec.get(key)), key_(key), where_(where(device_name, image_role)) {}

  /// Whether the role specification gives the pattern (a true value).
  bool given() const { return truthy(pattern_); }

  /// Whether the pattern matches a leading part of `entry`. WrongTypeError for a pattern that is
  /// not text, the regular expression's error for one that does not compile.
  bool matches_from_start(const std::string& entry) {
    if (!compiled_) {
      if (!pattern_.is_text()) {
        throw varnit::WrongTypeError(fmt::format("{} of {} must be a regular expression, got {}",
                                                 key_, where_, pattern_.type_name()));
      }
      compiled_.emplace(pattern_.as_text(), fmt::format("{} pattern of {}", key_, where_));
    }
    return compiled_->matches_from_start(entry);
  }

 private:
  Value pattern_;
  const char* key_;
  std::string where_;
  std::optional<varnit::Regex> compiled_;
};

// The regular files of a local image directory, as file URLs, in the order the host lists them.
std::vector<std::string> local_image_files(const std::string& base_dir) {
  std::vector<std::string> files;
  for (std::string& path : varnit::list_local_directory(varnit::local_path(base_dir))) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) files.push_back(varnit::file_url(path));
  }
  return files;
}

// The `file` list of a role specification that entries are appended to, made when missing or
// holding no image; a single image already there becomes the first item of the list.
List& file_list(Map& spec, const std::string& device_name, const std::string& image_role) {
  Value& file = spec.setdefault("file", Value(List{}));
  if (holds_no_image(file)) file = Value(List{});
  if (file.is_text()) file = Value(List{file});
  if (!file.is_list()) {
    throw varnit::MissingAttributeError(
        fmt::format("file of {} must be a list to add the images of its base_dir to, got {}",
                    where(device_name, image_role), file.type_name()));
  }
  return file.as_list();
}

}  // namespace

const varnit::FileUtils& file_utils() {
  static const varnit::FileUtils instance;
  return instance;
}

void BaseWispenFileLoader::_load_image_list(const std::string& device_name,
                                            const Value& device_info) {
  check_all_exist(device_info["images"], "images", device_name, "", checked_images());
}

void BaseWispenFileLoader::_load_role_based_image_list(const std::string& device_name,
                                                       const Value& /*device_info*/,
                                                       const std::string& image_role,
                                                       const Value& images) {
  if (!truthy(images) && invoke_clean_) {
    loader_logger().warning(
        fmt::format("No clean image provided for device {} role {}", device_name, image_role));
  }
  check_all_exist(images, "images", device_name, image_role, checked_images());
}

bool BaseWispenFileLoader::_load_image_dict(const std::string& device_name,
                                            const Value& device_info, bool done_loading) {
  // The roles as they are now: what the role steps change does not disturb the walk.
  std::vector<std::pair<std::string, Value>> roles;
  for (const Map::Entry& role : device_info["images"].as_map()) {
    roles.emplace_back(role.key, role.value);
  }
  for (const auto& [role, value] : roles) {
    if (value.is_map()) {
      done_loading =
          _load_role_based_image_dict(device_name, device_info, role, value, done_loading);
    } else if (value.is_list() || value.is_text()) {
      _load_role_based_image_list(device_name, device_info, role,
                                  value.is_text() ? Value(List{value}) : value);
    }
  }
  return done_loading;
}

bool BaseWispenFileLoader::_load_role_based_image_dict(const std::string& device_name,
                                                       const Value& /*device_info*/,
                                                       const std::string& image_role,
                                                       const Value& images, bool done_loading) {
  Map& spec = images.as_map();
  Value base_dir = spec.pop("base_dir", Value());
  if (!truthy(base_dir)) {
    Value file = spec.get("file", Value(List{}));
    if (!truthy(file) && invoke_clean_) {
      loader_logger().warning(
          fmt::format("No clean image provided for device {} role {}", device_name, image_role));
    }
    if (!truthy(spec.get("transfer_options"))) spec.erase("transfer_options");
    check_all_exist(file, "file", device_name, image_role, checked_images());
    return done_loading;
  }

  if (!base_dir.is_text()) {
    throw varnit::WrongTypeError(fmt::format("base_dir of {} must be text, got {}",
                                             where(device_name, image_role), base_dir.type_name()));
  }
  RolePattern include(spec, "include", device_name, image_role);
  RolePattern exclude(spec, "exclude", device_name, image_role);
  Value transfer_options = spec.get("transfer_options", Value::map());

  std::vector<std::string> entries;
  if (file_utils().is_local(base_dir.as_text())) {
    entries = local_image_files(base_dir.as_text());
  } else {
    if (!transfer_options.is_map()) {
      throw varnit::WrongTypeError(fmt::format("transfer_options of {} must be a mapping, got {}",
                                               where(device_name, image_role),
                                               transfer_options.type_name()));
    }
    entries =
        varnit::FileUtils({.testbed = testbed_}).dir(base_dir.as_text(), transfer_options.as_map());
  }

  for (std::string& entry : entries) {
    if (!include.given() || !include.matches_from_start(entry)) continue;
    if (exclude.given() && exclude.matches_from_start(entry)) continue;
    file_list(spec, device_name, image_role).emplace_back(std::move(entry));
  }
  return false;
}

}  // namespace wispen::loader
