/*
 * Turns a caught failure into one message, reports it on the screen or in the log, and optionally
 * mails it. The kind, trace and text are gathered first, and the finished message is then shared
 * by the log, the mail and the return value. Reporting comes before mailing, so a mail that fails
 * cannot hide the original failure.
 */
#include "wispen/wispen_main/failure_report.h"

#include <fmt/format.h>

#include <cstdio>
#include <new>

#include "varnit/core/error.h"
#include "varnit/log/logging.h"
#include "varnit/log/shown_text.h"
#include "wispen/support/exceptions.h"
#include "wispen/wispen_main/email_report.h"
#include "wispen/wispen_main/module_constants.h"

namespace wispen::wispen_main {

std::string process_exception(std::exception_ptr exception, bool send_email) {
  varnit::Logger& logger = varnit::get_logger(kModuleLoggerName);
  std::string kind = varnit::kind_name(exception);
  std::string exception_text;
  try {
    // Lines are appended as they come, so running out of memory midway can leave half a trace,
    // which the handler drops.
    for (const auto& line : exceptions::format_exception(kind, exception)) exception_text += line;
  } catch (const std::bad_alloc&) {
    // Resolving a trace takes memory that a failure of running out of it may not leave: the
    // failure's own text still says what happened.
    exception_text.clear();
  }
  std::string exception_str = varnit::message_of(exception);

  std::string msg =
      exception_str.empty()
          ? fmt::format("Wispen has failed at an early stage (main).\n{}", exception_text)
          : fmt::format(
                "Wispen has failed at an early stage (main) with the following "
                "error:\r\n\r\n{}\n{}",
                exception_str, exception_text);

  // The text is searched as well as the kind, so a parse failure raised again as another type is
  // still recognised.
  if (kind == "ArgsParseError" || exception_str.find("ArgsParseError") != std::string::npos ||
      varnit::failure_is<exceptions::FailedToCreateBringupWorker>(exception)) {
    // Only the printed output is short: the mail and the returned message still carry the trace.
    varnit::write_shown(stdout, exception_str + "\n");
  } else {
    logger.error(msg);
  }

  if (send_email) {
    try {
      send_email_to_user(msg);
    } catch (const std::exception& failure) {
      logger.error("Failed to send email.");
      logger.error(failure.what());
    }
  }
  return msg;
}

}  // namespace wispen::wispen_main
