// Stand-in for the framework's log-archive uploader module: offers `upload_via_rest`, which
// records each upload. With $WISPEN_TEST_UPLOAD_INTERRUPT set it also sends SIGINT to the run (a
// Control-C during the upload) before it answers.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "recording.h"
#include "varnit/core/registry.h"
#include "wispen/wispen_main/optional_services.h"

// Records the archive it is given and answers as a service that accepted it.
varnit::HttpReply record_upload(const std::optional<std::string>& archive) {
  wispen_test_plugins::record("upload_via_rest " + archive.value_or("None"));
  if (!wispen_test_plugins::env("WISPEN_TEST_UPLOAD_INTERRUPT").empty()) ::kill(::getpid(), SIGINT);
  return {.url = "http://127.0.0.1/upload",
          .status_code = 200,
          .reason = "OK",
          .body = R"({"log_viewer_link": "http://127.0.0.1/logs/1"})"};
}

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_value(
      wispen::wispen_main::kLogArchiveUploaderModule, "upload_via_rest",
      varnit::ObjectRef(std::make_shared<wispen::wispen_main::UploadViaRest>(record_upload)));
}
