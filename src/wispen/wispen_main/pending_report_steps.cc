// The mail step of the run until the e-mail reports are built: it says plainly that no mail is
// sent. (Replaced by the e-mail reports.)
#include "varnit/error.h"
#include "wispen/wispen_main/failure_report.h"

namespace wispen::wispen_main {

void send_email_to_user(const std::string&) {
  throw varnit::NotImplementedError("e-mail reports are not part of this build");
}

}  // namespace wispen::wispen_main
