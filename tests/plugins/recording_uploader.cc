// Stand-in for the framework's log-archive uploader module: offers `upload_via_rest`.
#include <memory>
#include <string>

#include "recording.h"
#include "varnit/registry.h"
#include "wispen/wispen_main/optional_services.h"

namespace {

class RecordingUploader : public varnit::Object {
 public:
  std::string type_name() const override { return "RecordingUploader"; }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_value(wispen::wispen_main::kLogArchiveUploaderModule, "upload_via_rest",
                     varnit::ObjectRef(std::make_shared<RecordingUploader>()));
}
