// The clean-file loader: reads and merges clean files into the clean information.
//
// `load` reads each clean file (a path, YAML text or mapping), puts the test bed's actual device
// names in place of aliases, and hands the files to the framework YAML loader with four hooks:
// platform expansion (before markups), test-bed references (`WispenMarkupProcessor`), the
// clean-file schema, and group expansion with cleaner resolution (after validation). Then it
// applies the command-line image sets once and runs the image passes: at most `MAX_LOAD_PASSES`, a
// second one only when the first expanded an image directory. `WispenFileLoader` also resolves the
// bring-up section. The clean information holds `devices`, `cleaners`, `bringup` (for a
// `WispenFileLoader`), `clean_devices` when a file gives it, and every other key the files give;
// `groups` and `platforms` never remain.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "varnit/core/value.h"
#include "varnit/net/file_utils.h"
#include "varnit/yaml/schema.h"
#include "varnit/yaml/testbed.h"
#include "varnit/yaml/yaml_loader.h"
#include "wispen/loader/expansion_budget.h"

namespace varnit {
class Logger;
}  // namespace varnit

namespace wispen::loader {

/// The most load passes one `load` runs.
inline constexpr int MAX_LOAD_PASSES = 2;
/// The entry-point group searched for the default cleaner class.
inline constexpr const char* DEFAULT_WISPEN_ENTRYPOINT = "varnit.wispen.defaults";
/// The only entry name allowed in that group.
inline constexpr const char* DEFAULT_WISPEN_CLEANER_CLS_ENTRYPOINT_KEY = "default_cleaner_class";
/// The dotted path of the fallback default cleaner class.
inline constexpr const char* DEFAULT_CLEANER_CLS = "oskera.clean.DeviceClean";
/// The module's dotted path; also the name of its logger.
inline constexpr const char* kModuleName = "varnit.wispen.loader.loadcore";
/// The logger of the loader module.
varnit::Logger& loader_logger();
/// Marks the module as part of the tool's own machinery.
inline constexpr bool wispen_infra = true;

/// The module's file utilities, made on first use: tells local image locations from remote ones.
const varnit::FileUtils& file_utils();

/// Runs the module's load steps once: registers the cleaner base class that plug-ins derive from.
void load_module();

struct BaseWispenFileLoaderArgs {
  /// The schema to validate against; `production_clean_schema` when null.
  varnit::Schema schema{};
  /// Handed to the framework loader (whether markups are resolved); default true.
  std::optional<bool> enable_extensions{};
  /// Takes the merged content and the locations; `pre_process_content` when not given.
  varnit::YamlLoader::Preprocessor preprocessor{};
  /// The test bed, or null.
  varnit::TestbedRef testbed{};
  /// False silences the warnings about missing images; default true.
  std::optional<bool> invoke_clean{};
  /// The default cleaner class, or nothing (found when first needed).
  varnit::Value default_cleaner_cls{};
};

/// The arguments of a `WispenFileLoader`: those of the base loader but the schema, which is
/// always `production_clean_schema`.
struct WispenFileLoaderArgs {
  std::optional<bool> enable_extensions{};
  varnit::YamlLoader::Preprocessor preprocessor{};
  varnit::TestbedRef testbed{};
  std::optional<bool> invoke_clean{};
  varnit::Value default_cleaner_cls{};
};

struct LoadArgs {
  /// The command-line image sets (a list of mappings), or nothing.
  varnit::Value image_sets{};
  /// Receives the source locations of the content, when given.
  varnit::Map* locations = nullptr;
  /// Any other named arguments; accepted and ignored.
  varnit::Map kwargs{};
};

class BaseWispenFileLoader : public varnit::YamlLoader {
 public:
  /// A loader with the hooks above. WrongTypeError when `default_cleaner_cls` is true-valued and
  /// not a class.
  explicit BaseWispenFileLoader(BaseWispenFileLoaderArgs args = {});

  /// Reads, merges and expands `clean_files` (paths, YAML texts or mappings) into the clean
  /// information. Throws what reading, markups, validation, group expansion, cleaner resolution or
  /// image loading throws; InvalidValueError "No devices are being cleaned by '<name>'", or naming
  /// a clean file that "is empty" (no YAML document, or a null one). A signal recorded meanwhile
  /// is handled as the load goes: it throws what the signal's action throws (KeyboardInterrupt).
  virtual varnit::Value load(const std::vector<varnit::Value>& clean_files, LoadArgs args = {});

  /// Whether `content`'s `clean_devices` is a non-empty list of lists.
  static bool _clean_devices_is_nested(const varnit::Value& content);

  /// Expands the top-level `platforms` into device entries and removes it; entries that are
  /// nothing become empty mappings. Returns `content`. WrongTypeError when `devices` or `platforms`
  /// is not a mapping; MissingKeyError for a platform without locations when `locations` is given.
  varnit::Value pre_process_content(varnit::Value content, varnit::Map* locations = nullptr);

  /// Group expansion and cleaner resolution of the validated content (see process_groups).
  virtual varnit::Value post_process_content(varnit::Value content);

  /// Turns groups into device settings of their members, resolves every cleaner's class and
  /// devices, and supplies the default cleaner when no cleaner is given. Returns `content`.
  /// InvalidValueError, MissingKeyError or ClassNotFoundError as the clean files demand.
  varnit::Value process_groups(varnit::Value content);

  /// The test bed's actual name of the device `device_name` (a name or alias); unchanged when
  /// there is no test bed or it does not know the device.
  std::string _get_actual_device_name(const std::string& device_name) const;

  /// The default cleaner class: the one set, else the entry-point group's, else the fallback
  /// class, else nothing. InvalidValueError for an unknown entry met first in the group.
  varnit::Value default_cleaner_cls();
  /// Sets the default cleaner class (nothing: find it afresh when next read). WrongTypeError
  /// "<repr>: not a class" for a true-valued value that is not a class.
  void set_default_cleaner_cls(const varnit::Value& cls);

  // Image loading (images.cc): run by every load pass on each device's `images`.

  /// Warns about each local image of the device's `images` (a list, or one image) that is not an
  /// existing regular file. MissingKeyError when `device_info` has no `images`; WrongTypeError for
  /// an image that is not text.
  virtual void _load_image_list(const std::string& device_name, const varnit::Value& device_info);
  /// Walks the device's role mapping: role specifications through _load_role_based_image_dict,
  /// lists and single images through _load_role_based_image_list. Returns false when a role's
  /// image directory was expanded (another load pass is needed), else `done_loading`. Throws what
  /// the role steps throw; MissingKeyError when `device_info` has no `images`.
  virtual bool _load_image_dict(const std::string& device_name, const varnit::Value& device_info,
                                bool done_loading);
  /// Warns when the role has no images (unless `invoke_clean` is false) and about each local
  /// image of `images` that does not exist. WrongTypeError for an image that is not text.
  virtual void _load_role_based_image_list(const std::string& device_name,
                                           const varnit::Value& device_info,
                                           const std::string& image_role,
                                           const varnit::Value& images);
  /// With a true-valued `base_dir` (always removed): appends to `file` the entries of that
  /// directory that `include` matches and `exclude` does not (both anchored at the start), and
  /// returns false. Without one: checks the role's `file` like a role list, drops a false-valued
  /// `transfer_options`, and returns `done_loading`. OsError (or what the remote listing throws)
  /// when the directory cannot be listed; naming the device and role: InvalidValueError for an
  /// invalid pattern, WrongTypeError for a pattern, `base_dir`, `transfer_options` or `file` of the
  /// wrong kind, MissingAttributeError for a `file` that entries cannot be appended to.
  virtual bool _load_role_based_image_dict(const std::string& device_name,
                                           const varnit::Value& device_info,
                                           const std::string& image_role,
                                           const varnit::Value& images, bool done_loading);

  // Command-line image sets (cli_images.cc).

  /// Both mappings: `cli_images` merged into `yaml_images` in place (lists replaced), which is
  /// returned; otherwise `cli_images`. Throws nothing of its own.
  static varnit::Value _get_merged_images(const varnit::Value& yaml_images,
                                          const varnit::Value& cli_images);
  /// Lays each image set (os, then platform, group and device level, so the device wins) into
  /// the `images` of the devices of `content`, in place; the sets are not changed, and each device
  /// gets its own copy. Does nothing unless `image_sets` is a list of mappings.
  /// MissingAttributeError for a level table or device settings that are not a mapping, when
  /// reached; MissingKeyError when `content` has no `devices`.
  virtual void _preprocess_add_cli_images(const varnit::Value& content,
                                          const varnit::Value& image_sets);

  const varnit::TestbedRef& testbed() const { return testbed_; }
  bool invoke_clean() const { return invoke_clean_; }
  /// Test-bed alias -> actual device name, made at construction.
  const varnit::Map& _testbed_device_alias_to_name() const { return alias_to_name_; }
  /// Device name -> the group that brought it in; nothing until the first group expansion.
  const varnit::Value& device_name_to_group() const { return device_name_to_group_; }

 private:
  void load_images(const varnit::Value& content, bool& done_loading);
  std::unordered_map<std::string, bool>* checked_images() {
    return checked_images_ ? &*checked_images_ : nullptr;
  }

  varnit::TestbedRef testbed_;
  bool invoke_clean_ = true;
  varnit::Value default_cleaner_cls_;
  varnit::Map alias_to_name_;
  varnit::Value device_name_to_group_;
  // While a load pass runs: whether each local image location it checked is a regular file, so
  // that a location many devices share is looked at once.
  std::optional<std::unordered_map<std::string, bool>> checked_images_;
  // What the load under way read (the test bed, the clean files) and what the clean files' aliases
  // and platform and group expansion added: `load` starts it afresh and ends it.
  varnit::AmplificationBudget amplification_{"the clean information"};
};

class WispenFileLoader : public BaseWispenFileLoader {
 public:
  /// A loader validating against `production_clean_schema`.
  explicit WispenFileLoader(WispenFileLoaderArgs args = {});

  /// As the base's `load`, over a default with an empty `bringup` section; resolves the bring-up
  /// entry's class. AssertionFailedError for more than one bring-up entry; MissingAttributeError
  /// when its module lacks the class.
  varnit::Value load(const std::vector<varnit::Value>& clean_files, LoadArgs args = {}) override;

  /// The base's post-processing, then the bring-up entry's `class` from its `module`.
  varnit::Value post_process_content(varnit::Value content) override;

  /// The key of the resolved bring-up entry, or nullopt.
  const std::optional<std::string>& bringup_class_name() const { return bringup_class_name_; }

 private:
  std::optional<std::string> bringup_class_name_;
};

}  // namespace wispen::loader
