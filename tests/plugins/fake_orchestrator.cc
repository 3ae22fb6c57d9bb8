// Orchestrator plug-ins for the broker's tests (module "wispen_test.orchestrators"), on the real
// life cycle of the orchestrator base. What they do is set by keyword arguments the broker hands
// on:
//   devices       the logical device names (no logical test bed needed)
//   fail_setup    construction fails with this text
//   hang_setup    construction never ends (until a signal ends the process)
//   end_setup     construction ends the worker as `end_code` or `end_signal` say
//   launch        "fail": the launch fails through _raise_exception; "refuse": the plug-in's own
//                 launch_topology fails before the base's, so the worker goes on serving; "slow":
//                 it takes `launch_ms`; "end": it ends the worker as `end_code` or `end_signal` say
//   end_code      the exit code the worker ends with (_exit)
//   end_signal    the signal that kills the worker (its default action, whatever handler is set)
//   teardown      "fail": the teardown fails; "slow": it takes `teardown_ms`; "crash": the worker
//                 ends with exit code 3 in the middle of it
//   no_usage      its list of usage fragments is nothing
// Besides the base's names it serves `records`, `nothing`, `big` and `shapes` (and, with
// `serve_private`, a name no worker may serve).
// Each call is appended to $WISPEN_TEST_RECORD_FILE ("launch", "teardown", ...) and to the served
// attribute `records`, a name the plug-in adds to the base's table.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "recording.h"
#include "varnit/core/error.h"
#include "varnit/core/registry.h"
#include "wispen/bringup_bases/orchestrator_registration.h"

namespace {

using varnit::Value;
using wispen_test_plugins::record;

class FakeOrchestrator : public wispen::BringUpWorkerBase {
 public:
  void setup(const wispen::BringUpWorkerArgs& args) override {
    settings_ = args.kwargs;
    note("construct");
    if (const Value* text = settings_.find("fail_setup"))
      throw varnit::InvalidValueError(text->as_text());
    if (varnit::truthy(setting("hang_setup"))) {
      for (;;) ::pause();
    }
    if (varnit::truthy(setting("end_setup"))) end_worker();
    if (const Value* devices = settings_.find("devices")) {
      class_attributes().logical_devices = *devices;
    }
  }

  void launch_topology() override {
    if (setting("launch") == Value("refuse")) {
      note("refuse launch");
      throw varnit::InvalidValueError("launch refused");
    }
    BringUpWorkerBase::launch_topology();
  }

  asio::awaitable<void> _launch_topology() override {
    note("launch");
    if (setting("launch") == Value("fail")) throw varnit::InvalidValueError("launch failed");
    if (setting("launch") == Value("end")) end_worker();
    if (setting("launch") == Value("slow")) {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(setting("launch_ms").as_int()));
      co_await timer.async_wait(asio::use_awaitable);
    }
    testbed_config = Value::map({{"devices", Value::map({{"vm1", Value::map()}})}});
    co_return;
  }

  // The launched devices need no clean.
  void _wait_for_devices_to_be_ready() override {}

  asio::awaitable<void> _tear_down_topology() override {
    note("teardown");
    Value how = setting("teardown");
    if (how == Value("slow")) {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(setting("teardown_ms").as_int()));
      co_await timer.async_wait(asio::use_awaitable);
    } else if (how == Value("crash")) {
      ::_exit(3);
    } else if (how == Value("fail")) {
      throw varnit::InvalidValueError("teardown failed");
    }
    note("torn down");
  }

  void update_help() override {
    BringUpWorkerBase::update_help();
    if (varnit::truthy(setting("no_usage"))) cli_usage_details = Value();
    note("update_help");
  }

  wispen::bringup_broker::ServedNames served_names() override {
    auto names = BringUpWorkerBase::served_names();
    using wispen::bringup_broker::served_attribute;
    names.emplace_back("records", served_attribute([this] { return Value(records_); }));
    // For the wire: an attribute that is nothing, a reply over 512 KiB, and a mapping whose key
    // order, nothing and 64-bit integer must survive the trip.
    names.emplace_back("nothing", served_attribute([] { return Value(); }));
    names.emplace_back("big", served_attribute([] { return Value(std::string(600 * 1024, 'x')); }));
    if (varnit::truthy(setting("serve_private"))) {
      names.emplace_back("_private", served_attribute([] { return Value(1); }));
    }
    names.emplace_back(
        "shapes", served_attribute([] {
          return Value::map({{"zeta", 1}, {"alpha", Value()}, {"big", int64_t{1} << 40}});
        }));
    return names;
  }

 private:
  Value setting(const char* name) const {
    const Value* value = settings_.find(name);
    return value ? *value : Value();
  }
  // Ends the worker at once as `end_signal` or `end_code` say.
  void end_worker() const {
    if (const Value* signo = settings_.find("end_signal")) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(static_cast<int>(signo->as_int()), SIG_DFL);  // a sanitizer's handler too
      ::raise(static_cast<int>(signo->as_int()));
    }
    const Value code = setting("end_code");
    ::_exit(code.is_int() ? static_cast<int>(code.as_int()) : 0);
  }
  void note(const std::string& call) {
    records_.emplace_back(call);
    record(call);
  }

  varnit::Map settings_;
  varnit::List records_;
};

class OtherOrchestrator : public FakeOrchestrator {};

class NotAnOrchestrator : public varnit::Object {
 public:
  std::string type_name() const override { return "NotAnOrchestrator"; }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  const std::string module = WISPEN_TEST_MODULE_NAME;
  auto fake = wispen::register_orchestrator_class<FakeOrchestrator>(
      registry, module, "FakeOrchestrator", "Pretends to launch devices.", {"fake_vm"});
  registry.add_class(module, "OtherOrchestrator", "Another one.", fake,
                     [](const varnit::Map& kwargs) -> varnit::ObjectRef {
                       return wispen::make_bringup_worker<OtherOrchestrator>(
                           wispen::BringUpWorkerArgs::from_kwargs(kwargs));
                     });
  registry.add_class(module, "NotAnOrchestrator", "No orchestrator at all.", nullptr,
                     [](const varnit::Map&) -> varnit::ObjectRef {
                       return std::make_shared<NotAnOrchestrator>();
                     });
}
