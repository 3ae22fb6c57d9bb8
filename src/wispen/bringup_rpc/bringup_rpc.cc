/*
 * Registers the worker's names as methods of one XML-RPC server and runs the loop that answers
 * them on the calling thread. The constructor installs the fallback refusal and test_connection;
 * serve() checks a whole table against names_ before add() wraps each entry with its logging and
 * failure handling. A served call can end serve_forever() through shutdown_requested_, which is
 * tested between passes, whereas an exception that escapes the server leads to the teardown hook.
 */
#include "wispen/bringup_rpc/bringup_rpc.h"

#include <fmt/format.h>

#include <algorithm>

#include "varnit/core/error.h"
#include "varnit/core/repr.h"
#include "varnit/log/logging.h"
#include "varnit/log/traceback.h"
#include "varnit/process/post_mortem.h"
#include "varnit/process/signals.h"

namespace wispen::bringup_broker {

namespace {

[[noreturn]] void refuse(const std::string& name) {
  throw varnit::Error(fmt::format("method \"{}\" is not supported", name));
}

bool is_signal_error_by_kind(std::exception_ptr failure) {
  // Matching the kind's text rather than a C++ type lets any error whose kind is "SignalError"
  // count as a signal.
  return varnit::kind_name(failure) == "SignalError";
}

}  // namespace

BringUpRpcServer::BringUpRpcServer(const std::string& secret,
                                   std::chrono::milliseconds first_byte_deadline)
    : server_(varnit::XmlRpcServerOptions{.host = LOCALHOST,
                                          .port = REQUEST_KERNEL_TO_ALLOCATE_PORT,
                                          .path = "/RPC2",
                                          .secret = secret,
                                          .first_byte_deadline = first_byte_deadline}) {
  // The wrappers made in add() read this member when a call fails, so replacing it later also
  // affects names already registered.
  post_mortem = [](std::exception_ptr failure) {
    varnit::post_mortem(varnit::format_exception_text(failure));
  };
  // Every name without a method of its own, "_"-names and dotted names among them.
  server_.set_fallback(
      [](const std::string& name, const varnit::List&) -> varnit::Value { refuse(name); });
  add("test_connection", served_operation([](const varnit::List& params) {
        if (!params.empty()) {
          // The count includes the receiver: one parameter sent gives 1 + 1, hence "but 2 were
          // given".
          throw varnit::WrongTypeError(
              fmt::format("test_connection() takes 1 positional argument but {} were given",
                          params.size() + 1));
        }
        return varnit::Value(true);
      }));
}

void BringUpRpcServer::serve(const ServedNames& names) {
  // Starts from the names already registered and grows with the table, so a name repeated inside
  // `names` is caught too.
  std::vector<std::string> seen = names_;
  for (const auto& [name, served] : names) {
    if (name.empty() || name.starts_with("_") || name.starts_with("system.") ||
        std::find(seen.begin(), seen.end(), name) != seen.end()) {
      throw varnit::InvalidValueError(
          fmt::format("The bring-up worker cannot serve the name '{}'", name));
    }
    seen.push_back(name);
  }
  for (const auto& [name, served] : names) add(name, served);
}

void BringUpRpcServer::add(const std::string& name, const ServedName& served) {
  names_.push_back(name);
  if (served.kind == ServedName::Kind::kAttribute) {
    server_.add_method(name, [this, name, read = served.run](const varnit::List& params) {
      varnit::Value value = read(params);  // a failure here is the call's fault, as it stands
      // Outside the try block, so refusing an empty attribute never runs the post-mortem.
      if (value.is_none()) refuse(name);
      try {
        bringup_rpc_logger().debug(
            fmt::format("Retrieved attribute {} with value :\n{}.", name, varnit::pformat(value)));
      } catch (const std::exception&) {
        if (debug) post_mortem(std::current_exception());
        throw;
      }
      return value;
    });
    return;
  }
  // The wrapper holds `this`, so the server object must stay at its address while its methods can
  // be called.
  server_.add_method(name, [this, name, run = served.run](const varnit::List& params) {
    try {
      bringup_rpc_logger().debug(fmt::format("Calling function {} with parameters {} ...", name,
                                             varnit::repr(varnit::Value(params))));
      return run(params);
    } catch (const std::exception&) {
      if (debug) post_mortem(std::current_exception());
      throw;
    }
  });
}

void BringUpRpcServer::serve_forever(std::chrono::duration<double> poll_interval,
                                     const ServeLoopHooks& hooks) {
  // The shutdown request is not cleared here: one made before the loop starts ends it without a
  // single pass.
  is_shut_down_ = false;
  struct FinalStep {
    BringUpRpcServer& server;
    // A destructor, so that the flags are also settled when a teardown throws or an exit request
    // passes through.
    ~FinalStep() {
      server.shutdown_requested_ = false;
      server.is_shut_down_ = true;
    }
  } final_step{*this};
  // Whole nanoseconds, with any fraction cut off: 0.5 s becomes 500000000 ns.
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(poll_interval);
  auto tear_down = [&] {
    if (hooks.tear_down_all_topologies) hooks.tear_down_all_topologies();
  };
  try {
    // Each pass waits for any connection, or for a signal, and serves every request that is
    // complete; a connection that stalls holds up no other.
    while (!shutdown_requested_) server_.run_once(wait);
    // The request that asked for the shutdown is answered in full before the loop ends.
    server_.finish_replies();
  } catch (const varnit::KeyboardInterrupt&) {
    tear_down();
  } catch (const std::exception&) {
    auto is_signal_error = hooks.is_signal_error ? hooks.is_signal_error : is_signal_error_by_kind;
    if (!is_signal_error(std::current_exception())) {
      bringup_rpc_logger().exception("Exception encountered.  Tearing down all topologies ...");
    }
    tear_down();
  }
}

varnit::Logger& bringup_rpc_logger() { return varnit::get_logger(kBringUpRpcLogger); }

}  // namespace wispen::bringup_broker
