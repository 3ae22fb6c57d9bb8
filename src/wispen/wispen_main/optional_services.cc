/*
 * Looks up two plug-in modules through the class registry and keeps what they offer in one
 * process-wide value. bind_optional_services fills a fresh OptionalServices and returns it without
 * touching the shared one; set_optional_services stores such a value, and optional_services hands
 * out a reference to it. A configured uploader must be registered before the binding, because the
 * module is looked up at that moment.
 */
#include "wispen/wispen_main/optional_services.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "varnit/core/error.h"

namespace wispen::wispen_main {

namespace {

// Built on first use, so it is ready whatever the order of static initialisation.
OptionalServices& bound_services() {
  static OptionalServices services;
  return services;
}

void bind_uploader(varnit::Registry& registry, OptionalServices& services) {
  try {
    varnit::ModulePtr module = registry.import_module(kLogArchiveUploaderModule);
    const varnit::Value& value = module->attribute("upload_via_rest");
    auto uploader =
        value.is_object() ? std::dynamic_pointer_cast<UploadViaRest>(value.as_object()) : nullptr;
    if (!uploader) {
      // Thrown only to reach the catch below: a value of the wrong type ends as an absent
      // uploader.
      throw varnit::WrongTypeError("upload_via_rest is not an uploader but a " + value.type_name());
    }
    services.upload_via_rest = uploader->upload;
    services.INTERNAL = true;
  } catch (const std::exception&) {
    // Both fields change together, so INTERNAL cannot stay true without an uploader.
    services.upload_via_rest.reset();
    services.INTERNAL = false;
  }
}

void bind_file_server_starter(varnit::Registry& registry, OptionalServices& services) {
  varnit::Value starter;
  try {
    starter = registry.import_module(kFileServerPluginModule)->attribute("start_servers");
  } catch (const varnit::ClassNotFoundError&) {
    return;
  } catch (const varnit::MissingAttributeError&) {
    return;
  } catch (const varnit::PluginLoadError&) {
    // The library or one it needs could not be loaded; an OsError of its registration is no
    // binding failure and stops the load.
    return;
  }
  std::shared_ptr<FileServerStarter> typed;
  if (starter.is_object())
    typed = std::dynamic_pointer_cast<FileServerStarter>(starter.as_object());
  // Checked outside the try, so a wrong type reaches the caller; a value that is no object leaves
  // `typed` null and ends here too.
  if (!typed) {
    throw varnit::WrongTypeError(
        fmt::format("'{}.start_servers' is not a file-server starter but a {}",
                    kFileServerPluginModule, starter.type_name()));
  }
  services.start_servers = std::move(typed);
}

}  // namespace

void register_configured_uploader(varnit::Registry& registry) {
  if (std::optional<varnit::LogArchiveUploader> uploader = varnit::find_upload_via_rest()) {
    registry.add_value(kLogArchiveUploaderModule, "upload_via_rest",
                       varnit::ObjectRef(std::make_shared<UploadViaRest>(std::move(*uploader))));
  }
}

OptionalServices bind_optional_services(varnit::Registry& registry) {
  OptionalServices services;
  bind_uploader(registry, services);
  bind_file_server_starter(registry, services);
  return services;
}

const OptionalServices& optional_services() { return bound_services(); }

void set_optional_services(OptionalServices services) { bound_services() = std::move(services); }

}  // namespace wispen::wispen_main
