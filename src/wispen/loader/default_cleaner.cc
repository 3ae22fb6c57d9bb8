// The default cleaner class: set by the caller, offered by an installed plug-in, or the fallback.
#include <fmt/format.h>

#include "varnit/core/entry_points.h"
#include "varnit/core/registry.h"
#include "varnit/log/logging.h"
#include "varnit/log/warnings.h"
#include "wispen/loader/loadcore.h"

namespace wispen::loader {

varnit::Value BaseWispenFileLoader::default_cleaner_cls() {
  if (truthy(default_cleaner_cls_)) return default_cleaner_cls_;
  for (const varnit::EntryPoint& entry : varnit::entry_points(DEFAULT_WISPEN_ENTRYPOINT)) {
    if (entry.name != DEFAULT_WISPEN_CLEANER_CLS_ENTRYPOINT_KEY) {
      throw varnit::InvalidValueError(
          fmt::format("Unknown {} entrypoint: {}", kModuleName, entry.name));
    }
    varnit::get_logger(kModuleName)
        .debug(fmt::format("Loading default {} from {}", entry.name, entry.module));
    try {
      // Stored as it is: a plug-in's entry is trusted to name a cleaner class.
      default_cleaner_cls_ = entry.load();
      return default_cleaner_cls_;
    } catch (const std::exception& e) {
      varnit::warn(fmt::format("Could not load {} from {}. Caught: \n{}", entry.name, entry.module,
                               e.what()),
                   varnit::WarningCategory::kImportWarning, kModuleName);
    }
  }
  try {
    default_cleaner_cls_ = varnit::import_from_name(DEFAULT_CLEANER_CLS);
    return default_cleaner_cls_;
  } catch (const varnit::ClassNotFoundError&) {
  } catch (const varnit::MissingAttributeError&) {
  } catch (const varnit::OsError&) {
  }
  return varnit::Value();
}

}  // namespace wispen::loader
