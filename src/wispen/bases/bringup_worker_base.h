// The base of the orchestrator plug-ins: one object of the plug-in class lives in each bring-up
// worker process, where the broker serves it. This header is its contract: construction from
// keyword arguments and the process's command line, the device queries on the logical test bed,
// the binding of the logical test bed to the launched one, and the final test-bed file.
//
// An orchestrator plug-in derives from BringUpWorkerBase and is made in three steps (see
// make_bringup_worker): its C++ constructor, which only sets defaults; `construct`, the base's
// construction with real virtual dispatch, so the plug-in's `_set_log_level`, device queries and
// `_raise_exception` are the ones called; then the plug-in's own `setup`. Objects are held by
// std::shared_ptr: construction registers the object with the process's bring-up registry.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varnit/argparse.h"
#include "varnit/event_loop.h"
#include "varnit/value.h"
#include "wispen/bases/bringup_base.h"
#include "wispen/bringup_served_names.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/support/bringup_globals.h"

namespace wispen {

/// The keyword arguments of an orchestrator's construction; unset ones keep these defaults.
struct BringUpWorkerArgs {
  varnit::Value topology_name{};
  varnit::Value interactive = false;
  varnit::Value plindo = false;  ///< job-runner mode
  varnit::Value taskid{};
  varnit::Value runinfo_dir{};
  varnit::Value testbed_file{};
  varnit::Value logical_testbed_file{};
  varnit::Value clean_config{};
  varnit::Value bringup_clean_config{};
  varnit::Value bringup_log_level{};
  varnit::Value skip_teardown = false;
  varnit::Value tb_yaml_output_file_name{};
  /// Further positional and keyword arguments, for the plug-in's `setup`; the base ignores them.
  varnit::List args{};
  varnit::Map kwargs{};

  /// The twelve named arguments taken from `kwargs` by name, every other keyword into `kwargs`.
  static BringUpWorkerArgs from_kwargs(const varnit::Map& kwargs);
};

/// The keyword-only arguments of `_merge_testbed_configs`.
struct MergeArgs {
  varnit::Value from_items_parent{};
  varnit::Value from_items{};
  varnit::Value to_items_parent{};
  varnit::Value to_items{};
  std::string path{};
  /// Set by the merge itself when it recurses: the key under which both parents hold the items.
  std::optional<std::string> key{};
};

class BringUpWorkerBase : public BringUpBase,
                          public utils::BringUpInstance,
                          public std::enable_shared_from_this<BringUpWorkerBase> {
 public:
  /// The class-level values of BringUpWorkerBase (one per process, like BringUpBase's).
  struct WorkerClassAttributes {
    /// The user's static test bed, read as it is written.
    varnit::Value static_testbed_config = varnit::Value::map();
    /// The user's logical test bed.
    varnit::Value logical_testbed_config = varnit::Value::map();
    /// Sorted names of the logical devices of a virtual type / of any other type.
    varnit::Value logical_virtual_devices = varnit::Value::list();
    varnit::Value logical_physical_devices = varnit::Value::list();
  };

  /// This process's class-level values of BringUpWorkerBase.
  static WorkerClassAttributes& worker_class_attributes();

  /// Sets every member to its default; `construct` does the construction proper.
  BringUpWorkerBase() = default;
  ~BringUpWorkerBase() override = default;

  /// The registered class's name, or "BringUpWorkerBase".
  std::string type_name() const override;
  /// The registered class the object was made as (null when made without one).
  const varnit::ClassRef& registered_class() const { return class_; }
  void set_registered_class(varnit::ClassRef cls) { class_ = std::move(cls); }

  // Construction.

  /// The base's construction: class-level clean configurations, the parameters, registration,
  /// the command line (which wins over the parameters), the test-bed files, the log level, the
  /// topology name and every member's starting value. The object must be held by a shared_ptr.
  /// Throws InvalidValueError when it is not; on a command line that does not parse, prints the
  /// usage and throws what `_raise_exception` throws (the user exception of the parse failure);
  /// what loading a test-bed file throws; WrongTypeError in job-runner mode without a topology
  /// name or a run-information directory; what the log-level and device-query operations throw.
  void construct(const BringUpWorkerArgs& args);
  /// The plug-in's construction after the base's: set up its own state here (the base never
  /// resets it). The base does nothing.
  virtual void setup(const BringUpWorkerArgs& args);

  /// Logs and sets `interactive`.
  virtual void set_interactive(const varnit::Value& interactive);
  /// Adds the help details of `base_cli_parser`, when there is one. Plug-ins with options of
  /// their own call it first, then `_update_help` with their parser.
  virtual void update_help();
  /// Appends the usage fragments and help text of `parser` to the help details and suppresses
  /// its usage. Throws what the parser throws.
  virtual void _update_help(varnit::ArgumentParser& parser);
  /// Sets the level of the loggers "varnit.wispen.bases", "varnit.wispen.topology_signals" and
  /// "varnit.wispen.utils". Plug-ins with loggers of their own call it first.
  void _set_log_level(int level) override;

  /// Asks this process's bring-up worker server to stop after the current request, then throws
  /// the user exception made from `exception_to_raise`. Never returns normally.
  virtual void _raise_exception(std::exception_ptr exception_to_raise);
  /// Raises `failure` through `_raise_exception`; should an override return, throws the user
  /// exception of `failure` itself, so that a failure never turns into success.
  [[noreturn]] void raise_failure(std::exception_ptr failure);

  /// The names the bring-up worker serves for this object: the operations `update_help`,
  /// `launch_topology`, `tear_down_topology` and `set_interactive` (one parameter), then the
  /// attributes `testbed_config`, `output_clean_config`, `topology_name`, `cli_help_details`,
  /// `cli_usage_details`, `interactive`, `help` and `logical_devices`. A plug-in that serves more
  /// appends its own to the base's table. The entries call this object, which must outlive them.
  virtual bringup_broker::ServedNames served_names();

  // Queries on the logical test bed (class-level, read through the object).

  /// The device's `logical` value as it is; false (with a warning) when the device is not found.
  virtual varnit::Value _is_logical_device(const std::string& device_name);
  /// Whether the device's `type` is one of the virtual device types.
  virtual bool _is_virtual_device(const std::string& device_name);
  /// The negation of `_is_virtual_device`.
  virtual bool _is_physical_device(const std::string& device_name);
  /// Sorted names of the logical devices. Throws WrongTypeError when `devices` is not a mapping.
  virtual varnit::Value _get_logical_devices();
  /// Sorted names of the logical devices that are virtual. Throws as `_get_logical_devices`.
  virtual varnit::Value _get_logical_virtual_devices();
  /// Sorted names of the logical devices that are physical. Throws as `_get_logical_devices`.
  virtual varnit::Value _get_logical_physical_devices();

  // The final test-bed file.

  /// Writes `testbed_config` as YAML to `tb_yaml_output_file_name`, or in job-runner mode into
  /// the run-information directory; nothing when the configuration is empty or there is no name.
  /// The file is replaced whole: a failed write leaves the previous one. Throws OsError when the
  /// file cannot be written, WrongTypeError for content YAML cannot hold, InvalidValueError in
  /// job-runner mode without a run-information directory.
  virtual void _write_final_actual_tb_yaml_file();

  // Binding of the logical test bed to the launched one.

  /// The first actual device, in `dev_name_xref` order, bound to `logical_device_name`, or
  /// nothing.
  virtual varnit::Value _get_actual_device_name(const varnit::Value& logical_device_name);
  /// Binds the logical test bed to `testbed_config`: device and interface aliases (unless
  /// `add_aliases` is false), `actual_devices`, the user's logical content moved to actual names
  /// (or unmoved, without `allow_log_act_content_transfer`) and merged in, then the static test
  /// bed laid over it. Throws AssertionFailedError when `dev_name_xref` is nothing,
  /// MissingKeyError for a launched device missing from `dev_name_xref`, WrongTypeError where the
  /// user's mapping meets the orchestrator's other value (or the reverse).
  virtual void _process_tb_config(bool add_aliases = true,
                                  bool allow_log_act_content_transfer = true);
  /// Rebuilds `dev_intf_xref` (logical device -> logical interface -> actual interface).
  virtual void _populate_intf_name_xref();
  /// Whether `interface_name` is a key, or an entry's `alias`, of `interface_dict`.
  virtual bool _interface_is_present(const varnit::Value& interface_name,
                                     const varnit::Value& interface_dict);
  /// Builds `enhanced_logical_testbed_config`: the logical test bed with its device and topology
  /// entries moved to actual names. Throws MissingKeyError for a logical device entry that is
  /// missing.
  virtual void _populate_enhanced_logical_testbed_config();
  /// Turns the `testbed` section's `name` into its `alias` (unless it has another one) and
  /// removes the name, in place.
  virtual void _testbed_name_alias_processing(const varnit::Value& logical_testbed_config);
  /// Merges `from_items` into `to_items` in place; the user's differing values win. Throws
  /// WrongTypeError "Invalid testbed YAML data, ..." where a mapping meets a value that is no
  /// mapping, or when the top-level items are not mappings.
  virtual void _merge_testbed_configs(const MergeArgs& args);
  /// Sets every launched device's `alias` to its logical name. Throws MissingKeyError for a
  /// launched device missing from `dev_name_xref`.
  virtual void _add_device_aliases();
  /// Gives launched interfaces the names of the logical interfaces they match as `alias`.
  virtual void _add_interface_aliases();
  /// Binds the launched interface `interfaceDict` of a device whose logical name is
  /// `log_dev_name` to the first unbound logical interface of equal type and link; whether it did.
  virtual bool _logical_itf_name_assign_succeeded(const varnit::Value& log_dev_name,
                                                  const varnit::Value& interfaceDict);

  // Life cycle (launch, teardown, stored failures), run on `event_loop`. A failure during the
  // launch or the teardown is stored (chained onto one stored before) instead of raised; after the
  // loop a stored failure is raised as its user exception, a failed launch torn down first.

  /// Outside help mode: installs the signal handlers, runs `_launch_topology` on the loop, then,
  /// when nothing was stored, the micro-clean and the final test-bed file. A failure or signal
  /// meanwhile is stored; a stored failure tears the topology down and is raised through
  /// `_raise_exception` (the user exception of the newest failure). Throws that, what installing
  /// the signal handlers throws, and KeyboardInterrupt / ExitRequest, which pass through. While a
  /// topology this object launched is up, throws Error naming it and changes nothing.
  void launch_topology() override;
  /// Whether a launch succeeded and no teardown has started since.
  bool topology_up() const { return topology_up_; }
  /// `tear_down_topology(true)`. (A plug-in overriding the other overload adds
  /// `using BringUpWorkerBase::tear_down_topology;` to keep this one callable on its class.)
  void tear_down_topology() final { tear_down_topology(true); }
  /// Unless in help mode, skipped (`skip_teardown` in job-runner mode), without a loop or shutting
  /// down already: sets `shutting_down`, runs `_tear_down_topology` on the loop (a failure is
  /// stored), closes the loop and clears the loop policy, then, with `raise_stored_exception`,
  /// raises a stored failure through `_raise_exception`. Asks the worker's server to stop on every
  /// path. Throws that user exception, and KeyboardInterrupt / ExitRequest, which pass through.
  virtual void tear_down_topology(bool raise_stored_exception);
  bool shutting_down() const override { return shutting_down_; }

  /// The plug-in's launch coroutine. The base throws NotImplementedError.
  ///
  /// Plug-in coroutines wait through asio (timers, sockets, child-process descriptors) or through
  /// the runtime's interruptible waits (varnit/signals.h): a signal is decided while the loop or
  /// such a wait waits, and a blocking call holds the decision back until it returns. After a
  /// signal the coroutine gets terminal cancellation and `cancellation_wait` to complete; one
  /// that ignores it is abandoned.
  virtual asio::awaitable<void> _launch_topology();
  /// The plug-in's teardown coroutine. The base throws NotImplementedError. Waits as
  /// `_launch_topology`; only SIGUSR2 interrupts a teardown.
  virtual asio::awaitable<void> _tear_down_topology();

  /// Stores `exceptionToSave` (a std::exception that is not a runtime failure is wrapped first):
  /// unchanged when nothing is stored; otherwise it becomes the stored failure, with the stored
  /// one as its cause and the failure being handled as its context. A failure never gets itself,
  /// nor a failure its chain already leads to, as cause or context, and a failure already in the
  /// stored chain leaves that chain as it is (no loop). Logs it at error level, unless interactive
  /// and it stems from SIGINT. Throws `exceptionToSave` itself when it is not a std::exception and
  /// something is stored.
  virtual void _store_exception(std::exception_ptr exceptionToSave);
  /// When a failure is stored: with `do_teardown` tears down (`tear_down_topology(false)`, whose
  /// failure is stored on top), takes the stored failure and raises it through
  /// `_raise_exception`. Returns only when nothing is stored.
  virtual void _raise_stored_exception_if_present(bool do_teardown = true);
  /// The micro-clean of the launched devices: loads `autogenerated_clean_config`, builds a device
  /// and a cleaner object per pair of cleaner and device it names and runs the cleans at once, each
  /// in a forked child, within `_max_post_launch_wait_min` minutes. Throws Error for a
  /// configuration without cleaners, for a device that cannot be prepared (with the cause) and for
  /// devices no cleaner names; what the loader throws; varnit::PcallError when a clean fails or
  /// the time-out passes; what a signal decision raises while it waits.
  virtual void _wait_for_devices_to_be_ready();

  /// This object's own clean configuration for the run (filled by the plug-in).
  varnit::Value output_clean_config() const override { return output_clean_config_; }
  void set_output_clean_config(varnit::Value config) { output_clean_config_ = std::move(config); }

  /// The class-level test beds.
  const varnit::Value& static_testbed_config() const;
  const varnit::Value& logical_testbed_config() const;

  // The parameters, as the command line left them.
  varnit::Value interactive = false;
  varnit::Value plindo = false;
  varnit::Value taskid{};
  varnit::Value runinfo_dir{};
  /// The final topology name once constructed.
  varnit::Value topology_name{};
  varnit::Value testbed_file{};
  varnit::Value logical_testbed_file{};
  varnit::Value tb_yaml_output_file_name{};
  varnit::Value skip_teardown = false;
  /// True in help mode ("-help" on the command line): nothing is launched.
  varnit::Value help = false;
  /// Parsed options that have no member above, by destination.
  varnit::Map cli_attributes{};

  /// The module's key lists themselves.
  std::span<const std::string_view> _logical_device_keys_to_ignore{};
  std::span<const std::string_view> _logical_interface_keys_to_ignore{};

  /// The parser of the common bring-up options.
  std::unique_ptr<utils::ArgvQuotingParser> base_cli_parser{};

  /// The launched test bed, keyed by actual names (filled by the plug-in).
  varnit::Value testbed_config = varnit::Value::map();
  /// Actual device name -> logical device name (filled by the plug-in).
  varnit::Value dev_name_xref = varnit::Value::map();
  /// Logical device -> logical interface -> actual interface.
  varnit::Value dev_intf_xref = varnit::Value::map();
  /// The logical test bed with its content moved to actual names.
  varnit::Value enhanced_logical_testbed_config = varnit::Value::map();
  /// The failure stored while the event loop ran, or null.
  std::exception_ptr _loop_stored_exception{};
  /// The launch and teardown coroutines as last run on the loop (null before).
  std::shared_ptr<varnit::LoopTask> launch_topology_task{};
  std::shared_ptr<varnit::LoopTask> tear_down_topology_task{};
  /// How long a coroutine cancelled after a signal is waited for before it is abandoned.
  std::chrono::nanoseconds cancellation_wait = std::chrono::seconds(10);
  /// The loop the life cycle runs on: the process's current loop at construction; a finished
  /// teardown closes it.
  std::shared_ptr<varnit::EventLoop> event_loop{};
  /// Help texts and usage fragments of the worker's parsers (texts).
  varnit::Value cli_help_details = varnit::Value::list();
  varnit::Value cli_usage_details = varnit::Value::list();
  /// The device names of `testbed_config`, set by the binding.
  varnit::Value actual_devices = varnit::Value::list();
  /// The micro-clean's time-out, in minutes (fractions allowed).
  double _max_post_launch_wait_min = 45;
  /// The pause between opening the final test-bed file and writing it.
  std::chrono::milliseconds final_file_pause{1000};

 protected:
  /// Set when a teardown starts; the signal handlers then leave the object alone.
  bool shutting_down_ = false;
  /// Set when a launch succeeds, cleared when a teardown starts.
  bool topology_up_ = false;
  varnit::Value output_clean_config_ = varnit::Value::map();

 private:
  void parse_command_line();
  void log_construction() const;
  varnit::Value logical_devices_where(bool (BringUpWorkerBase::*test)(const std::string&));
  // Runs `coroutine` on the loop, its task in `task`, watching for signals.
  void run_on_loop(asio::awaitable<void> (BringUpWorkerBase::*coroutine)(),
                   std::shared_ptr<varnit::LoopTask>& task, std::string_view name);
  // The teardown's last steps: close the loop, clear the policy, raise a stored failure.
  void finish_teardown(bool raise_stored_exception);
  void merge_leaves(const MergeArgs& args);

  varnit::ClassRef class_{};
};

/// Appends the usage of `parser` from its first "[" to `usage_details` (a line break, blanks as
/// wide as the text before the "[", the rest without trailing blanks; nothing without a "["),
/// suppresses its usage and appends its help, when not empty, to `help_details`. Throws what the
/// parser throws.
void collect_parser_help(varnit::ArgumentParser& parser, varnit::List& usage_details,
                         varnit::List& help_details);

/// Makes an orchestrator of class `T` in its three steps: `T()`, `construct(args)`,
/// `setup(args)`. `cls` is the registered class it is made as, when known. Throws what
/// `construct` and `setup` throw.
template <typename T>
std::shared_ptr<T> make_bringup_worker(const BringUpWorkerArgs& args = {},
                                       const varnit::ClassRef& cls = nullptr) {
  static_assert(std::is_base_of_v<BringUpWorkerBase, T>, "orchestrators derive BringUpWorkerBase");
  auto made = std::make_shared<T>();
  made->set_registered_class(cls);
  made->construct(args);
  made->setup(args);
  return made;
}

}  // namespace wispen
