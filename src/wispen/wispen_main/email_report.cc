/*
 * Builds the mails that tell the user how a run went and sends them from and to that user's own
 * address. Both public senders end in send_to_user, which finds the address first and, when there
 * is none, logs an error and returns. For the summary, compose_summary_mail first turns the run
 * state, the upload reply and the failure message into a subject and a body without sending, so
 * the layout can be checked apart from delivery. Bodies are lists of text blocks joined by blank
 * lines.
 */
#include "wispen/wispen_main/email_report.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "varnit/cli/process_argv.h"
#include "varnit/core/runtime_facts.h"
#include "varnit/core/value_text.h"
#include "varnit/log/log_utils.h"
#include "varnit/log/logging.h"
#include "varnit/net/email.h"
#include "wispen/wispen_main/module_constants.h"

namespace wispen::wispen_main {

namespace {

// The link text of a successful log-archive reply.
std::string link_text(const varnit::HttpReply& reply) {
  varnit::Value link;
  try {
    // Parsing and lookup share one try: a body that is not JSON, such as "<html>", and JSON that
    // is not an object, such as "[1]", both end in kFailedLinkText.
    link = reply.json().get("log_viewer_link");
  } catch (const std::exception&) {
    return kFailedLinkText;
  }
  // A null link and an absent key both count as no link here, so neither puts an empty value in
  // the mail.
  return varnit::truthy(link) ? varnit::text_form(link) : kMissingLinkText;
}

std::string join_blocks(const std::vector<std::string>& blocks) {
  return fmt::format("{}", fmt::join(blocks, "\n\n"));
}

// Sends `body` under `subject` from and to the user's address.
void send_to_user(const std::string& subject, const std::string& body) {
  std::optional<std::string> address = user_mail_address();
  if (!address) {
    varnit::get_logger(kModuleLoggerName)
        .error("Cannot send the e-mail report: neither USER nor the login name gives a user name.");
    return;
  }
  // The message text repeats the From, To and Subject lines, so they arrive once as mail headers
  // and again at the top of the body.
  varnit::EmailMsg(*address, *address, subject, mail_message_text(*address, subject, body)).send();
}

}  // namespace

std::optional<std::string> user_mail_address() {
  std::string user;
  const char* from_environment = std::getenv("USER");
  // An empty USER is treated like an unset one; otherwise the address would start with "@".
  if (from_environment != nullptr && *from_environment != '\0') {
    user = from_environment;
  } else {
    try {
      user = varnit::login_name();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return fmt::format("{user}@{domain}", fmt::arg("user", user), fmt::arg("domain", DOMAIN()));
}

std::string program_base_name() {
  const std::vector<std::string>& argv = varnit::process_argv();
  if (argv.empty()) return "";
  const std::string& program = argv.front();
  size_t slash = program.rfind('/');
  // "/opt/tool/bin/wispen" has its last slash at index 13, so the text from index 14, "wispen", is
  // returned.
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string mail_message_text(const std::string& address, const std::string& subject,
                              const std::string& body) {
  return fmt::format("From: {email_from}\r\nTo: {email_to}\r\nSubject: {subject}\r\n\r\n{msg}",
                     fmt::arg("email_from", address), fmt::arg("email_to", address),
                     fmt::arg("subject", subject), fmt::arg("msg", body));
}

void send_email_to_user(const std::string& msg) {
  send_to_user(fmt::format("{} Report -- Error", program_base_name()), msg);
}

MailContent compose_summary_mail(const RunReportState& state,
                                 const std::optional<varnit::HttpReply>& resp,
                                 const std::optional<std::string>& msg) {
  const std::string url_title = varnit::banner("Lirra URL");
  const std::string exceptions_title = varnit::banner("!!! Plugin Exceptions !!!");
  const std::string details_title = varnit::banner("Task Result Details");
  const std::string summary_title = varnit::banner("Task Result Summary");

  // These two flags guard the optionals: below, *msg is read only when failed holds and *resp only
  // when uploaded holds.
  const bool failed = msg && !msg->empty();
  const bool uploaded = resp && resp->ok();
  // A run stopped before the clean (a failed launch, an interrupt) never built its report texts.
  const std::string summary = state.task_summary.value_or(kEmptyReportText);
  const std::string details = state.task_details.value_or(kEmptyReportText);
  const std::vector<std::string> report = {summary_title, summary, details_title, details};
  // Takes the leading blocks by value and appends the four report blocks, so with_report({}) is
  // the report alone.
  auto with_report = [&report](std::vector<std::string> blocks) {
    blocks.insert(blocks.end(), report.begin(), report.end());
    return join_blocks(blocks);
  };

  MailContent mail;
  mail.subject = program_base_name() + (failed ? " Report -- Error" : " Report");
  // Tested first, so with uploads off a reply is ignored even if it is OK.
  if (state.no_upload) {
    mail.body = failed ? with_report({exceptions_title, *msg}) : with_report({});
  } else if (!failed && uploaded) {
    mail.body = with_report({url_title, link_text(*resp)});
  } else if (!uploaded) {
    // With both a failed upload and a failure message, the mail leaves out the summary and
    // details; the other five layouts carry them.
    mail.body =
        failed ? join_blocks({ERROR_BODY, exceptions_title, *msg}) : with_report({ERROR_BODY});
  } else {
    mail.body = with_report({url_title, link_text(*resp), exceptions_title, *msg});
  }
  return mail;
}

void send_detailed_clean_email_report_to_user(const RunReportState& state,
                                              const std::optional<varnit::HttpReply>& resp,
                                              const std::optional<std::string>& msg) {
  MailContent mail = compose_summary_mail(state, resp, msg);
  send_to_user(mail.subject, mail.body);
}

}  // namespace wispen::wispen_main
