/*
 * Carries requests and answers over one Unix socket. connect_report_socket() makes the socket and
 * ReportConnection::over() splits it into a reader and a writer; report_encoded_request() then
 * sends a record and waits for the one that answers it, relying on answers coming in the order of
 * the requests. `unanswered` survives an exception thrown from the wait, which is how the next
 * request knows how many records to pass over. The serving side's records are built by
 * report_answer() and report_refusal().
 */
#include "varnit/report/report_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "varnit/core/os_error.h"
#include "varnit/core/value_codec.h"
#include "varnit/process/signals.h"

namespace varnit {

namespace {

// A failure the server reported, with the server's kind name.
class RemoteReportError : public Error {
 public:
  RemoteReportError(std::string kind, std::string message)
      : Error(std::move(message)), kind_(std::move(kind)) {}
  const char* kind() const noexcept override { return kind_.c_str(); }

 private:
  std::string kind_;
};

}  // namespace

ReportConnection ReportConnection::over(UniqueFd socket) {
  // Reader and writer get a descriptor each, so the duplicate has to be made before `socket` is
  // moved away.
  UniqueFd duplicate(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) raise_os_error("report connection: dup");
  return ReportConnection{ChannelReader(std::move(socket)), ChannelWriter(std::move(duplicate))};
}

ReportConnection connect_report_socket(const std::string& socketpath) {
  sockaddr_un address{};
  // The path needs room for its ending zero byte: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 throw.
  if (socketpath.size() >= sizeof address.sun_path) {
    throw OsError(fmt::format("report socket path '{}' is too long", socketpath));
  }
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketpath.c_str(), sizeof address.sun_path - 1);
  ignore_sigpipe();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int result = -1;
  if (fd.valid()) {
    do {
      result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
  }
  if (result != 0) {
    // Saved first, since formatting the message may change errno.
    int err = errno;
    std::string text =
        fmt::format("cannot connect to the report server at '{}': {}", socketpath, strerror(err));
    if (err == ECONNREFUSED || err == ENOENT) throw ConnectionRefusedError(text);
    throw OsError(text);
  }
  return ReportConnection::over(std::move(fd));
}

namespace {

// Every wait for the report server's answer.
WaitSite report_reply_site("the report server's answer");

}  // namespace

Value report_request(ReportConnection& connection, const Value& request) {
  if (!connection.open()) throw ConnectionRefusedError("the report connection is closed");
  return report_encoded_request(connection, encode_value(request));
}

Value report_encoded_request(ReportConnection& connection, std::string_view request) {
  if (!connection.open()) throw ConnectionRefusedError("the report connection is closed");
  connection.writer.send(request);
  ++connection.unanswered;
  for (;;) {
    std::vector<pollfd> readable{pollfd{connection.reader.fd(), POLLIN, 0}};
    interruptible_poll_at(report_reply_site, readable, std::nullopt);
    ChannelRead read = connection.reader.read_available();
    // With one earlier answer still owed, `unanswered` is 2 here. If one record arrives, it is
    // passed over and the loop waits again; if two arrive, the second is the answer.
    size_t earlier = std::min(read.records.size(), connection.unanswered - 1);
    connection.unanswered -= earlier;  // answers to requests whose wait was interrupted
    if (read.records.size() > earlier) {
      --connection.unanswered;
      Value answer = decode_value(read.records[earlier]);
      if (answer.get("ok").is_bool() && answer.get("ok").as_bool()) return answer.get("value");
      throw RemoteReportError(answer.get("kind", "Error").as_text(),
                              "report server: " + answer.get("message", "").as_text());
    }
    // Looked at after the records, so an answer that arrives together with the end of the stream
    // is still returned.
    if (read.eof) {
      connection.close();
      throw ConnectionRefusedError("the report server closed the connection");
    }
  }
}

Value report_answer(const Value& value) { return Value::map({{"ok", true}, {"value", value}}); }

// The exception's type does not cross the socket: the client rebuilds an error from these two
// texts.
Value report_refusal(std::exception_ptr failure) {
  return Value::map(
      {{"ok", false}, {"kind", kind_name(failure)}, {"message", message_of(failure)}});
}

}  // namespace varnit
