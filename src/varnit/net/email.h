// Mail messages, delivered over SMTP to the configured mail relay.
#pragma once

#include <chrono>
#include <string>

namespace varnit {

/// The environment variable naming the mail relay: "host", "host:port", or an smtp:// or smtps://
/// address. Without it mail goes to localhost, port 25.
inline constexpr const char* kMailRelayVariable = "WISPEN_MAIL_RELAY";

/// Where and how mail is handed over.
struct MailRelay {
  /// The relay's address, smtp://host:port or smtps://host:port.
  std::string url = "smtp://localhost:25";
  /// Time-out for connecting and for each wait on the relay.
  std::chrono::milliseconds timeout{60000};
  /// The most one delivery may take in all, however the relay trickles its answers.
  std::chrono::milliseconds deadline{300000};

  /// The relay named by $WISPEN_MAIL_RELAY, else localhost port 25. Throws InvalidValueError
  /// naming the variable when its value is not a relay address.
  static MailRelay from_environment();
};

/// One plain-text mail message.
class EmailMsg {
 public:
  /// A message from `from_email` to `to_email` (single addresses) under `subject`, its text
  /// `body`. Nothing is checked until it is sent.
  EmailMsg(std::string from_email, std::string to_email, std::string subject, std::string body);

  /// The message as handed to the relay: Date, From, To, Subject, Message-ID and MIME headers,
  /// an empty line, then the body, every line ended by CR LF; the subject's and the body's
  /// secrets masked and the body's control characters but its line breaks and tabs escaped
  /// (varnit/log/shown_text.h). Throws InvalidValueError when an
  /// address is not one plain address or the subject holds a line break.
  std::string wire_text() const;

  /// Delivers the message through `relay` (the environment's relay by default). Throws
  /// InvalidValueError as wire_text(); ConnectionRefusedError, TimeoutError or OsError with the
  /// client's message when the relay cannot be reached or refuses the message; KeyboardInterrupt
  /// when SIGINT arrives meanwhile.
  void send(const MailRelay& relay = MailRelay::from_environment()) const;

  const std::string& from_email() const { return from_email_; }
  const std::string& to_email() const { return to_email_; }
  const std::string& subject() const { return subject_; }
  const std::string& body() const { return body_; }

 private:
  std::string from_email_;
  std::string to_email_;
  std::string subject_;
  std::string body_;
};

}  // namespace varnit
