#include "wispen/reporter/standalone.h"

#include <functional>

#include "varnit/log/logging.h"
#include "varnit/process/signals.h"

namespace wispen {

WispenReporter::WispenReporter(std::string directory, varnit::Value logfile)
    : directory_(std::move(directory)), logfile_(std::move(logfile)) {}

void WispenReporter::start(const ReporterStartArgs& args) {
  varnit::get_logger(kStandaloneLogger).debug("Creating instance of Reporter Server");
  server_ = std::make_shared<varnit::ReportServer>(directory_);
  server_->start_server();
  socketpath_ = server_->socketpath();
  client_ = std::make_shared<varnit::ReportClient>(*socketpath_);
  client_->connect();
  client_->enable_forked();

  varnit::Map suite_args{{"id", "Wispen"}, {"type", "CleanSuite"}};
  varnit::Map plugin_args{
      {"id", "Standalone-1"}, {"name", "Wispen"}, {"type", "Standalone"}, {"logfile", logfile_}};
  if (varnit::truthy(args.result_id)) suite_args.set("id", args.result_id);
  if (varnit::truthy(args.testbed)) suite_args.set("testbed", args.testbed);
  if (varnit::truthy(args.clean_files)) plugin_args.set("clean_files", args.clean_files);
  if (varnit::truthy(args.submitter)) suite_args.set("submitter", args.submitter);
  if (varnit::truthy(args.user)) suite_args.set("user", args.user);
  if (varnit::truthy(args.cli)) suite_args.set("cli", args.cli);
  if (varnit::truthy(args.host)) suite_args.set("host", args.host);
  client_->start_testsuite(suite_args);
  client_->start_plugin(plugin_args);
}

void WispenReporter::stop() {
  // Every step is tried, so that a failing step (say, writing the report) never leaves the server
  // running; the first failure is raised once all have run. The steps keep the run's results:
  // an interrupt that arrives meanwhile waits until they are done.
  std::exception_ptr first;
  auto attempt = [&first](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception&) {
      if (!first) first = std::current_exception();
    }
  };
  auto client = [this]() -> varnit::ReportClient& {
    if (!client_) {
      throw varnit::MissingAttributeError("the run reporter has no report client: never started");
    }
    return *client_;
  };
  {
    varnit::SignalActionsHeld held;
    attempt([&] { client().stop_plugin(); });
    attempt([&] { client().stop_testsuite(); });
    attempt([&] { client().generate_report(); });
    attempt([&] { client().disable_forked(); });
    attempt([&] { client().close(); });
    attempt([this] {
      if (!server_) {
        throw varnit::MissingAttributeError("the run reporter has no report server: never started");
      }
      server_->stop_server();
    });
  }
  // The interrupt is this step's failure, so no later step of the run inherits it; a step that
  // failed already stays the failure raised, and the run ends as after the interrupt.
  try {
    varnit::check_signals();
  } catch (const varnit::KeyboardInterrupt&) {
    if (!first) throw;
  }
  if (first) std::rethrow_exception(first);
}

std::shared_ptr<varnit::Explorer> WispenReporter::details() const {
  if (client_ == nullptr) return nullptr;
  return std::make_shared<varnit::Explorer>(client_);
}

}  // namespace wispen
