// Construction of an orchestrator object, its help details, log level and failure raising.
#include "wispen/bringup_bases/bringup_worker_base.h"

#include <fmt/format.h>

#include <utility>

#include "varnit/cli/process_argv.h"
#include "varnit/core/clock.h"
#include "varnit/core/repr.h"
#include "varnit/core/value_text.h"
#include "varnit/log/log_utils.h"
#include "varnit/log/logging.h"
#include "varnit/yaml/yaml_loader.h"
#include "wispen/bringup_bases/topology_name.h"
#include "wispen/bringup_options/bringup_common_options.h"
#include "wispen/bringup_rpc/bringup_server_shutdown.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/exceptions.h"
#include "wispen/support/usage_help.h"

namespace wispen {

namespace {

using varnit::Value;

// The members that options and parameters of these names set.
using Member = Value BringUpWorkerBase::*;
// parse_command_line searches this table for each parsed entry. A name without a row here ends up
// in cli_attributes, so a new option needs a row before it can set a member.
constexpr std::pair<std::string_view, Member> kOptionMembers[] = {
    {"interactive", &BringUpWorkerBase::interactive},
    {"plindo", &BringUpWorkerBase::plindo},
    {"taskid", &BringUpWorkerBase::taskid},
    {"runinfo_dir", &BringUpWorkerBase::runinfo_dir},
    {"topology_name", &BringUpWorkerBase::topology_name},
    {"testbed_file", &BringUpWorkerBase::testbed_file},
    {"logical_testbed_file", &BringUpWorkerBase::logical_testbed_file},
    {"tb_yaml_output_file_name", &BringUpWorkerBase::tb_yaml_output_file_name},
    {"skip_teardown", &BringUpWorkerBase::skip_teardown},
    {"help", &BringUpWorkerBase::help},
    {"bringup_log_level", &BringUpWorkerBase::bringup_log_level},
};

// The named arguments of BringUpWorkerArgs, by keyword.
using ArgsField = Value BringUpWorkerArgs::*;
// from_kwargs searches this table. A keyword without a row, such as "help" or a plug-in's own
// option, goes to args.kwargs, where setup can read it.
constexpr std::pair<std::string_view, ArgsField> kArgsFields[] = {
    {"topology_name", &BringUpWorkerArgs::topology_name},
    {"interactive", &BringUpWorkerArgs::interactive},
    {"plindo", &BringUpWorkerArgs::plindo},
    {"taskid", &BringUpWorkerArgs::taskid},
    {"runinfo_dir", &BringUpWorkerArgs::runinfo_dir},
    {"testbed_file", &BringUpWorkerArgs::testbed_file},
    {"logical_testbed_file", &BringUpWorkerArgs::logical_testbed_file},
    {"clean_config", &BringUpWorkerArgs::clean_config},
    {"bringup_clean_config", &BringUpWorkerArgs::bringup_clean_config},
    {"bringup_log_level", &BringUpWorkerArgs::bringup_log_level},
    {"skip_teardown", &BringUpWorkerArgs::skip_teardown},
    {"tb_yaml_output_file_name", &BringUpWorkerArgs::tb_yaml_output_file_name},
};

// The given value when it is true, else a new empty mapping.
Value given_or_empty_map(const Value& given) {
  // A true value keeps sharing its mapping with the caller. An empty one is replaced, so later
  // entries do not show up in the caller's map.
  return varnit::truthy(given) ? given : Value::map();
}

}  // namespace

// With {"topology_name": "lab", "own_option": 3}, "lab" goes to the field of that name and 3 stays
// under its keyword in args.kwargs. Fields without a keyword keep their defaults.
BringUpWorkerArgs BringUpWorkerArgs::from_kwargs(const varnit::Map& kwargs) {
  BringUpWorkerArgs args;
  for (const auto& entry : kwargs) {
    bool named = false;
    for (const auto& [keyword, field] : kArgsFields) {
      if (entry.key == keyword) {
        args.*field = entry.value;
        named = true;
        break;
      }
    }
    if (!named) args.kwargs.set(entry.key, entry.value);
  }
  return args;
}

// One instance is made on the first call and shared by orchestrators of all types, so what one
// construction writes here is seen by the objects made before it.
BringUpWorkerBase::WorkerClassAttributes& BringUpWorkerBase::worker_class_attributes() {
  static auto* attributes = new WorkerClassAttributes();  // never freed: exit hooks may read it
  return *attributes;
}

// Without a class_ the base name is returned, even for an object of a derived type.
std::string BringUpWorkerBase::type_name() const {
  return class_ ? class_->name() : "BringUpWorkerBase";
}

Value BringUpWorkerBase::static_testbed_config() const {
  return worker_class_attributes().static_testbed_config;
}

// The device queries read the logical test bed through this method, so an override also decides
// which devices construct lists.
Value BringUpWorkerBase::logical_testbed_config() const {
  return worker_class_attributes().logical_testbed_config;
}

// The order matters: parameters first, then the command line over them, then the test bed files,
// the log level, and last the device lists, which read the loaded test bed. The state of the class
// is overwritten for the objects that exist already.
void BringUpWorkerBase::construct(const BringUpWorkerArgs& args) {
  // lock() gives null for an object that no shared_ptr holds. This is checked before any shared
  // state is touched.
  std::shared_ptr<BringUpWorkerBase> self = weak_from_this().lock();
  if (!self) {
    throw varnit::InvalidValueError(
        "An orchestrator object must be made through make_bringup_worker (held by a shared_ptr).");
  }
  ClassAttributes& base_class = class_attributes();
  // Both configurations are replaced on each construction: a later object made without them resets
  // them to empty maps for the earlier ones too.
  base_class.clean_config = given_or_empty_map(args.clean_config);
  base_class.bringup_clean_config = given_or_empty_map(args.bringup_clean_config);

  interactive = args.interactive;
  plindo = args.plindo;
  taskid = args.taskid;
  runinfo_dir = args.runinfo_dir;
  topology_name = args.topology_name;
  testbed_file = args.testbed_file;
  logical_testbed_file = args.logical_testbed_file;
  // Level 5 becomes the text "5", while null and "" become null.
  bringup_log_level = varnit::truthy(args.bringup_log_level)
                          ? Value(varnit::text_form(args.bringup_log_level))
                          : Value();
  tb_yaml_output_file_name = args.tb_yaml_output_file_name;
  skip_teardown = args.skip_teardown;
  // Must come before the parse, which may set it to true.
  help = false;
  _logical_device_keys_to_ignore = LOGICAL_DEVICE_KEYS_TO_IGNORE;
  _logical_interface_keys_to_ignore = LOGICAL_INTERFACE_KEYS_TO_IGNORE;

  // Registered before anything that may fail, so a teardown on a signal can reach it.
  utils::register_bringup_instance(self);

  // With add_help off the parser adds no help option of its own, so help can arrive as an ordinary
  // entry and set the member.
  base_cli_parser = std::make_unique<utils::ArgvQuotingParser>(
      varnit::ArgumentParser::Settings{.add_help = false});
  bringup_common_options::populate_base_bringup_parser(*base_cli_parser);
  parse_command_line();
  // A parameter "None" is true as text and passes the conversion above, so it becomes null only
  // here.
  if (bringup_log_level.is_text() && bringup_log_level.as_text() == "None") {
    bringup_log_level = Value();
  }

  // Set before the two loads below so that the level applies to them.
  varnit::get_logger("varnit.utils.yaml.loader").set_level(level_to_set);
  WorkerClassAttributes& worker_class = worker_class_attributes();
  // Written only when a file is given: a later construction without one keeps the test bed that an
  // earlier object loaded. The same holds for the logical test bed.
  if (varnit::truthy(testbed_file)) {
    worker_class.static_testbed_config = varnit::YamlLoader::load_arbitrary(testbed_file);
  }
  if (varnit::truthy(logical_testbed_file)) {
    worker_class.logical_testbed_config = varnit::YamlLoader().load({logical_testbed_file});
  }

  // Must precede log_construction, which writes nothing unless the level is debug.
  _derive_and_set_log_level();
  log_construction();

  testbed_config = Value::map();
  output_clean_config_ = Value::map();
  // Reads the name left by the parse and replaces it with the full one: "lab" without plindo
  // becomes "lab_2016Jan27_14_05_09.123456".
  topology_name = make_topology_name(topology_name, plindo, taskid, runinfo_dir,
                                     program_name_of(varnit::process_argv()),
                                     varnit::format_time(varnit::get_time(), TIME_FORMAT));
  dev_name_xref = Value::map();
  dev_intf_xref = Value::map();
  enhanced_logical_testbed_config = Value::map();
  _loop_stored_exception = nullptr;
  shutting_down_ = false;
  event_loop = varnit::get_event_loop();
  cli_help_details = Value::list();
  cli_usage_details = Value::list();

  // Each of the three calls walks the whole logical test bed again, so an override of
  // _is_logical_device runs three times per device.
  worker_class.logical_virtual_devices = _get_logical_virtual_devices();
  worker_class.logical_physical_devices = _get_logical_physical_devices();
  base_class.logical_devices = _get_logical_devices();

  actual_devices = Value::list();
  _max_post_launch_wait_min = DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES;
}

// Only entries present in the parse result overwrite a member; the other members keep their
// parameters.
void BringUpWorkerBase::parse_command_line() {
  varnit::Map parsed;
  try {
    parsed = utils::parse_cli_args(*base_cli_parser);
  } catch (const std::exception&) {
    // Held here so that the original exception can still be raised after the usage is formatted
    // and logged.
    std::exception_ptr failure = std::current_exception();
    // The usage goes with the failure to the log files: the run shows the failure on screen in
    // one line, and the usage is in its help.
    std::string usage = base_cli_parser->format_usage();
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    bases_logger().log(varnit::kError, usage, varnit::LogReach::kOffScreen);
    // Does not return, so the loop below never runs on the empty map of a failed parse.
    raise_failure(failure);
  }
  // The command line wins over the parameters.
  for (const auto& entry : parsed) {
    bool known = false;
    for (const auto& [dest, member] : kOptionMembers) {
      if (entry.key == dest) {
        this->*member = entry.value;
        known = true;
        break;
      }
    }
    if (!known) cli_attributes.set(entry.key, entry.value);
  }
}

void BringUpWorkerBase::log_construction() const {
  varnit::Logger& log = bases_logger();
  // Returns before the configurations are formatted, which would be wasted work at a higher level.
  if (!log.is_enabled_for(varnit::kDebug)) return;
  log.debug(varnit::banner("BringUpWorkerBase instantiated."));
  const ClassAttributes& base_class = class_attributes();
  log.debug(fmt::format(
      "interactive={}\nplindo={}\ntaskid={}\nruninfo_dir={}\ntestbed_file={}\n"
      "logical_testbed_file={}\nclean_config={}\nbringup_clean_config={}\nbringup_log_level={}\n"
      "tb_yaml_output_file_name={}\nskip_teardown={}",
      varnit::text_form(interactive), varnit::text_form(plindo), varnit::text_form(taskid),
      varnit::text_form(runinfo_dir), varnit::text_form(testbed_file),
      varnit::text_form(logical_testbed_file), varnit::pformat(base_class.clean_config),
      varnit::pformat(base_class.bringup_clean_config), varnit::text_form(bringup_log_level),
      varnit::text_form(tb_yaml_output_file_name), varnit::text_form(skip_teardown)));
}

// An empty hook for plug-ins: an override finds its own options in args.kwargs.
void BringUpWorkerBase::setup(const BringUpWorkerArgs&) {}

void BringUpWorkerBase::set_interactive(const Value& value) {
  bases_logger().debug(fmt::format("Setting interactive to {}.", varnit::text_form(value)));
  interactive = value;
}

// Does nothing until construct has made the parser.
void BringUpWorkerBase::update_help() {
  if (base_cli_parser) _update_help(*base_cli_parser);
}

void collect_parser_help(varnit::ArgumentParser& parser, varnit::List& usage_details,
                         varnit::List& help_details) {
  // The texts are appended and the lists are not cleared, so repeated calls can add the same help
  // again.
  auto [usages, helps] = utils::take_usage_and_help(parser);
  for (std::string& usage : usages) usage_details.emplace_back(std::move(usage));
  for (std::string& help : helps) help_details.emplace_back(std::move(help));
}

void BringUpWorkerBase::_update_help(varnit::ArgumentParser& parser) {
  collect_parser_help(parser, cli_usage_details.as_list(), cli_help_details.as_list());
}

void BringUpWorkerBase::_set_log_level(int level) {
  // Set first, so that the message below obeys the new level: it is written at 10 and dropped at
  // 20.
  bases_logger().set_level(level);
  bases_logger().debug(fmt::format("Set log level : {}", level));
  varnit::get_logger("varnit.wispen.topology_signals").set_level(level);
  varnit::get_logger("varnit.wispen.utils").set_level(level);
}

void BringUpWorkerBase::_raise_exception(std::exception_ptr exception_to_raise) {
  // Requested before the throw, since nothing after the throw would run.
  bringup_broker::request_bringup_worker_server_shutdown();
  throw exceptions::BringupExceptionWithTraceback(exception_to_raise).get_user_exception();
}

void BringUpWorkerBase::raise_failure(std::exception_ptr failure) {
  // An override of _raise_exception may return. The throw below then raises the same failure, so
  // callers can rely on not getting control back.
  _raise_exception(failure);
  throw exceptions::BringupExceptionWithTraceback(failure).get_user_exception();
}

asio::awaitable<void> BringUpWorkerBase::_launch_topology() {
  throw varnit::NotImplementedError("");
  // Never reached, but it makes the function a coroutine: the error comes out when the result is
  // awaited, not at the call.
  co_return;
}

asio::awaitable<void> BringUpWorkerBase::_tear_down_topology() {
  // Raised on awaiting, as in _launch_topology.
  throw varnit::NotImplementedError("");
  co_return;
}

}  // namespace wispen
