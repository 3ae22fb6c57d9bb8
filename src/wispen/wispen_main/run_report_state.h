// The fields of the run object that the closing steps read and write (archive, uploads, mail).
// The run object keeps none: for each closing step it copies its own fields into one
// (WispenMain::report_state) and takes back what the step wrote (take_report_state).
#pragma once

#include <optional>
#include <string>

namespace wispen::wispen_main {

struct RunReportState {
  // Read by the results archive.
  bool no_logdir = false;
  /// The run-information directory, or nothing when the run has none.
  std::optional<std::string> runinfo_dir = std::nullopt;
  /// The directory that receives results archives, or nothing.
  std::optional<std::string> archive_dir = std::nullopt;
  bool no_archive_subdir = false;

  /// The path of the results archive once an upload step made it; nothing until then, or when no
  /// archive could be made. Written by both upload steps.
  std::optional<std::string> archive_name = std::nullopt;

  // Read by the result-service upload; each is nothing when its option was not given.
  std::optional<std::string> result_postback_token = std::nullopt;
  std::optional<std::string> result_postback_url = std::nullopt;
  std::optional<std::string> result_id = std::nullopt;
  std::optional<std::string> related_id = std::nullopt;

  // Read by the mails.
  bool no_upload = false;
  /// The report texts of the summary mail; nothing until generate_task_email_reports ran.
  std::optional<std::string> task_summary = std::nullopt;
  std::optional<std::string> task_details = std::nullopt;
};

}  // namespace wispen::wispen_main
