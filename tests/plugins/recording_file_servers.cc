// Stand-in for the companion library's file-server plug-in: records each start and stop.
// $WISPEN_TEST_FILE_SERVER_COUNT servers are started (default 2); the server whose number is in
// $WISPEN_TEST_FILE_SERVER_FAIL_EXIT fails to stop; the one in $WISPEN_TEST_FILE_SERVER_INTERRUPT
// sends SIGINT to the run (a Control-C while it stops) and returns.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "recording.h"
#include "varnit/core/registry.h"
#include "varnit/yaml/testbed.h"
#include "wispen/wispen_main/optional_services.h"

namespace {

using wispen_test_plugins::env;
using wispen_test_plugins::record;

class RecordingFileServer : public wispen::wispen_main::FileServer {
 public:
  explicit RecordingFileServer(int number) : number_(number) {}
  std::string type_name() const override { return "RecordingFileServer"; }
  void exit() override {
    record("file server " + std::to_string(number_) + " exit");
    if (env("WISPEN_TEST_FILE_SERVER_FAIL_EXIT") == std::to_string(number_)) {
      throw varnit::OsError("file server " + std::to_string(number_) + " would not stop");
    }
    if (env("WISPEN_TEST_FILE_SERVER_INTERRUPT") == std::to_string(number_)) {
      ::kill(::getpid(), SIGINT);
    }
  }

 private:
  int number_;
};

class RecordingStarter : public wispen::wispen_main::FileServerStarter {
 public:
  std::string type_name() const override { return "RecordingStarter"; }
  std::vector<varnit::ObjectRef> start_servers(const std::shared_ptr<varnit::Testbed>& testbed,
                                               const varnit::Value& runinfo_dir) override {
    record("start_servers " + (testbed ? testbed->name() : std::string("None")) + " " +
           (runinfo_dir.is_text() ? runinfo_dir.as_text() : std::string("None")));
    std::string count = env("WISPEN_TEST_FILE_SERVER_COUNT");
    int n = count.empty() ? 2 : std::stoi(count);
    std::vector<varnit::ObjectRef> servers;
    for (int i = 1; i <= n; ++i) servers.push_back(std::make_shared<RecordingFileServer>(i));
    return servers;
  }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_value(wispen::wispen_main::kFileServerPluginModule, "start_servers",
                     varnit::ObjectRef(std::make_shared<RecordingStarter>()));
}
