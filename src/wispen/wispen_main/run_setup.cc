// The run object's constructor: one run prepared completely before `run` carries it out.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "varnit/cli/argparse.h"
#include "varnit/cli/process_argv.h"
#include "varnit/core/clock.h"
#include "varnit/core/error.h"
#include "varnit/core/out_of_memory.h"
#include "varnit/core/repr.h"
#include "varnit/core/runtime_facts.h"
#include "varnit/host/replace_file.h"
#include "varnit/log/log_utils.h"
#include "varnit/log/logging.h"
#include "varnit/process/signals.h"
#include "varnit/yaml/input_files.h"
#include "varnit/yaml/yaml.h"
#include "wispen/loader/loadcore.h"
#include "wispen/reporter/standalone.h"
#include "wispen/support/clean_devices.h"
#include "wispen/support/image_sets.h"
#include "wispen/support/usage_help.h"
#include "wispen/wispen_main/bringup_detection.h"
#include "wispen/wispen_main/cli_options.h"
#include "wispen/wispen_main/cli_parsers.h"
#include "wispen/wispen_main/failure_report.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/token_mask.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

namespace fs = std::filesystem;
using varnit::Map;
using varnit::Value;

namespace {

using FieldPointer = Value WispenMain::*;

// Option destinations and the fields that receive them.
const std::pair<std::string_view, FieldPointer> kOptionFields[] = {
    {"testbed_file", &WispenMain::testbed_file},
    {"clean_files", &WispenMain::clean_files},
    {"clean_devices", &WispenMain::clean_devices},
    {"device_image_deprecated", &WispenMain::device_image_deprecated},
    {"os_image_deprecated", &WispenMain::os_image_deprecated},
    {"clean_separator", &WispenMain::clean_separator},
    {"device_image", &WispenMain::device_image},
    {"os_image", &WispenMain::os_image},
    {"group_image", &WispenMain::group_image},
    {"platform_image", &WispenMain::platform_image},
    {"image_set", &WispenMain::image_set},
    {"loglevel", &WispenMain::loglevel},
    {"logdir", &WispenMain::logdir},
    {"no_logdir", &WispenMain::no_logdir},
    {"runinfo_dir", &WispenMain::runinfo_dir},
    {"archive_dir", &WispenMain::archive_dir},
    {"no_archive_subdir", &WispenMain::no_archive_subdir},
    {"no_upload", &WispenMain::no_upload},
    {"no_mail", &WispenMain::no_mail},
    {"orchestrator", &WispenMain::orchestrator},
    {"debug", &WispenMain::debug},
    {"submitter", &WispenMain::submitter},
    {"related_id", &WispenMain::related_id},
    {"result_id", &WispenMain::result_id},
    {"result_postback_url", &WispenMain::result_postback_url},
    {"result_postback_token", &WispenMain::result_postback_token},
    {"liveview", &WispenMain::liveview},
    {"liveview_host", &WispenMain::liveview_host},
    {"liveview_port", &WispenMain::liveview_port},
    {"liveview_callback_url", &WispenMain::liveview_callback_url},
    {"liveview_callback_token", &WispenMain::liveview_callback_token},
};

FieldPointer field_pointer(std::string_view name) {
  for (const auto& [field, pointer] : kOptionFields) {
    if (field == name) return pointer;
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string path_text(const Value& path) {
  return path.is_text() ? path.as_text() : varnit::repr(path);
}

// Throws OsError naming the input (`what`, such as "clean file") when `path` cannot be read, so
// that the failure names what the user gave rather than what the run was doing with it.
void check_readable(const std::string& path, std::string_view what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
  int error = fd < 0 ? errno : 0;
  struct stat status {};
  if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) error = EISDIR;
  if (fd >= 0) ::close(fd);
  if (error != 0) {
    throw varnit::OsError(
        fmt::format("cannot read the {} '{}': {}", what, path, std::strerror(error)));
  }
}

// What loading the given files is called where memory runs out: "the clean file 'a.yaml'", "the
// clean files 'a.yaml', 'b.yaml'", or `none` when no file is given.
std::string loading_text(std::string_view what, const std::vector<Value>& files,
                         std::string_view none) {
  if (files.empty()) return fmt::format("loading {}", none);
  std::string names;
  for (const Value& file : files) names += (names.empty() ? "'" : ", '") + path_text(file) + "'";
  return fmt::format("loading the {}{} {}", what, files.size() == 1 ? "" : "s", names);
}

// Keeps the input file `what` in the run-information directory, whole or not at all: the bytes the
// run loads (read once, so a pipe gives them to the load and to the copy, and a file changed
// meanwhile cannot leave a copy unlike them). The failure names the file that could not be read
// or written and carries the trace of where it arose, as the failure report needs.
void copy_input(const std::string& source, std::string_view what, const fs::path& target) {
  check_readable(source, what);
  // Read here first, for the load: where memory runs out, the failure names the file.
  std::shared_ptr<const std::string> loaded =
      varnit::while_doing(fmt::format("loading the {} '{}'", what, source),
                          [&] { return varnit::input_file_bytes(source); });
  // The copy is what was loaded, and no more readable than the input (a test bed's passwords).
  varnit::write_copy(source, target.string(), *loaded);
}

}  // namespace

WispenMain::WispenMain(Unprepared) {}

WispenMain::~WispenMain() { end_liveview(); }

void WispenMain::set_field(const std::string& name, Value value) {
  if (FieldPointer pointer = field_pointer(name)) {
    this->*pointer = std::move(value);
  } else {
    other_fields.set(name, std::move(value));
  }
}

Value WispenMain::get_field(const std::string& name) const {
  if (FieldPointer pointer = field_pointer(name)) return this->*pointer;
  return other_fields.get(name);
}

void WispenMain::merge_fields(const Map& parsed) {
  for (const auto& entry : parsed) set_field(entry.key, entry.value);
}

WispenMain::WispenMain(WispenMainArgs args) {
  prepare(args);
  try {
    varnit::while_doing("preparing the run", [this] { prepare_guarded(); });
  } catch (const std::exception&) {
    process_exception(std::current_exception(), false);
    std::exception_ptr pending;
    try {
      try {
        upload_results_to_jolter_if_required();
      } catch (const std::exception&) {
        process_exception(std::current_exception(), false);
      }
    } catch (...) {
      pending = std::current_exception();
    }
    cleanup();
    if (pending) std::rethrow_exception(pending);
    throw varnit::ExitRequest{1};
  } catch (...) {
    // An interrupt (or exit request) during the set-up ends the program, but like an early
    // failure it leaves the run's information archived, or a line saying why there is none. No
    // upload: the user asked the run to stop.
    std::exception_ptr interrupt = std::current_exception();
    keep_what_the_set_up_reached();
    try {
      cleanup();
    } catch (const std::exception&) {
      // The interrupt is what leaves; a temporary log directory left is the least of it.
    }
    std::rethrow_exception(interrupt);
  }
}

void WispenMain::keep_what_the_set_up_reached() noexcept {
  try {
    const RunReportState state = report_state();
    if (!state.runinfo_dir || state.no_logdir || !fs::is_directory(*state.runinfo_dir)) {
      module_logger().info(
          "Failed to create archive file: the run was interrupted before its run-information "
          "directory was made.");
      return;
    }
    generate_archive_file();
  } catch (...) {
    // A further interrupt stopped the archive (said by it), or no memory to say anything: the
    // interrupt that ended the set-up leaves all the same.
  }
}

// Steps 1 to 8: fields, parsers, options, time stamp, logging. Not guarded.
void WispenMain::prepare(WispenMainArgs& args) {
  testbed_file = args.testbed_file;
  clean_files = args.clean_files;
  clean_devices = args.clean_devices;
  device_image_deprecated = args.device_image_deprecated;
  os_image_deprecated = args.os_image_deprecated;
  clean_separator = args.clean_separator;
  device_image = args.device_image;
  os_image = args.os_image;
  group_image = args.group_image;
  platform_image = args.platform_image;
  loglevel = args.loglevel;
  logdir = args.logdir;
  no_logdir = args.no_logdir;
  runinfo_dir = args.runinfo_dir;
  debug = args.debug;
  no_mail = args.no_mail;
  orchestrator = args.orchestrator;
  cli = joined(mask_token_values(varnit::process_argv()));
  submitter = varnit::login_name();
  user = varnit::login_name();
  runtime_env = varnit::get_runtime_env();
  liveview = false;
  archive_dir = args.archive_dir;
  no_archive_subdir = args.no_archive_subdir;
  no_upload = args.no_upload;
  refuse_unrecognized_arguments_after = args.refuse_unrecognized_arguments_after;

  if (args.parser) {
    local_parser = args.parser;
    parser = configure_parser(args.commandline, args.legacy);
    // The caller's command may treat arguments differently from the console command that
    // CLI_DESCRIPTION describes: its own description is the one its full help shows.
    if (local_parser->description) parser->description = local_parser->description;
  } else {
    local_parser = configure_local_parser(args.commandline, args.legacy);
    parser = configure_parser(args.commandline, args.legacy);
    _update_local_help();
  }

  local_cliargs = utils::parse_cli_args(*local_parser);
  if (Value* words = local_cliargs.find("clean_devices"); words && varnit::truthy(*words)) {
    std::vector<std::string> texts;
    for (const auto& word : words->as_list()) texts.push_back(word.as_text());
    *words = joined(texts);
  }
  image_sets = utils::get_image_sets(local_cliargs);
  merge_fields(local_cliargs);

  if (!varnit::truthy(debug)) {
    const auto words = varnit::words_before_options_end(varnit::process_argv());
    if (std::find(words.begin(), words.end(), "-pdb") != words.end()) debug = true;
  }
  if (refuse_unrecognized_arguments_after && !help_requested) {
    refuse_unrecognized_arguments_before_start();
  }
  if (varnit::truthy(logdir)) {
    module_logger().warning(
        "DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead");
    runinfo_dir = logdir;
  }
  if (varnit::truthy(runinfo_dir)) {
    runinfo_dir = (fs::path(path_text(runinfo_dir)) /
                   varnit::format_time(varnit::get_time(), DEFAULT_DIR_FORMAT))
                      .string();
  }
  configure_logging();
}

// Steps 9 to 20; their ordinary failures take the failure path of the constructor.
void WispenMain::prepare_guarded() {
  // Where memory runs out, the failure says which of these steps ran out.
  using varnit::while_doing;
  bool runinfo_in_use = !varnit::truthy(no_logdir) && varnit::truthy(runinfo_dir);
  if (runinfo_in_use) while_doing("writing the environment file", [this] { write_env_file(); });

  cliargs = help_requested ? Map() : utils::parse_cli_args(*parser);
  merge_fields(cliargs);
  if (!help_requested) {
    module_logger().debug(varnit::banner("cli_options"));
    module_logger().debug(varnit::pformat(Value(cliargs)));
  }

  check_readable_testbed_file();
  std::vector<Value> testbed_files;
  if (!testbed_file.is_none()) testbed_files.push_back(testbed_file);
  testbed = while_doing(loading_text("test-bed file", testbed_files, "the test bed"),
                        [this] { return varnit::testbed_loader(testbed_file); });
  runinfo_in_use = !varnit::truthy(no_logdir) && varnit::truthy(runinfo_dir);
  if (runinfo_in_use && !help_requested) {
    while_doing("copying the input files into the run-information directory",
                [this] { copy_inputs(); });
  }

  if (varnit::truthy(device_image_deprecated)) {
    module_logger().warning(
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
  }
  if (varnit::truthy(os_image_deprecated)) {
    module_logger().warning(
        "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");
  }

  std::vector<Value> files = clean_file_list(clean_files);
  cleaninfo = while_doing(loading_text("clean file", files, "the clean information"), [&] {
    loader::WispenFileLoader file_loader({.testbed = testbed});
    return file_loader.load(files, {.image_sets = image_sets});
  });

  if (!varnit::truthy(no_logdir) && varnit::truthy(runinfo_dir)) {
    while_doing("writing the expanded clean information", [this] { write_extended_cleaninfo(); });
  }

  clean_devices = utils::validate_clean_devices(device_selection());
  while_doing("creating the bring-up worker", [this] { instantiate_bringup_worker_if_required(); });

  if (help_requested) show_help_and_exit(*parser);

  // An interrupt during the set-up's work that never waits ends the program before the run is
  // shown, not the clean step after it.
  varnit::check_signals();
  while_doing("logging the clean information", [this] {
    module_logger().info(varnit::banner("Clean Information"));
    module_logger().info(varnit::pformat(cleaninfo) + "\n");
  });
}

BringupOptionWords WispenMain::unrecognized_run_arguments() {
  return split_bringup_options(
      unrecognized_arguments({local_parser.get(), parser.get()},
                             refuse_unrecognized_arguments_after.value_or(1)),
      {local_parser.get(), parser.get()});
}

// The bring-up options a run without a bring-up takes unread. Every other argument none of its
// parsers takes, and a bring-up option without the value it takes, is a mistake in a run that
// reads all its options itself: refused as an argument parser refuses a command line.
std::vector<std::string> WispenMain::clean_only_run_arguments() {
  BringupOptionWords left;
  try {
    left = unrecognized_run_arguments();
  } catch (const utils::ArgsParseError& malformed) {
    wispen_main::refuse_command_line(*local_parser, malformed.message());
  }
  if (!left.others.empty()) wispen_main::refuse_unrecognized_arguments(*local_parser, left.others);
  return left.bringup_options;
}

// Without an orchestrator every option of the run is read in this process, so an argument none
// of its parsers takes is a mistake, refused before anything starts where the command line and
// the clean files as written tell that the run has none; else once the clean information is
// loaded (instantiate_bringup_worker_if_required).
void WispenMain::refuse_unrecognized_arguments_before_start() {
  try {
    BringupOptionWords left = unrecognized_run_arguments();
    if (left.others.empty()) return;
  } catch (const utils::ArgsParseError&) {
    // A malformed bring-up option: refused below in a run without a bring-up.
  } catch (const std::exception&) {
    return;
  }
  try {
    if (varnit::truthy(orchestrator) || varnit::truthy(orchestrator_named_to_the_broker())) return;
  } catch (const std::exception&) {
    return;  // a malformed option, reported where the run's set-up parses it
  }
  if (clean_files_name_a_bringup(clean_files) == false) clean_only_run_arguments();
}

// The test bed is read before the inputs are copied: a file that cannot be read is named as the
// test-bed file.
void WispenMain::check_readable_testbed_file() const {
  if (testbed_file.is_text()) check_readable(testbed_file.as_text(), "test-bed file");
}

void WispenMain::copy_inputs() {
  fs::path dir(runinfo_dir.as_text());
  if (varnit::truthy(testbed_file))
    copy_input(path_text(testbed_file), "test-bed file", dir / "testbed.static.yaml");
  std::vector<Value> files = clean_file_list(clean_files);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name =
        files.size() == 1 ? "testbed.clean.yaml" : fmt::format("testbed.clean{}.yaml", i + 1);
    copy_input(path_text(files[i]), "clean file", dir / name);
  }
}

void WispenMain::write_extended_cleaninfo() {
  Value extended = cleaninfo.deep_copy();
  if (Value cleaners = extended.get("cleaners"); cleaners.is_map()) {
    for (auto& entry : cleaners.as_map()) {
      if (!entry.value.is_map()) continue;
      Value& cls = entry.value.as_map().at("class");
      if (cls.is_class()) cls = fmt::format("<class '{}'>", cls.as_class()->dotted_name());
    }
  }
  if (help_requested) return;
  // Streamed into a file replaced whole, so a failed write never leaves a partial file; the run
  // goes on without it, and says so.
  fs::path target = fs::path(runinfo_dir.as_text()) / "testbed.clean.extended.yaml";
  try {
    // It holds what the inputs hold, secrets included: no more readable than the least readable.
    std::vector<std::string> inputs;
    for (const Value& input : clean_file_list(clean_files)) inputs.push_back(path_text(input));
    if (varnit::truthy(testbed_file)) inputs.push_back(path_text(testbed_file));
    varnit::WholeFileWriter writer(target.string(),
                                   varnit::mode_for_copy_of(inputs, target.string()));
    varnit::pretty_dump_yaml(extended, [&writer](std::string_view text) { writer.write(text); });
    writer.commit();
  } catch (const std::bad_alloc&) {
    // Not a write failure the run may pass over: what else runs short is unknown. The step's
    // boundary names it.
    throw;
  } catch (const std::exception& failure) {
    module_logger().info(
        fmt::format("The expanded clean information is not kept ({}); the run goes on without it.",
                    failure.what()));
  }
}

Value WispenMain::device_selection() const {
  if (!clean_devices.is_none()) return clean_devices;
  Value from_files = cleaninfo.is_map() ? cleaninfo.get("clean_devices") : Value();
  if (from_files.is_none() || from_files.is_text()) return from_files;
  return varnit::repr(from_files);
}

std::unique_ptr<utils::ArgvQuotingParser> WispenMain::configure_local_parser(bool commandline,
                                                                             bool legacy) {
  return wispen_main::configure_local_parser(commandline, legacy);
}

std::unique_ptr<utils::ArgvQuotingParser> WispenMain::configure_parser(bool commandline,
                                                                       bool legacy) {
  return wispen_main::configure_parser(commandline, legacy, help_requested);
}

std::pair<std::vector<std::string>, std::vector<std::string>> WispenMain::_get_local_usage_help() {
  return utils::take_usage_and_help(*local_parser);
}

void WispenMain::_update_local_help() {
  update_local_help(static_cast<utils::ArgvQuotingParser&>(*local_parser));
}

void WispenMain::update_contained_help() {
  wispen_main::update_contained_help([this] { return bringup->cli_usage_details(); },
                                     [this] { return bringup->cli_help_details(); });
}

}  // namespace wispen::wispen_main
