/*
 * Brackets a run between launching and tearing down a topology, and settles the log level for it.
 * enter and exit reach the launch and teardown operations only when logical_devices() is truthy;
 * those operations and _set_log_level throw here and are for a derived class to override. The
 * getters at the end read one process-wide set of attributes, so a change made through
 * class_attributes() shows in every object that uses them.
 */
#include "wispen/bases/bringup_base.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "varnit/event_loop.h"
#include "varnit/logging.h"
#include "varnit/value_text.h"
#include "wispen/bases.h"

namespace wispen {

namespace {

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, so each char goes in as unsigned.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Matches lower-case names only, so callers lower theirs first; an unknown name gives info and no
// error.
int bringup_level_named(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {{"debug", varnit::kDebug},
                                                                 {"info", varnit::kInfo},
                                                                 {"warning", varnit::kWarning},
                                                                 {"error", varnit::kError},
                                                                 {"critical", varnit::kCritical}};
  for (const auto& [level_name, level] : kLevels) {
    if (level_name == name) return level;
  }
  return varnit::kInfo;
}

BringUpBase::ClassAttributes& BringUpBase::class_attributes() {
  static auto* attributes = new ClassAttributes();  // never freed: exit hooks may read it
  return *attributes;
}

void BringUpBase::launch_topology() { throw varnit::NotImplementedError(""); }

void BringUpBase::tear_down_topology() { throw varnit::NotImplementedError(""); }

void BringUpBase::_set_log_level(int) { throw varnit::NotImplementedError(""); }

BringUpBase& BringUpBase::enter() {
  called_as_context_mgr = true;
  bases_logger().info("Launching dynamic topology ...");
  if (varnit::truthy(logical_devices())) launch_topology();
  return *this;
}

// The exception passed in is not looked at: success and failure take the same path, and the result
// is false either way.
bool BringUpBase::exit(std::exception_ptr) {
  bases_logger().info("Tearing down dynamic topology ...");
  if (varnit::truthy(logical_devices())) tear_down_topology();
  return false;
}

void BringUpBase::_derive_and_set_log_level() {
  varnit::Value configured;
  varnit::Value settings = bringup_clean_config();
  if (settings.is_map() && settings.contains("log_level")) {
    configured = settings["log_level"];
  } else {
    bases_logger().debug("Did not find bringup/log_level in clean configuration.");
  }

  int level = varnit::kInfo;
  // bringup_log_level wins over the configured level and may be of any type, since its text form
  // is looked up. The configured one must be a text, but its type is checked only when it is used.
  if (varnit::truthy(bringup_log_level)) {
    level = bringup_level_named(lower(varnit::text_form(bringup_log_level)));
  } else if (varnit::truthy(configured)) {
    if (!configured.is_text()) {
      throw varnit::MissingAttributeError(
          fmt::format("bringup/log_level: a level name is needed, not '{}' ({})",
                      varnit::text_form(configured), configured.type_name()));
    }
    level = bringup_level_named(lower(configured.as_text()));
  }

  // The event loop's logger does not follow the level one to one: debug gives it info, each other
  // level warning.
  varnit::get_logger(varnit::kEventLoopLogger)
      .set_level(level == varnit::kDebug ? varnit::kInfo : varnit::kWarning);
  _set_log_level(level);
}

varnit::Value BringUpBase::logical_devices() const { return class_attributes().logical_devices; }

varnit::Value BringUpBase::output_clean_config() const {
  return class_attributes().output_clean_config;
}

varnit::Value BringUpBase::bringup_clean_config() const {
  return class_attributes().bringup_clean_config;
}

}  // namespace wispen
