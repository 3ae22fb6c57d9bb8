// The names the bring-up worker serves for an orchestrator object.
#include <fmt/format.h>

#include "varnit/core/error.h"
#include "wispen/bringup_bases/bringup_worker_base.h"

namespace wispen {

using bringup_broker::served_attribute;
using bringup_broker::served_operation;
using varnit::List;
using varnit::Value;

namespace {

// An operation without parameters of its own.
bringup_broker::ServedName served_action(const char* name, std::function<void()> action) {
  // `name` is kept as a bare pointer, so it must outlive the returned operation; the callers below
  // pass string literals.
  return served_operation([name, action = std::move(action)](const List& params) {
    if (!params.empty()) {
      // The object itself counts as an argument, as for a Python method: one stray parameter is
      // reported as 2 given against the 1 allowed.
      throw varnit::WrongTypeError(fmt::format("{}() takes 1 positional argument but {} were given",
                                               name, params.size() + 1));
    }
    action();
    return Value();
  });
}

}  // namespace

// The lambdas hold `this`, so the table must not be used after the object is gone. The attribute
// lambdas read their member when they are invoked, not when the table is built, so they return a
// test bed configuration that was changed or replaced in between.
bringup_broker::ServedNames BringUpWorkerBase::served_names() {
  return {
      {"update_help", served_action("update_help", [this] { update_help(); })},
      {"launch_topology", served_action("launch_topology", [this] { launch_topology(); })},
      {"tear_down_topology", served_action("tear_down_topology", [this] { tear_down_topology(); })},
      {"set_interactive", served_operation([this](const List& params) {
         // Exactly one parameter is accepted; with the object counted, an empty list is reported
         // as 1 given against the 2 required.
         if (params.size() != 1) {
           throw varnit::WrongTypeError(
               fmt::format("set_interactive() takes 2 positional arguments but {} were given",
                           params.size() + 1));
         }
         set_interactive(params.front());
         return Value();
       })},
      {"testbed_config", served_attribute([this] { return testbed_config; })},
      {"output_clean_config", served_attribute([this] { return output_clean_config(); })},
      {"topology_name", served_attribute([this] { return topology_name; })},
      {"cli_help_details", served_attribute([this] { return cli_help_details; })},
      {"cli_usage_details", served_attribute([this] { return cli_usage_details; })},
      {"interactive", served_attribute([this] { return interactive; })},
      {"help", served_attribute([this] { return help; })},
      {"logical_devices", served_attribute([this] { return logical_devices(); })},
  };
}

}  // namespace wispen
