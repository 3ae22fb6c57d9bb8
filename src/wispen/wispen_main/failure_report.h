// The program's one failure reporter: turns the failure being handled into the message that is
// logged (or printed) and mailed to the user.
#pragma once

#include <exception>
#include <string>

namespace wispen::wispen_main {

/// Reports `exception`: builds the message from its text and its trace; prints only its text on
/// standard output for an option-parsing failure (kind named ArgsParseError, or that word in its
/// text) and for a FailedToCreateBringupWorker, else logs the message at error level; when
/// `send_email`, mails the message (a failure of the mail is logged as "Failed to send email.").
/// Returns the message; it has no trace where memory ran out while the trace was formatted. Throws
/// what building the trace throws (InvalidValueError for a null `exception`), and an interrupt or
/// exit request raised by the mail.
std::string process_exception(std::exception_ptr exception, bool send_email = true);

}  // namespace wispen::wispen_main
