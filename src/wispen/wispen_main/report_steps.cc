// The run's closing steps (results archive, uploads, mails) on the run object: each hands the
// fields it reads to the step as a RunReportState and takes back the fields the step writes.
#include <optional>
#include <string>

#include "varnit/core/repr.h"
#include "varnit/report/explorer.h"
#include "wispen/reporter/standalone.h"
#include "wispen/wispen_main/email_report.h"
#include "wispen/wispen_main/log_archive_upload.h"
#include "wispen/wispen_main/optional_services.h"
#include "wispen/wispen_main/result_upload.h"
#include "wispen/wispen_main/results_archive.h"
#include "wispen/wispen_main/task_email_reports.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

namespace {

// None becomes no value, while empty text stays a value, so an option given as "" remains distinct
// from one not given. A value that is not text is carried as its repr.
std::optional<std::string> optional_text(const varnit::Value& value) {
  if (value.is_none()) return std::nullopt;
  return value.is_text() ? value.as_text() : varnit::repr(value);
}

// The way back from optional_text. A field that held something other than text returns as the text
// of its repr, not in its first type.
varnit::Value value_of(const std::optional<std::string>& text) {
  return text ? varnit::Value(*text) : varnit::Value();
}

// Calls itself for nested sections, so the whole tree is copied to any depth; a section without a
// result gets an empty result text.
varnit::ReportSection section_of(const varnit::ReportedSection& reported) {
  varnit::ReportSection section{
      .id = reported.id,
      .result = reported.result ? std::string(reported.result->name()) : std::string(),
      .sections = {}};
  for (const auto& nested : reported.sections) section.sections.push_back(section_of(nested));
  return section;
}

// The report the run reporter's explorer shows, as the mails walk it.
varnit::Report report_of(const varnit::Explorer& explorer) {
  varnit::Report report;
  for (const auto& task : explorer.tasks()) {
    varnit::ReportTask& added = report.tasks.emplace_back();
    added.id = task.id;
    added.name = task.name;
    for (const auto& section : task.sections) added.sections.push_back(section_of(section));
  }
  return report;
}

}  // namespace

// A snapshot: steps work on the copy, not on the run object. Only archive_name is tested for truth
// before it is converted, so "" counts as no name and lets the archive step make one, whereas an
// empty result_postback_token stays set and still asks for an upload.
RunReportState WispenMain::report_state() const {
  return {
      .no_logdir = varnit::truthy(no_logdir),
      .runinfo_dir = optional_text(runinfo_dir),
      .archive_dir = optional_text(archive_dir),
      .no_archive_subdir = varnit::truthy(no_archive_subdir),
      .archive_name = varnit::truthy(archive_name) ? optional_text(archive_name) : std::nullopt,
      .result_postback_token = optional_text(result_postback_token),
      .result_postback_url = optional_text(result_postback_url),
      .result_id = optional_text(result_id),
      .related_id = optional_text(related_id),
      .no_upload = varnit::truthy(no_upload),
      .task_summary = optional_text(task_summary),
      .task_details = optional_text(task_details),
  };
}

// Only these three fields come back; a change a step makes to another field of its state is
// dropped.
void WispenMain::take_report_state(const RunReportState& state) {
  archive_name = value_of(state.archive_name);
  task_summary = value_of(state.task_summary);
  task_details = value_of(state.task_details);
}

// The step gets a temporary state, so the path is only returned and archive_name of the run object
// stays as it was.
std::optional<std::string> WispenMain::generate_archive_file() {
  return wispen_main::generate_archive_file(report_state());
}

std::optional<varnit::UniqueFd> WispenMain::get_results_zipfile_content() {
  return wispen_main::get_results_zipfile_content(report_state());
}

void WispenMain::upload_results_to_jolter_if_required() {
  RunReportState state = report_state();
  try {
    wispen_main::upload_results_to_jolter_if_required(state);
  } catch (...) {
    // Needed on failure too: the step stores the path of a new archive before it uploads, and
    // without this a failed upload would lose the path of an archive that exists.
    take_report_state(state);
    throw;
  }
  take_report_state(state);
}

std::optional<varnit::HttpReply> WispenMain::upload_results_to_lirra() {
  RunReportState state = report_state();
  // Requires a bound uploader, so call this only when INTERNAL of the bound services is true.
  std::optional<varnit::HttpReply> reply =
      wispen_main::upload_results_to_lirra(state, *optional_services().upload_via_rest);
  take_report_state(state);
  return reply;
}

void WispenMain::generate_task_email_reports() {
  RunReportState state = report_state();
  std::optional<varnit::Report> report;
  // Without a reporter, or without details from it, `report` stays unset, which the step can tell
  // from a report with no tasks.
  if (reporter) {
    if (std::shared_ptr<varnit::Explorer> explorer = reporter->details())
      report = report_of(*explorer);
  }
  wispen_main::generate_task_email_reports(state, report);
  take_report_state(state);
}

void WispenMain::send_detailed_clean_email_report_to_user(
    const std::optional<varnit::HttpReply>& resp, const std::optional<std::string>& msg) {
  wispen_main::send_detailed_clean_email_report_to_user(report_state(), resp, msg);
}

}  // namespace wispen::wispen_main
