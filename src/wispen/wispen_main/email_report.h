// The mails to the user who started the run: the error mail after a failed set-up, and the
// summary mail at the end of every run, in one of six layouts chosen by whether uploads are off,
// whether a step failed and whether the log archive was uploaded.
#pragma once

#include <optional>
#include <string>

#include "varnit/net/http_client.h"
#include "wispen/wispen_main/run_report_state.h"

namespace wispen::wispen_main {

/// Stands for a report text the run never got to build.
inline constexpr const char* kEmptyReportText = "Empty - did something go wrong?";
/// The link text of a successful log-archive reply whose body could not be read.
inline constexpr const char* kFailedLinkText = "Failed to upload Lirra log";
/// The link text of a successful log-archive reply that holds no link.
inline constexpr const char* kMissingLinkText =
    "The log archive was uploaded, but the service gave no log viewer link";

/// A mail's subject and body.
struct MailContent {
  std::string subject;
  std::string body;
  bool operator==(const MailContent&) const = default;
};

/// The address of the user running the program: $USER, else the login name, at DOMAIN(); nothing
/// when neither gives a user name. Throws nothing.
std::optional<std::string> user_mail_address();

/// The last path component of the program path the process was started with. Throws nothing.
std::string program_base_name();

/// The text handed to the mail message: "From: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n{}" with the
/// address twice, `subject` and `body`. Throws nothing.
std::string mail_message_text(const std::string& address, const std::string& subject,
                              const std::string& body);

/// Mails `msg` to the user under "<program> Report -- Error". Without a user name it logs an
/// error and sends nothing. Throws InvalidValueError for an unusable address or relay setting,
/// and what EmailMsg::send throws.
void send_email_to_user(const std::string& msg);

/// The subject and body of the summary mail for `state`, the log-archive reply `resp` (nothing,
/// or a reply that is not OK, counts as no upload) and the last failure message `msg` (nothing or
/// empty: no failure). Throws nothing.
MailContent compose_summary_mail(const RunReportState& state,
                                 const std::optional<varnit::HttpReply>& resp,
                                 const std::optional<std::string>& msg);

/// Mails the summary of compose_summary_mail to the user. Without a user name it logs an error
/// and sends nothing. Throws as send_email_to_user.
void send_detailed_clean_email_report_to_user(const RunReportState& state,
                                              const std::optional<varnit::HttpReply>& resp = {},
                                              const std::optional<std::string>& msg = {});

}  // namespace wispen::wispen_main
