/*
 * Builds the run's command-line options from one static table, so that the legacy and current
 * spellings cannot drift apart. add_parser_arguments walks the table group by group and translates
 * each row into argument settings: how values are taken, the placeholder, the default and the help
 * text. The table holds only constants; defaults that depend on the log directory are worked out
 * during the walk, so DEFAULT_DIR_LOG must be set before a parser is filled. The process arguments
 * are also read, for the logged command line and to decide whether -orchestrator is shown.
 */
#include "wispen/wispen_main/cli_options.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "varnit/cli/process_argv.h"
#include "varnit/core/repr.h"
#include "varnit/log/logging.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/token_mask.h"

namespace wispen::wispen_main {

namespace {

using varnit::Nargs;
using varnit::Value;

// How an option takes its values.
enum class Kind { kOne, kOneOrMore, kZeroOrMore, kAppended, kFlag, kJoined };

// Where an option's default comes from: none is nothing.
enum class Default { kNothing, kFalse, kText, kRuninfoDir, kArchiveDir };

constexpr const char* kHidden = nullptr;  // help column: hidden
constexpr const char* kNoMetavar = nullptr;

// Rows keep bare pointers, so their texts must live as long as the table, as string literals do.
struct OptionRow {
  const char* legacy;  // the current form is derived: "--" and hyphens for underscores
  const char* dest;
  Kind kind;
  const char* metavar;  // kNoMetavar, "" (an empty placeholder) or the placeholder
  Default default_kind;
  // Read only when default_kind is kText, and must not be null then; the other rows leave it null.
  const char* default_text;
  const char* help;  // kHidden or the text
};

struct GroupRows {
  const char* title;
  // True for the groups that are skipped when the parser is not built for a command line, here the
  // test bed and clean file options.
  bool commandline_only;
  std::vector<OptionRow> rows;
};

const char* const kOrchestratorHelp =
    "The specified orchestrator is imported and used to launch and tear down the requested "
    "topology.";

// The option table, in help order.
const std::vector<GroupRows>& option_table() {
  // Built on the first call and shared by every parser after it. A value that can change between
  // calls therefore does not belong in a row: it gets its own Default kind, as the runinfo and
  // archive directories do.
  static const std::vector<GroupRows> table = {
      {"Testbed",
       true,
       {{"-testbed_file", "testbed_file", Kind::kOne, "FILE", Default::kNothing, nullptr,
         "Testbed YAML file."}}},
      {"Clean",
       true,
       {
           {"-clean_file", "clean_files", Kind::kOneOrMore, "FILE", Default::kNothing, nullptr,
            "YAML File containing clean/bringup\nconfiguration details. Multiple files can be "
            "specified by separating with spaces"},
           {"-clean_devices", "clean_devices", Kind::kZeroOrMore, "DEVICE", Default::kNothing,
            nullptr,
            "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
            "sequentially, specify as \"[[dev1, dev2], dev3]\"."},
           {"-clean_image", "device_image_deprecated", Kind::kAppended, "", Default::kNothing,
            nullptr, kHidden},
           {"-clean_platform", "os_image_deprecated", Kind::kAppended, "", Default::kNothing,
            nullptr, kHidden},
           {"-clean_separator", "clean_separator", Kind::kOne, "", Default::kText, ":", kHidden},
           {"-clean_device_image", "device_image", Kind::kAppended, "", Default::kNothing, nullptr,
            "list of clean images per device in format device:/path/to/image.bin"},
           {"-clean_os_image", "os_image", Kind::kAppended, "", Default::kNothing, nullptr,
            "list of clean images per OS in format os:/path/to/image.bin"},
           {"-clean_group_image", "group_image", Kind::kAppended, "", Default::kNothing, nullptr,
            "list of clean images per group in format group:/path/to/image.bin"},
           {"-clean_platform_image", "platform_image", Kind::kAppended, "", Default::kNothing,
            nullptr, "list of clean images per platform in format platform:/path/to/image.bin"},
           {"-clean_image_json", "image_set", Kind::kAppended, "", Default::kNothing, nullptr,
            "dictionary of clean images in JSON string"},
       }},
      {"Logging",
       false,
       {
           {"-loglevel", "loglevel", Kind::kOne, kNoMetavar, Default::kNothing, nullptr,
            "wispen logging level. eg: -loglevel='INFO'"},
           {"-no_logdir", "no_logdir", Kind::kFlag, kNoMetavar, Default::kFalse, nullptr, kHidden},
           {"-no_upload", "no_upload", Kind::kFlag, kNoMetavar, Default::kFalse, nullptr,
            "Disable uploading log to Lirra."},
           {"-runinfo_dir", "runinfo_dir", Kind::kOne, "DIR", Default::kRuninfoDir, nullptr,
            "specify alternate runinfo directory"},
           {"-archive_dir", "archive_dir", Kind::kOne, "DIR", Default::kArchiveDir, nullptr,
            "specify alternate archive directory"},
           {"-no_archive_subdir", "no_archive_subdir", Kind::kFlag, kNoMetavar, Default::kFalse,
            nullptr, "disable archive subdirectory creation"},
           {"-logdir", "logdir", Kind::kOne, "DIR", Default::kNothing, nullptr, kHidden},
       }},
      {"Notification options",
       false,
       {{"-no_mail", "no_mail", Kind::kFlag, kNoMetavar, Default::kFalse, nullptr,
         "Disable sending email on abort."}}},
      {"Bringup Orchestrator selection",
       false,
       {{"-orchestrator", "orchestrator", Kind::kOne, "CLASS_NAME", Default::kNothing, nullptr,
         kOrchestratorHelp}}},
      {"Debugging",
       false,
       {{"-debug", "debug", Kind::kFlag, kNoMetavar, Default::kNothing, nullptr,
         "Run wispen in debugging mode\n(synchronous clean, pdb on error)"}}},
      {"Jolter Integration",
       false,
       {
           {"-submitter", "submitter", Kind::kOne, kNoMetavar, Default::kNothing, nullptr, kHidden},
           {"-related_id", "related_id", Kind::kOne, kNoMetavar, Default::kNothing, nullptr,
            kHidden},
           {"-result_id", "result_id", Kind::kOne, kNoMetavar, Default::kNothing, nullptr, kHidden},
           {"-result_postback_url", "result_postback_url", Kind::kOne, kNoMetavar,
            Default::kNothing, nullptr, kHidden},
           {"-result_postback_token", "result_postback_token", Kind::kJoined, kNoMetavar,
            Default::kNothing, nullptr, kHidden},
       }},
      {"Liveview",
       false,
       {
           {"-liveview", "liveview", Kind::kFlag, kNoMetavar, Default::kFalse, nullptr,
            "Starts a liveview server in a separate process"},
           {"-liveview_host", "liveview_host", Kind::kOne, "HOST", Default::kText, "localhost",
            "Specify host for liveview server. Default is localhost"},
           {"-liveview_port", "liveview_port", Kind::kOne, "PORT", Default::kText, "",
            "Specify port for liveview server. "},
           {"-liveview_callback_url", "liveview_callback_url", Kind::kOne, kNoMetavar,
            Default::kNothing, nullptr, "Specify jolter callback url for jenkins run."},
           {"-liveview_callback_token", "liveview_callback_token", Kind::kJoined, kNoMetavar,
            Default::kNothing, nullptr, "Specify jolter token for jenkins run."},
       }},
  };
  return table;
}

// Adds one hyphen in front and turns every underscore into a hyphen: "-no_archive_subdir" becomes
// "--no-archive-subdir", and "-debug" becomes "--debug". A legacy name must thus start with
// exactly one hyphen.
std::string current_form(std::string_view legacy) {
  std::string form = "-" + std::string(legacy);
  for (char& c : form) {
    if (c == '_') c = '-';
  }
  return form;
}

// A program whose path ends in "bringup" has its orchestrator fixed: the option is not shown.
bool orchestrator_hidden() {
  // The emptiness test comes first because front() on an empty vector is undefined. Only the end
  // of the path counts: "/usr/bin/bringup" and "/usr/bin/my_bringup" both hide the option,
  // "/usr/bin/varnit" does not.
  const auto& argv = varnit::process_argv();
  return !argv.empty() && argv.front().ends_with("bringup");
}

}  // namespace

// Stores the words as one text with single spaces between them, so "abc" and "def" become "abc
// def". The values must arrive as a list of texts, which is why kJoined rows set nargs along with
// this action.
void JoinNargsAction::operator()(varnit::ArgumentParser&, varnit::Map& result,
                                 const varnit::Value& values, const std::optional<std::string>&) {
  const varnit::List& words = values.as_list();
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i].as_text();
  }
  result.set(dest, Value(std::move(joined)));
}

// The two flags are independent: commandline decides which groups are added, legacy which spelling
// each option gets. Only one spelling is registered per call, so a parser filled here does not
// know the other one.
void add_parser_arguments(varnit::ArgumentParser& parser, bool commandline, bool legacy) {
  varnit::ActionClass join_nargs = varnit::ActionClass::of<JoinNargsAction>("JoinNargsAction");
  if (commandline && legacy) {
    varnit::List shown;
    // The arguments can hold the postback and callback tokens, so they pass through
    // mask_token_values before they reach the log.
    for (auto& element : mask_token_values(varnit::process_argv())) shown.emplace_back(element);
    varnit::get_logger("varnit.wispen.wispen_main")
        .info("Command line : " + varnit::repr(Value(std::move(shown))));
  }
  for (const auto& group : option_table()) {
    if (group.commandline_only && !commandline) continue;
    auto& added = parser.add_argument_group(group.title);
    for (const auto& row : group.rows) {
      // The destination is given explicitly because it can differ from the option's name:
      // -clean_file fills clean_files and -clean_image fills device_image_deprecated. Fresh
      // settings for each row keep one option's action or nargs from leaking into the next.
      varnit::ArgumentSettings s{.dest = row.dest};
      switch (row.kind) {
        // Sets neither action nor nargs, which leaves the parser's own handling of an option with
        // a single value.
        case Kind::kOne:
          break;
        case Kind::kOneOrMore:
          s.nargs = Nargs::kOneOrMore;
          break;
        case Kind::kZeroOrMore:
          s.nargs = Nargs::kZeroOrMore;
          break;
        case Kind::kAppended:
          // Values add up over repeated uses of the option, and each use may itself bring several
          // words.
          s.action = "append";
          s.nargs = Nargs::kOneOrMore;
          break;
        case Kind::kFlag:
          s.action = "store_true";
          break;
        case Kind::kJoined:
          // A token that contains spaces reaches the parser as several words; they are taken
          // together and joined again by JoinNargsAction.
          s.action = join_nargs;
          s.nargs = Nargs::kOneOrMore;
          break;
      }
      // A null metavar leaves the placeholder to the parser, while an empty one is passed on and
      // replaces it. Dropping this test would build a text from a null pointer.
      if (row.metavar != kNoMetavar) s.metavar = row.metavar;
      switch (row.default_kind) {
        // Set explicitly for flags too: -debug uses this kind, so a run without it holds none and
        // not false, unlike the flags with kFalse.
        case Default::kNothing:
          s.default_value = Value();
          break;
        case Default::kFalse:
          s.default_value = false;
          break;
        case Default::kText:
          s.default_value = Value(row.default_text);
          break;
        case Default::kArchiveDir:
          // Computed at each call from the current log directory: with "/logs" the default is
          // "/logs/archive", and the runinfo case below gives "/logs/runinfo".
          s.default_value = (std::filesystem::path(DEFAULT_DIR_LOG) / "archive").string();
          break;
        case Default::kRuninfoDir:
          s.default_value = (std::filesystem::path(DEFAULT_DIR_LOG) / "runinfo").string();
          break;
      }
      // Hiding affects the help alone; the option is still added below and still parsed.
      bool hidden = row.help == kHidden ||
                    (std::string_view(row.legacy) == "-orchestrator" && orchestrator_hidden());
      // The null help of a hidden row must not reach the std::string constructor, so the hidden
      // case has to be chosen first.
      s.help = hidden ? varnit::kSuppress : std::string(row.help);
      added.add_argument(legacy ? row.legacy : current_form(row.legacy), std::move(s));
    }
  }
}

}  // namespace wispen::wispen_main
