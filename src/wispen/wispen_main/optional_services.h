// The outside services a run uses when they are installed: the framework's log-archive uploader
// and the companion library's file-server starter. Whether each is present is decided once, when
// the program module loads, by importing its plug-in module through the class registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnit/core/registry.h"
#include "varnit/core/value.h"
#include "varnit/net/log_archive_uploader.h"

namespace varnit {
class Testbed;
}

namespace wispen::wispen_main {

/// The plug-in module that offers `upload_via_rest`, the log-archive uploader.
inline constexpr const char* kLogArchiveUploaderModule = "varnit.orvane.uploadlirra";
/// The plug-in module that offers `start_servers`, the file-server starter.
inline constexpr const char* kFileServerPluginModule =
    "oskera.libs.filetransferutils.fileserver.plugin";

/// A file server started for a run; `exit` stops it.
class FileServer : public varnit::Object {
 public:
  /// Stops the server. Throws what stopping throws.
  virtual void exit() = 0;
};

/// The file-server starter, registered by its plug-in as the value `start_servers`.
class FileServerStarter : public varnit::Object {
 public:
  /// Starts the file servers the test bed asks for, logging into `runinfo_dir` (a path, or
  /// nothing); returns them in order (each a FileServer). Throws what starting throws.
  virtual std::vector<varnit::ObjectRef> start_servers(
      const std::shared_ptr<varnit::Testbed>& testbed, const varnit::Value& runinfo_dir) = 0;
};

/// The log-archive uploader as a module value: the value `upload_via_rest` of the uploader module.
class UploadViaRest : public varnit::Object {
 public:
  explicit UploadViaRest(varnit::LogArchiveUploader upload) : upload(std::move(upload)) {}
  std::string type_name() const override { return "UploadViaRest"; }
  varnit::LogArchiveUploader upload;
};

/// What was bound at load.
struct OptionalServices {
  /// Whether the log-archive uploader could be bound.
  bool INTERNAL = false;
  /// The uploader (the module's value `upload_via_rest`); set exactly when INTERNAL is true.
  std::optional<varnit::LogArchiveUploader> upload_via_rest;
  /// The file-server starter, or null when its plug-in is not installed.
  std::shared_ptr<FileServerStarter> start_servers;
};

/// Registers this installation's own uploader (the one for the configured log-archive address,
/// see varnit/net/log_archive_uploader.h) as the uploader module, when an address is configured.
/// Throws what the registry throws.
void register_configured_uploader(varnit::Registry& registry);

/// Binds both services through `registry`. Any ordinary failure while binding the uploader leaves
/// it absent (a value that is no UploadViaRest included). Of the file-server starter only a binding
/// failure is absorbed (no such module, no `start_servers` in it, or a library it needs that cannot
/// be loaded); any other failure while its module loads is thrown, and so is WrongTypeError for a
/// `start_servers` that is not a FileServerStarter.
OptionalServices bind_optional_services(varnit::Registry& registry);

/// The services bound when the program module loaded (all absent before).
const OptionalServices& optional_services();
/// Replaces the services bound at load (the module's load step).
void set_optional_services(OptionalServices services);

}  // namespace wispen::wispen_main
