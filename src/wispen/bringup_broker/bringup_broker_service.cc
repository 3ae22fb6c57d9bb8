// The bring-up broker as the run drives it, in a library of its own that the run opens only when
// it brings a topology up: a clean-only run then maps none of the broker's transport, and starts
// and forks faster.
#include "wispen/bringup_broker/bring_up.h"
#include "wispen/support/bringup_service.h"

namespace {

using wispen::support::BringUpArgs;
using wispen::support::BringUpService;

class BrokerService : public BringUpService {
 public:
  explicit BrokerService(BringUpArgs args)
      : broker_({.orchestrator = args.orchestrator,
                 .clean_files = args.clean_files,
                 .bringup_log_level = args.bringup_log_level,
                 .clean_config = args.clean_config,
                 .bringup_clean_config = args.bringup_clean_config,
                 .debug = args.debug,
                 .help_requested = args.help_requested,
                 .kwargs = args.kwargs}) {}

  void enter() override { broker_.enter(); }
  void exit(std::exception_ptr interrupt) override { broker_.exit(interrupt); }
  varnit::Value topology_config() override { return broker_.topology_config(); }
  varnit::Value output_clean_config() override { return broker_.output_clean_config(); }
  void set_interactive(bool interactive) override { broker_.set_interactive(interactive); }
  varnit::Value cli_usage_details() override { return broker_.cli_usage_details(); }
  varnit::Value cli_help_details() override { return broker_.cli_help_details(); }

 private:
  wispen::bringup_broker::BringUp broker_;
};

}  // namespace

// Looked up by name when the library is opened; throws what the broker's construction throws.
extern "C" std::unique_ptr<BringUpService> wispen_make_bringup_broker_service(BringUpArgs args) {
  return std::make_unique<BrokerService>(std::move(args));
}
