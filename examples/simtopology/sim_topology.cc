/*
 * Starts the virtual devices of a logical test bed as local processes and describes them as the
 * actual test bed. setup settles the options and must run before the launch that reads them. The
 * launch starts one device after another, keeps the handles in devices_ and builds testbed_config
 * and dev_name_xref as it goes; linking, binding and the clean configurations then work from
 * these. Teardown needs only devices_, so it also stops the devices of a launch that failed
 * halfway.
 */
#include "sim_topology.h"

#include <fmt/format.h>
#include <signal.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "command_session.h"
#include "device_link.h"
#include "device_record.h"
#include "varnit/core/deadline.h"
#include "varnit/core/error.h"
#include "varnit/core/value_text.h"
#include "varnit/log/logging.h"
#include "wispen/bringup_bases/orchestrator_registration.h"

namespace wispen_examples {

namespace fs = std::filesystem;
using varnit::Value;

namespace {

varnit::Logger& logger() { return varnit::get_logger(SimTopology::kModule); }

// Serves both as the list of choices for -sim_fail and as the mapping back to the enum in setup. A
// new step needs an entry here and a test of `fault` at the place that is to fail.
constexpr std::pair<std::string_view, InjectedFault> kFaults[] = {
    {"launch", InjectedFault::kLaunch},
    {"ready", InjectedFault::kReady},
    {"teardown", InjectedFault::kTeardown}};

// The version the readiness check expects; a version no device runs when it is to fail.
constexpr std::string_view kNoSuchVersion = "0.0";

// A number of seconds, not negative.
Value seconds_value(const std::string& text) {
  // Both start values make a failed conversion fail the test below: when stod throws, `used` stays
  // 0 and `seconds` stays -1. Empty text has size 0 and so matches `used`, and only the -1 refuses
  // it.
  size_t used = 0;
  double seconds = -1;
  try {
    seconds = std::stod(text, &used);
  } catch (const std::exception&) {
    // Reported below, as any other text that is no number of seconds.
  }
  // "1.5s" is refused because stod uses 3 of its 4 characters. The negated comparison also catches
  // NaN, for which `seconds < 0` would be false. The upper bound is one day and keeps infinity
  // out.
  if (used != text.size() || !(seconds >= 0) || seconds > 86400) {
    throw std::invalid_argument("seconds from 0 to 86400");
  }
  return Value(seconds);
}

// Accepts 1 to 32 ASCII letters, digits, '_', '-' and '.'. Without slashes and blanks, such a name
// fits into one path component and one field of the device record. The explicit ranges keep the
// answer independent of the locale.
bool is_plain_word(std::string_view name) {
  if (name.empty() || name.size() > 32 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The interfaces of a launched device for the logical interfaces `logical` (a mapping, or
// nothing): "eth<k>" with the type and link of each interface that is to be bound, in order.
Value launched_interfaces(const Value& logical) {
  Value interfaces = Value::map();
  if (!logical.is_map()) return interfaces;
  // Counts only the interfaces that are kept, so the names have no gaps: of three interfaces whose
  // second has boundToInterface false, the first becomes eth0 and the third eth1.
  size_t k = 0;
  for (const auto& entry : logical.as_map()) {
    const Value& settings = entry.value;
    if (!settings.is_map()) continue;
    Value bound = settings.get("boundToInterface");
    // Only an explicit boolean false excludes an interface; a missing setting or one of another
    // kind leaves it in.
    if (bound.is_bool() && !bound.as_bool()) continue;  // the user keeps it out of the binding
    std::string name = fmt::format("eth{}", k++);
    Value launched = Value::map();
    for (const char* key : {"type", "link"}) {
      // A key the logical interface lacks is left out of the launched one, not set to an empty
      // value.
      if (settings.contains(key)) launched.as_map().set(key, settings.get(key));
    }
    interfaces.as_map().set(name, launched);
  }
  return interfaces;
}

}  // namespace

// The two forms cannot collide, because only the first has a hyphen after "sim": "r1" gives
// "sim-r1", while "core router" at index 2 gives "sim3". The result names the state directory, the
// log file, the record entry and the device in the test bed.
std::string actual_device_name(std::string_view logical, size_t index) {
  if (is_plain_word(logical)) return fmt::format("sim-{}", logical);
  return fmt::format("sim{}", index + 1);
}

void SimTopology::setup(const wispen::BringUpWorkerArgs&) {
  // The bring-up section is read first, so that its values stand as defaults which the command
  // line can then override.
  Value settings = bringup_clean_config();
  if (settings.is_map()) {
    if (settings.contains("work_dir")) {
      if (!settings.get("work_dir").is_text()) {
        throw varnit::InvalidValueError("bringup setting work_dir of SimTopology is no path");
      }
      work_dir = settings.get("work_dir").as_text();
    }
    if (settings.contains("isolate_network")) {
      isolate_network = varnit::truthy(settings.get("isolate_network"));
    }
  }

  // The parser is kept as a member because update_help prints its options later. It has no help
  // option of its own.
  sim_cli_parser_ = std::make_unique<wispen::utils::ArgvQuotingParser>(
      varnit::ArgumentParser::Settings{.add_help = false});
  auto& group = sim_cli_parser_->add_argument_group("Simulated topology options");
  group.add_argument("-sim_work_dir",
                     {.dest = "sim_work_dir",
                      .metavar = "DIR",
                      .help = "Directory in which each topology keeps its simulated devices' "
                              "state, logs and the record of their pids and ports (default: "
                              "simtopology in the working directory)."});
  group.add_argument("-sim_isolate_network",
                     {.dest = "sim_isolate_network",
                      .action = "store_true",
                      .help = "Run each device in a network namespace of its own, joined to its "
                              "neighbours by the links of the logical topology."});
  group.add_argument("-sim_boot_time",
                     {.dest = "sim_boot_time",
                      .type = seconds_value,
                      .metavar = "SECONDS",
                      .help = "How long each device takes to come up after it started (default "
                              "0)."});
  varnit::List fault_names;
  for (const auto& [name, fault_kind] : kFaults) fault_names.push_back(std::string(name));
  group.add_argument("-sim_fail", {.dest = "sim_fail",
                                   .choices = fault_names,
                                   .help = "Make this step fail, for tests of failures."});
  varnit::Map parsed;
  try {
    parsed = wispen::utils::parse_cli_args(*sim_cli_parser_);
  } catch (const std::exception&) {
    // The exception is captured before the usage is printed, so that the original failure is what
    // raise_failure receives.
    std::exception_ptr failure = std::current_exception();
    sim_cli_parser_->print_usage();
    raise_failure(failure);
  }
  if (const Value* dir = parsed.find("sim_work_dir")) work_dir = dir->as_text();
  if (const Value* isolate = parsed.find("sim_isolate_network")) {
    // Combined with "or" because the option is a switch that can only turn isolation on. Plain
    // assignment would let an absent switch, stored as false, undo isolate_network from the
    // bring-up section.
    isolate_network = isolate_network || varnit::truthy(*isolate);
  }
  if (const Value* seconds = parsed.find("sim_boot_time")) {
    // Fractions survive down to the millisecond: 0.25 becomes 250 ms. Anything below 1 ms is cut
    // to 0, and the launch then does not wait at all.
    boot_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds->as_double()));
  }
  if (const Value* step = parsed.find("sim_fail")) {
    for (const auto& [name, fault_kind] : kFaults) {
      if (step->as_text() == name) fault = fault_kind;
    }
  }
}

void SimTopology::update_help() {
  BringUpWorkerBase::update_help();
  // The parser exists only once setup has run; before that, only the base's help is shown.
  if (sim_cli_parser_) _update_help(*sim_cli_parser_);
}

void SimTopology::_set_log_level(int level) {
  BringUpWorkerBase::_set_log_level(level);
  logger().set_level(level);
}

fs::path SimTopology::topology_dir() const { return work_dir / varnit::text_form(topology_name); }

asio::awaitable<void> SimTopology::_launch_topology() {
  const Value logical_topology = logical_testbed_config().get("topology");
  const Value logical_devices = logical_testbed_config().get("devices");
  // A logical device of a type this orchestrator cannot simulate would be left out of the launched
  // test bed without a word, and so out of the clean: refused before anything starts.
  Value unlaunchable = _get_logical_physical_devices();
  if (!unlaunchable.as_list().empty()) {
    std::string named;
    for (const Value& name : unlaunchable.as_list()) {
      named += fmt::format("{}{} (type {})", named.empty() ? "" : ", ", name.as_text(),
                           varnit::text_form(logical_devices.get(name.as_text()).get("type")));
    }
    std::string types;
    for (std::string_view type : kSimDeviceTypes) {
      types += fmt::format("{}{}", types.empty() ? "" : ", ", type);
    }
    throw varnit::Error(fmt::format(
        "Logical test bed {}: cannot launch logical device(s) {}: the simulated device types are "
        "{}.",
        varnit::text_form(logical_testbed_file), named, types));
  }
  // Needed before the loop, since the record and the log files are opened directly in this
  // directory. An existing directory is accepted, and its record is then appended to.
  fs::create_directories(topology_dir());

  Value devices = Value::map();
  Value topology = Value::map();
  testbed_config =
      Value::map({{"testbed", Value::map({{"name", topology_name}})}, {"devices", devices}});
  dev_name_xref = Value::map();
  std::vector<std::string> launched;

  Value names = _get_logical_virtual_devices();
  for (size_t index = 0; index < names.as_list().size(); ++index) {
    std::string logical = names[index].as_text();
    std::string actual = actual_device_name(logical, index);
    simdevice::LaunchedDevice device = simdevice::launch_device({
        .name = actual,
        .state_dir = topology_dir() / actual,
        .program = program,
        .isolate_network = isolate_network,
        .log_file = topology_dir() / (actual + ".log"),
    });
    // Recorded straight after the start, before the boot wait and the injected failure, so that
    // the file names the device even if the launch stops at either of them.
    record_device(record_file(), {actual, device.pid(), device.port()});
    logger().info(fmt::format("Launched simulated device {} for logical device {}: pid {}, port {}",
                              actual, logical, device.pid(), device.port()));
    // Read before the move below, after which `device` must no longer be used.
    int port = device.port();
    // From here on teardown will stop the device, even when a later step of this loop throws.
    devices_.push_back(std::move(device));
    launched.push_back(actual);

    Value entry = Value::map();
    Value type = logical_devices.is_map() ? logical_devices.get(logical).get("type") : Value();
    if (!type.is_none()) entry.as_map().set("type", type);
    entry.as_map().set("connections",
                       Value::map({{kConnection, Value::map({{"protocol", "simdevice"},
                                                             {"ip", "127.0.0.1"},
                                                             {"port", int64_t{port}}})}}));
    devices.as_map().set(actual, entry);
    Value logical_interfaces =
        logical_topology.is_map() ? logical_topology.get(logical).get("interfaces") : Value();
    // A device without bound interfaces gets no topology entry, and when no device has any, the
    // test bed gets no "topology" key.
    Value interfaces = launched_interfaces(logical_interfaces);
    if (!interfaces.as_map().empty()) {
      topology.as_map().set(actual, Value::map({{"interfaces", interfaces}}));
    }
    // Maps the actual name to the logical one. leave_clean_configurations uses it to find the
    // user's settings for a device.
    dev_name_xref.as_map().set(actual, logical);

    if (boot_time.count() > 0) {
      // The wait suspends this coroutine and leaves the event loop free. It is taken once per
      // device, so three devices at 2 s each add about 6 s to the launch.
      asio::steady_timer booting(co_await asio::this_coro::executor, boot_time);
      co_await booting.async_wait(asio::use_awaitable);
    }
    // Thrown in the first pass, after the device has been recorded and stored: one device is left
    // running for teardown, and the others are never started.
    if (fault == InjectedFault::kLaunch) {
      throw varnit::Error(fmt::format(
          "Launch failed on purpose (-sim_fail launch) after simulated device {} came up.",
          actual));
    }
  }
  if (!topology.as_map().empty()) testbed_config.as_map().set("topology", topology);
  // Comes after the loop because a link can be made only when both of its devices exist, and after
  // "topology" is set because the links are read from there.
  if (isolate_network) link_isolated_devices();

  _process_tb_config();
  leave_clean_configurations(launched);
  co_return;
}

void SimTopology::link_isolated_devices() {
  // One device without its own namespace is enough to give up all links; the launch itself goes on
  // with a warning.
  for (const auto& device : devices_) {
    if (!device.network_isolated()) {
      logger().warning(
          "Network namespaces cannot be made here: the simulated devices share this machine's "
          "network and are not linked.");
      return;
    }
  }
  // Each link's ends: (device, interface). Only a link with two ends becomes a veth pair.
  std::map<std::string, std::vector<std::pair<size_t, std::string>>> ends;
  // Groups the interfaces by link name. With eth0 of device 0 and eth1 of device 1 both on link
  // "l1", ends["l1"] becomes {(0, "eth0"), (1, "eth1")}. The numbers index devices_, which must
  // not change until the links are made.
  const Value& topology = testbed_config.get("topology");
  for (size_t i = 0; i < devices_.size(); ++i) {
    Value interfaces =
        topology.is_map() ? topology.get(devices_[i].name()).get("interfaces") : Value();
    if (!interfaces.is_map()) continue;
    for (const auto& entry : interfaces.as_map()) {
      Value link = entry.value.get("link");
      if (link.is_text()) ends[link.as_text()].emplace_back(i, entry.key);
    }
  }
  for (const auto& [link, at] : ends) {
    // Passes over a link with one end, one shared by three or more interfaces, and one whose two
    // ends are on the same device. The remaining links are still made.
    if (at.size() != 2 || at[0].first == at[1].first) {
      logger().warning(fmt::format("Link {} has {} ends: only a link between two devices is made.",
                                   link, at.size()));
      continue;
    }
    simdevice::link_devices(devices_[at[0].first], at[0].second, devices_[at[1].first],
                            at[1].second);
    logger().info(fmt::format("Linked {} {} and {} {} ({})", devices_[at[0].first].name(),
                              at[0].second, devices_[at[1].first].name(), at[1].second, link));
  }
}

void SimTopology::leave_clean_configurations(const std::vector<std::string>& launched) {
  // The example cleaner is to reach the devices through the connection made for it.
  const Value& user_config = class_attributes().clean_config;
  Value user_cleaners = user_config.get("cleaners");
  // The connection is set only when the user's configuration names this cleaner, so that none is
  // added that the user did not ask for. This happens before the early return below and so does
  // not depend on any device having been launched.
  if (user_cleaners.is_map() && user_cleaners.contains("SimDeviceClean")) {
    set_output_clean_config(Value::map(
        {{"cleaners",
          Value::map({{"SimDeviceClean", Value::map({{"connection", kConnection}})}})}}));
  }
  if (launched.empty()) return;
  // The micro-clean: every device is to answer as itself, running the version launched. Each
  // device's settings name the images the user's clean gives it (under its logical name, or its
  // own), so that the loader checks they exist before the topology is handed over; a device the
  // user gives none is warned about here already, as its clean will be.
  Value user_devices = user_config.is_map() ? user_config.get("devices") : Value();
  auto images_of = [&user_devices](const Value& device) {
    if (!user_devices.is_map() || !device.is_text()) return Value();
    Value entry = user_devices.get(device.as_text());
    return entry.is_map() ? entry.get("images") : Value();
  };
  Value names = Value::list();
  Value settings = Value::map();
  for (const auto& name : launched) {
    names.as_list().push_back(name);
    // The logical name takes precedence; the actual name is tried only when the first gives no
    // images. For "sim-r1" launched for "r1", the images under "r1" win over those under "sim-r1".
    Value images = images_of(dev_name_xref.get(name));
    if (!varnit::truthy(images)) images = images_of(Value(name));
    // The copy keeps the generated configuration independent of the user's. A device without
    // images still gets an entry, an empty one.
    settings.as_map().set(
        name, varnit::truthy(images) ? Value::map({{"images", images.deep_copy()}}) : Value::map());
  }
  // The "ready" fault does not fail here: it makes the check expect a version that no device
  // reports, so the failure comes when the check runs.
  std::string_view version = fault == InjectedFault::kReady ? kNoSuchVersion : simdevice::kVersion;
  set_autogenerated_clean_config(Value::map(
      {{"cleaners",
        Value::map({{"SimDeviceReady", Value::map({{"module", "wispen_examples.simdevice"},
                                                   {"connection", kConnection},
                                                   {"version", std::string(version)},
                                                   {"devices", names}})}})},
       {"devices", settings}}));
}

asio::awaitable<void> SimTopology::_tear_down_topology() {
  // Every device is asked to end at once; then each is given what is left of the grace period.
  std::vector<bool> was_running;
  // The state is noted before the signal, since afterwards a device that ended by itself could not
  // be told from one that obeyed SIGTERM. A device that is not running gets no signal, because its
  // pid may no longer be its own.
  for (auto& device : devices_) {
    was_running.push_back(device.running());
    if (was_running.back()) ::kill(device.pid(), SIGTERM);
  }
  // One deadline covers all devices: with a grace period of 5 s, if the first takes 3 s to end,
  // the second has 2 s left. Teardown thus does not grow by a full period per device.
  const varnit::Deadline grace(simdevice::kStopGrace);
  for (size_t i = 0; i < devices_.size(); ++i) {
    simdevice::LaunchedDevice& device = devices_[i];
    // Taken before the stop, so that the messages can name the process that was stopped.
    pid_t pid = device.pid();
    simdevice::StopOutcome outcome = device.stop(*grace.remaining());
    if (!was_running[i]) {
      logger().warning(fmt::format("Simulated device {} (pid {}) had ended before the teardown.",
                                   device.name(), pid));
    } else if (outcome.killed) {
      logger().warning(fmt::format("Simulated device {} (pid {}) did not end within {} s: killed.",
                                   device.name(), pid, simdevice::kStopGrace.count()));
    } else {
      logger().info(fmt::format("Stopped simulated device {}.", device.name()));
    }
  }
  // Cleared before the injected failure, so that a teardown repeated after it finds no devices
  // left to stop.
  devices_.clear();
  if (fault == InjectedFault::kTeardown) {
    throw varnit::Error(
        "Teardown failed on purpose (-sim_fail teardown) after the devices stopped.");
  }
  co_return;
}

// Hands over the same type list that the launch names when it refuses a device, which keeps the
// registration and that message in step.
void register_sim_topology(varnit::Registry& registry) {
  wispen::register_orchestrator_class<SimTopology>(
      registry, SimTopology::kModule, SimTopology::kClass,
      "Brings up the virtual devices of a logical test bed as simulated devices on this machine.",
      kSimDeviceTypes);
}

}  // namespace wispen_examples
