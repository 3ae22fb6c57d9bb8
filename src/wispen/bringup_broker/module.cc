/*
 * Publishes the broker's constants and its `BringUp` class in the process-wide registry, once per
 * process. `bring_up_class()` triggers the load and then hands out the class reference that the
 * load stored. The registry creates objects through a factory that turns a keyword map into
 * `BringUpParams`. The class reference and the debug flag are function-local statics, so each is
 * initialised on first use.
 */
#include "wispen/bringup_broker/module.h"

#include <mutex>

#include "varnit/core/registry.h"
#include "wispen/bringup_bases/orchestrator_registration.h"
#include "wispen/bringup_broker/bring_up.h"
#include "wispen/bringup_options/bringup_broker_settings.h"
#include "wispen/bringup_rpc/bringup_connection.h"
#include "wispen/bringup_rpc/bringup_rpc.h"
#include "wispen/bringup_rpc/bringup_server_shutdown.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/loader/loadcore.h"
#include "wispen/topology_signals/topology_signals.h"

namespace wispen::bringup_broker {

namespace {

// Holds a default-constructed reference until the load's last step assigns it, so read it only
// after `load_bringup_broker_module()` has returned.
varnit::ClassRef& registered_bring_up() {
  static varnit::ClassRef ref;
  return ref;
}

// The class's factory: the six named keywords by name, every other one handed on.
varnit::ObjectRef make_bring_up(const varnit::Map& kwargs) {
  // A keyword that is not passed leaves its field as `BringUpParams` initialises it. For example,
  // {"orchestrator": X, "devices": ["R1"]} sets `params.orchestrator` to X and leaves "devices" as
  // the one entry of `params.kwargs`.
  BringUpParams params;
  for (const auto& entry : kwargs) {
    if (entry.key == "orchestrator") {
      params.orchestrator = entry.value;
    } else if (entry.key == "clean_files") {
      params.clean_files = entry.value;
    } else if (entry.key == "bringup_log_level") {
      params.bringup_log_level = entry.value;
    } else if (entry.key == "clean_config") {
      params.clean_config = entry.value;
    } else if (entry.key == "bringup_clean_config") {
      params.bringup_clean_config = entry.value;
    } else if (entry.key == "debug") {
      // Unlike the other named keywords, which keep the value as given, this one is reduced to its
      // truth value.
      params.debug = varnit::truthy(entry.value);
    } else {
      params.kwargs.set(entry.key, entry.value);
    }
  }
  return std::make_shared<BringUp>(std::move(params));
}

}  // namespace

varnit::Logger& broker_logger() { return varnit::get_logger(kBringUpBrokerLogger); }

// Returns a reference, so a caller sets the flag by assigning to the result. A forked process has
// its own copy: a change made there does not show in its parent.
bool& debug_flag() {
  static bool debug = false;
  return debug;
}

void load_bringup_broker_module() {
  static std::once_flag once;
  // Concurrent first callers wait here until the load is done. If a step throws, the exception
  // reaches the caller and the flag stays unset, so the next call runs the whole body again from
  // the top. Nothing called in this body may call `load_bringup_broker_module()` or
  // `bring_up_class()`, as re-entering the same `once_flag` can deadlock.
  std::call_once(once, [] {
    varnit::Registry& registry = varnit::Registry::global();
    registry.add_value(kBringUpBrokerModule, "__wispen_infra__", true);
    // The shutdown request exists (its own unit) before the bases are asked for; the worker is
    // always a fork of the process that starts it. A run has made these settings at its start.
    load_bringup_broker_settings();
    registry.add_value(kBringUpBrokerModule, "__all__",
                       varnit::Value::list({"BringUp", "request_bringup_worker_server_shutdown"}));
    registry.add_value(kBringUpBrokerModule, "TASK_LOG_NAME_PAT", std::string(TASK_LOG_NAME_PAT));
    registry.add_value(kBringUpBrokerModule, "PRE_TEARDOWN_SETTLING_TIME_SEC",
                       PRE_TEARDOWN_SETTLING_TIME_SEC);
    registry.add_value(kBringUpBrokerModule, "REQUEST_KERNEL_TO_ALLOCATE_PORT",
                       REQUEST_KERNEL_TO_ALLOCATE_PORT);
    registry.add_value(kBringUpBrokerModule, "LOCALHOST", std::string(LOCALHOST));
    registry.add_value(kBringUpBrokerModule, "BRINGUP_OBJ_INSTANTIATE_FAILED_PORT",
                       BRINGUP_OBJ_INSTANTIATE_FAILED_PORT);
    registry.add_value(kBringUpBrokerModule, "ALLOW_DOTTED_NAMES", ALLOW_DOTTED_NAMES);
    registry.add_value(kBringUpBrokerModule, "MAX_XMLRPC_CONNECT_RETRY", MAX_XMLRPC_CONNECT_RETRY);
    registry.add_value(kBringUpBrokerModule, "XMLRPC_CONNECT_RETRY_INTERVAL_SEC",
                       XMLRPC_CONNECT_RETRY_INTERVAL_SEC);
    registry.add_value(kBringUpBrokerModule, "MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS",
                       MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS);
    registry.add_value(kBringUpBrokerModule, "XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC",
                       XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC);
    // Assigned last, so a load that threw earlier leaves the reference unset.
    registered_bring_up() = registry.add_class(
        kBringUpBrokerModule, "BringUp",
        "Brings a dynamic topology up and down through an orchestrator served by a forked worker.",
        bringup_base_class(), make_bring_up);
  });
}

varnit::ClassRef bring_up_class() {
  load_bringup_broker_module();
  return registered_bring_up();
}

}  // namespace wispen::bringup_broker
