// The run object of the wispen program (module "varnit.wispen.wispen_main").
//
// The constructor prepares one run completely: it reads the options, fixes the time-stamped
// run-information directory, configures logging and the run reporter, writes the environment
// file, loads the test bed and the clean information, copies the inputs and creates the bring-up
// broker when the run needs one. `run` then launches the topology, cleans the devices, tears the
// topology down, archives and uploads the results, mails the summary and returns the exit code.
//
// Fields are public, as the steps of the run and its reports read them by name. Option fields
// hold `varnit::Value`s: nothing when not given, the parsed text, list or flag otherwise.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/cli/argparse.h"
#include "varnit/core/unique_fd.h"
#include "varnit/core/value.h"
#include "varnit/host/runtime_env.h"
#include "varnit/host/temp_directory.h"
#include "varnit/log/log_record.h"
#include "varnit/net/http_client.h"
#include "varnit/process/fork.h"
#include "varnit/yaml/input_files.h"
#include "varnit/yaml/testbed.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/wispen_main/bringup_factory.h"
#include "wispen/wispen_main/bringup_option_words.h"
#include "wispen/wispen_main/run_report_state.h"

namespace wispen {
class WispenReporter;
}

namespace wispen::wispen_main {

/// The constructor's named arguments, with their defaults.
struct WispenMainArgs {
  varnit::Value testbed_file{};
  varnit::Value clean_files{};    ///< list of clean-file paths, in order
  varnit::Value clean_devices{};  ///< list of names, list of lists, or text
  varnit::Value loglevel = static_cast<int>(varnit::kInfo);  ///< level number or name
  varnit::Value logdir{};
  varnit::Value no_logdir{};
  varnit::Value orchestrator{};
  varnit::Value debug = false;
  varnit::Value no_mail = false;
  bool commandline = false;  ///< the command-line tool: the Testbed, Clean and Help options
  varnit::Value device_image_deprecated{};
  varnit::Value os_image_deprecated{};
  varnit::Value clean_separator = ":";
  varnit::Value device_image{};
  varnit::Value os_image{};
  varnit::Value group_image{};
  varnit::Value platform_image{};
  bool legacy = true;  ///< single-dash option forms
  /// A caller's parser already holding the run's options; it becomes the local parser. Its
  /// description, when it has one, replaces CLI_DESCRIPTION in the full help.
  std::shared_ptr<varnit::ArgumentParser> parser{};
  varnit::Value no_upload = false;
  varnit::Value runinfo_dir{};
  varnit::Value archive_dir{};
  varnit::Value no_archive_subdir = false;
  /// Unset, arguments no parser of the run takes are left to others. Set, to the number of words
  /// the command line begins with that name the command (2 for "varnit clean"): a run without an
  /// orchestrator ends on a later argument none of its parsers takes (a mistyped option, a word
  /// after the options end "--") with usage and error on standard error and
  /// varnit::ExitRequest{2}, before the run starts when the command line and the clean files as
  /// written tell, else once the clean information is loaded; the bring-up options
  /// (bringup_option_words.h) it takes unread, and logs once that it ignores them. With an
  /// orchestrator such arguments are its parsers' to read.
  std::optional<size_t> refuse_unrecognized_arguments_after{};
  varnit::Map kwargs{};  ///< any other named argument: accepted and ignored
};

class WispenMain {
 public:
  /// Prepares the run (see the file comment). In help mode it prints the help and throws
  /// varnit::ExitRequest{0}; after a failure of its guarded part (from the environment file on) it
  /// reports the failure, attempts the results upload, cleans up and throws
  /// varnit::ExitRequest{1}. A failure before that part (options, time stamp, logging) and an
  /// interrupt pass through unchanged; an interrupt recorded during work that never waits (a large
  /// load) is handled before the clean information is shown.
  explicit WispenMain(WispenMainArgs args = {});
  /// Marks the constructor that prepares nothing.
  struct Unprepared {};
  /// A run object with nothing prepared and every field at its empty value, for callers that set
  /// the fields and drive the steps themselves. Throws nothing.
  explicit WispenMain(Unprepared);
  /// Ends a live log viewer still running (end_liveview). Throws nothing.
  ~WispenMain();
  WispenMain(const WispenMain&) = delete;
  WispenMain& operator=(const WispenMain&) = delete;

  /// Runs the prepared run: file servers, launch and clean, teardown, results upload, log-archive
  /// upload, summary mail, file-server stop, clean-up. Returns 0, or 1 when one of the guarded
  /// steps (launch and clean, teardown, the two uploads) failed; an interrupt recorded while a
  /// guarded step ran is that step's failure. `kwargs` are ignored. Throws what the unguarded
  /// steps throw (starting the file servers, the clean-up, a failure while a failure is reported,
  /// an interrupt recorded before the run or during the mail or the file-server stop).
  int run(const varnit::Map& kwargs = {});
  /// Removes the temporary log directory, when the run has one. Throws OsError when it cannot.
  void cleanup();
  /// After an interrupt during the set-up: archives the run's information as an early failure
  /// does, or says in one line that there is none and why. Throws nothing.
  void keep_what_the_set_up_reached() noexcept;

  // Set-up steps.

  /// Turns on warning capture, gives console handlers the coloured formatter, makes the
  /// run-information directory (or a temporary log directory), sends the task log to
  /// "Wispen.log" there, creates the run reporter and sets the log levels. In help mode only the
  /// warning settings, formatters and levels. Throws OsError for a directory or log file that
  /// cannot be made, InvalidValueError for an unknown log level.
  void configure_logging();
  /// Checks the framework version and, outside help mode, writes "env.txt" into the
  /// run-information directory (secrets masked). Throws OsError when it cannot be written.
  void write_env_file();
  /// A new local parser holding the run's options.
  std::unique_ptr<utils::ArgvQuotingParser> configure_local_parser(bool commandline, bool legacy);
  /// The main parser; sets `help_requested` for a help request.
  std::unique_ptr<utils::ArgvQuotingParser> configure_parser(bool commandline, bool legacy);
  /// The local parser's usage fragments and help texts; suppresses its usage for good.
  std::pair<std::vector<std::string>, std::vector<std::string>> _get_local_usage_help();
  /// Hands the local parser's usage and help to the program's help text.
  void _update_local_help();
  /// Hands the broker's and the orchestrator's usage and help to the program's help text.
  /// Throws WrongTypeError when the broker has no living worker.
  void update_contained_help();

  // Bring-up hooks.

  /// Creates the broker when the clean information has a bring-up entry or an orchestrator is
  /// named; in help mode also launches it, merges its help and tears it down. Throws what the
  /// broker throws; without a broker, ends as refuse_unrecognized_arguments_after asks.
  void instantiate_bringup_worker_if_required();
  /// Launches the topology (when there is a broker), takes over its test bed and lays its
  /// just-in-time clean configuration over the clean files. Throws what the launch, the test-bed
  /// load and reading the clean files throw; a failed merge is logged and the clean information
  /// kept.
  void launch_dynamic_topology_if_required();
  /// Tears the topology down (when there is a broker): at once when the run is ending on an
  /// interrupt (`ending_interrupt`). Throws what the broker throws.
  void teardown_dynamic_topology_if_required();

  // Clean step.

  /// Cleans the selected device groups, or the whole test bed, through the clean engine with the
  /// run reporter started around it and the live log viewer beside it. Throws the clean's failure
  /// unchanged, or the failure of one of its own steps.
  void do_clean_if_required();
  /// Starts the live log viewer ("varnit logs view ...") as a child process when asked for and
  /// the run has a run-information directory. Throws OsError when it cannot be started.
  void start_liveview();
  /// Asks a started live log viewer to end (SIGTERM); does not wait. Throws OsError when the
  /// signal cannot be sent.
  void stop_liveview();
  /// Makes sure a started live log viewer has ended: asks it to end, gives it a short grace, then
  /// kills it, and reaps it. Throws nothing.
  void end_liveview() noexcept;

  // Results: archive, uploads and mail (results_archive.h, result_upload.h,
  // log_archive_upload.h, task_email_reports.h, email_report.h on the run's fields).

  /// Writes the results archive; its path, or nothing when none was made.
  std::optional<std::string> generate_archive_file();
  /// The run-information directory as a ZIP in an open temporary file, or nothing without one.
  std::optional<varnit::UniqueFd> get_results_zipfile_content();
  /// Makes sure the results archive exists (`archive_name`), then uploads the results to the
  /// result service when a postback token is given. Throws when every attempt failed.
  void upload_results_to_jolter_if_required();
  /// Uploads the results archive with the bound log-archive uploader; returns the service's reply,
  /// or nothing when the upload failed.
  std::optional<varnit::HttpReply> upload_results_to_lirra();
  /// Builds `task_summary` and `task_details` from the run reporter's report.
  void generate_task_email_reports();
  /// Mails the summary of the run: the log-archive reply `resp`, the last failure `msg`, the
  /// task texts. Throws what composing and sending throw.
  void send_detailed_clean_email_report_to_user(const std::optional<varnit::HttpReply>& resp = {},
                                                const std::optional<std::string>& msg = {});
  /// The fields the closing steps read.
  RunReportState report_state() const;
  /// Takes back the fields a closing step wrote (`archive_name`, the task texts).
  void take_report_state(const RunReportState& state);

  /// Sets the field named `name` (an option destination) to `value`; a name that is no field of
  /// the object is kept in `other_fields`.
  void set_field(const std::string& name, varnit::Value value);
  /// The field named `name`, or nothing when the object has none of that name.
  varnit::Value get_field(const std::string& name) const;

  // Fields, in the order the set-up first sets them.
  varnit::Value testbed_file;
  varnit::Value clean_files;
  varnit::Value clean_devices;
  varnit::Value device_image_deprecated;
  varnit::Value os_image_deprecated;
  varnit::Value clean_separator;
  varnit::Value device_image;
  varnit::Value os_image;
  varnit::Value group_image;
  varnit::Value platform_image;
  varnit::Value loglevel;
  varnit::Value logdir;
  varnit::Value no_logdir;
  varnit::Value runinfo_dir;
  varnit::Value debug;
  varnit::Value no_mail;
  varnit::TestbedRef testbed;
  /// The run's input files, each read once: what is loaded and what is kept are the same bytes.
  varnit::InputFilesReadOnce input_files;
  varnit::Value orchestrator;
  std::unique_ptr<BringUpService> bringup;
  /// The interrupt that ended a guarded step of `run`, once one did: the run is ending on it.
  std::exception_ptr ending_interrupt;
  bool help_requested = false;
  std::shared_ptr<WispenReporter> reporter;
  std::string cli;  ///< the command line, token values masked
  varnit::Value submitter;
  std::string user;
  varnit::Value result_id;
  std::unique_ptr<varnit::TemporaryDirectory> tmplogdir;
  varnit::RuntimeEnv runtime_env;
  varnit::Value liveview;
  varnit::Value liveview_host;
  varnit::Value liveview_port;
  varnit::Value liveview_callback_url;
  varnit::Value liveview_callback_token;
  varnit::Value archive_dir;
  varnit::Value no_archive_subdir;
  varnit::Value no_upload;
  varnit::Value image_sets;
  varnit::Value task_details;
  varnit::Value task_summary;
  std::shared_ptr<varnit::ArgumentParser> local_parser;
  std::unique_ptr<utils::ArgvQuotingParser> parser;
  varnit::Map local_cliargs;
  varnit::Map cliargs;
  std::optional<size_t> refuse_unrecognized_arguments_after;  ///< see WispenMainArgs
  varnit::Value cleaninfo;
  // Destinations that exist only when the command line gives them.
  varnit::Value related_id;
  varnit::Value result_postback_url;
  varnit::Value result_postback_token;
  varnit::Value image_set;
  /// Any other destination the parse yields.
  varnit::Map other_fields;
  // Set by the clean step and the result steps.
  std::optional<varnit::ChildProcess> liveview_process;
  varnit::Value archive_name;

 private:
  void prepare(WispenMainArgs& args);
  void prepare_guarded();
  void merge_fields(const varnit::Map& parsed);
  BringupOptionWords unrecognized_run_arguments();
  std::vector<std::string> clean_only_run_arguments();
  void refuse_unrecognized_arguments_before_start();
  void check_readable_testbed_file() const;
  std::string option_name(std::string_view dest) const;
  void copy_inputs();
  void write_extended_cleaninfo();
  varnit::Value device_selection() const;
};

/// What the caller of `main` hands over.
struct MainArgs {
  /// Present (whatever its value) in caller mode: the caller's parser holding the run's options.
  std::optional<std::shared_ptr<varnit::ArgumentParser>> parser{};
  /// Caller mode only: WispenMainArgs::refuse_unrecognized_arguments_after.
  std::optional<size_t> refuse_unrecognized_arguments_after{};
  varnit::Map kwargs{};  ///< handed on to `run`, which ignores them
};

/// The program's entry: builds the run object (caller mode with the caller's parser, or the
/// deprecated console mode with its warning and 10-second wait) and runs it; returns the exit code.
/// A failure while the run object is built is reported, mailed (unless -no_mail is on the command
/// line) and ends the process: varnit::ExitRequest{1}. Throws what `run` throws and interrupts.
int main(const MainArgs& args = {});

}  // namespace wispen::wispen_main
