// Base classes of the tool's plug-ins (module "varnit.wispen.bases"): the cleaner base
// `BaseCleaner` and its class factory `WispenFactory`. The bring-up bases, `BringUpBase` and the
// orchestrator base `BringUpWorkerBase`, are in wispen/bringup_bases/.
//
// A cleaner plug-in derives from BaseCleaner, overrides `clean` (and `clean_argspec` when its
// `clean` takes `steps` or `reporter`), and registers its class with BaseCleaner as base:
//
//   registry.add_class<MyCleaner>("my.cleaners", "MyCleaner", "Cleans my devices.",
//                                 "varnit.wispen.bases.BaseCleaner");
//
// Cleaner objects are made through WispenFactory: the keyword `class` picks the class to make, and
// every other keyword becomes a field of the object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "varnit/core/value.h"
#include "varnit/log/logging.h"
#include "wispen/cleaner_base/clean_contract.h"

namespace wispen {

// Module values of "varnit.wispen.bases".
inline constexpr bool kWispenInfra = true;
/// Task-log name pattern of the micro-clean's child processes.
inline constexpr std::string_view AUTOCONFIG_FORKED_LOG_PATTERN =
    "{parent}_DeviceLaunch_:pid-{pid}";
/// The level given to the module's loggers when it is loaded.
inline constexpr int level_to_set = varnit::kWarning;
/// Time stamp appended to a topology name.
inline constexpr std::string_view TIME_FORMAT = "%Y%b%d_%H:%M:%S.%f";
inline constexpr std::string_view LOGICAL_DEVICE_KEYS_TO_IGNORE[] = {"logical"};
inline constexpr std::string_view LOGICAL_INTERFACE_KEYS_TO_IGNORE[] = {"type", "alias",
                                                                        "boundToInterface"};
inline constexpr int DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES = 45;
inline constexpr int SECONDS_PER_MINUTE = 60;

inline constexpr const char* kBasesModule = "varnit.wispen.bases";
inline constexpr const char* kBasesLogger = "varnit.wispen.bases";

/// The module logger, "varnit.wispen.bases".
varnit::Logger& bases_logger();

/// Loads the module once per process: loads the signal handling (SIGUSR1 opens the debugging
/// console from then on), registers its values, `BaseCleaner`, `BringUpBase` and
/// `BringUpWorkerBase` in the registry and sets the module logger and the framework's test-bed
/// loader logger ("varnit.topology.loader") to `level_to_set`. Throws what the registry throws,
/// and OsError when SIGUSR1 cannot be routed, on the first call. Defined beside the bring-up
/// bases (bringup_bases/bases_module.cc), which may include the signal handling.
void load_bases_module();

/// The registered class `BaseCleaner` (loads the module).
varnit::ClassRef base_cleaner_class();

/// The cleaner base: every keyword it is made with becomes a field of the same name.
class BaseCleaner : public varnit::Object, public Cleaner {
 public:
  /// Takes each keyword as a field, in order (values shared, not copied).
  explicit BaseCleaner(const varnit::Map& kwargs);

  /// Does nothing; plug-ins override it.
  void clean(const CleanArguments& args) override;
  /// `clean(device)`.
  varnit::FullArgSpec clean_argspec() const override;
  /// The name of the class it was made as ("BaseCleaner" when made without the factory).
  std::string class_name() const override;
  /// The documentation text of the class it was made as.
  std::string class_doc() const override;
  std::string type_name() const override { return class_name(); }

  /// The fields, in the order they were given.
  const varnit::Map& fields() const { return fields_; }
  /// Whether the field `name` exists.
  bool has_field(std::string_view name) const { return fields_.contains(name); }
  /// The field `name`. Throws MissingAttributeError naming the cleaner and the field.
  const varnit::Value& field(std::string_view name) const;
  /// Sets the field `name`.
  void set_field(std::string name, varnit::Value value) { fields_.set(std::move(name), value); }

  /// The class the factory made it as, or null when it was made directly.
  const varnit::ClassRef& cls() const { return class_; }

 private:
  friend class WispenFactory;
  varnit::Map fields_;
  varnit::ClassRef class_;
};

/// The class factory of BaseCleaner and every class derived from it.
class WispenFactory {
 public:
  /// Makes an object of `called` (BaseCleaner or a class derived from it), or of the class that
  /// the keyword `class` gives, which must derive from `called` (or be it); `class` itself is not
  /// passed on. Throws WrongTypeError when `class` is not a class, when it does not derive from
  /// `called` ("'<class>' is not a subclass of class '<called>'") and for positional arguments;
  /// and what the class's construction throws.
  static varnit::ObjectRef call(const varnit::ClassRef& called, const varnit::List& args,
                                const varnit::Map& kwargs);
};

}  // namespace wispen
