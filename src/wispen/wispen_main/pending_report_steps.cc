// The archive, upload and mail steps of the run until they are built: each says plainly that it
// is not part of this build, and none pretends to have done its work. (Replaced by the results
// archive, uploads and e-mail reports.)
#include "varnit/error.h"
#include "wispen/wispen_main/failure_report.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

void send_email_to_user(const std::string&) {
  throw varnit::NotImplementedError("e-mail reports are not part of this build");
}

void WispenMain::upload_results_to_jolter_if_required() {
  if (result_postback_token.is_none()) return;
  throw varnit::NotImplementedError("the result-service upload is not part of this build");
}

varnit::Value WispenMain::upload_results_to_lirra() {
  throw varnit::NotImplementedError("the log-archive upload is not part of this build");
}

void WispenMain::generate_task_email_reports() {}

void WispenMain::send_detailed_clean_email_report_to_user(const varnit::Value&,
                                                          const varnit::Value&) {
  throw varnit::NotImplementedError("e-mail reports are not part of this build");
}

}  // namespace wispen::wispen_main
