#include "wispen/reporter/standalone.h"

#include <functional>

#include "varnit/log/logging.h"
#include "varnit/process/closing_failure.h"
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
  // running; the failures are combined once all have run (an interrupt wins, see
  // combine_failures). The steps keep the run's results: an interrupt that arrives meanwhile
  // waits until they are done, unless the user interrupts again (see SignalActionsHeld). Then the
  // server, which may be stuck in its write, is not asked anything more: it is stopped.
  std::exception_ptr failure;
  bool interrupted = false;
  auto attempt = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      interrupted = interrupted || !varnit::failure_is<std::exception>(std::current_exception());
      failure = varnit::combine_failures(failure, std::current_exception());
    }
  };
  auto client = [this]() -> varnit::ReportClient& {
    if (!client_) {
      throw varnit::MissingAttributeError("the run reporter has no report client: never started");
    }
    return *client_;
  };
  auto ask_server = [&](const std::function<void()>& request) {
    attempt([&] {
      if (!interrupted) request();
    });
  };
  // Called while the clean step's interrupt is on its way out (its closing), the stop settles
  // what that interrupt cut short: one more interrupt is enough to stop waiting.
  const std::exception_ptr in_flight = std::current_exception();
  const bool after_interrupt = in_flight && !varnit::failure_is<std::exception>(in_flight);
  {
    varnit::SignalActionsHeld held("the report to be closed and written", after_interrupt);
    ask_server([&] { client().stop_plugin(); });
    ask_server([&] { client().stop_testsuite(); });
    ask_server([&] { client().generate_report(); });
    attempt([&] { client().disable_forked(); });
    attempt([&] { client().close(); });
    attempt([&] {
      if (!server_) {
        throw varnit::MissingAttributeError("the run reporter has no report server: never started");
      }
      if (interrupted) {
        server_->abandon_server();
      } else {
        server_->stop_server();
      }
    });
  }
  // An interrupt held meanwhile is this step's failure, so no later step of the run inherits it.
  attempt([] { varnit::check_signals(); });
  if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<varnit::Explorer> WispenReporter::details() const {
  if (client_ == nullptr) return nullptr;
  return std::make_shared<varnit::Explorer>(client_);
}

}  // namespace wispen
