// The requests between report clients and the report server: one record per request ({"op":
// name, ...}, encoded) answered by one record ({"ok": true, "value": ...} or {"ok": false, "kind":
// ..., "message": ...}), on a Unix stream socket framed as record channels are.
#pragma once

#include <exception>
#include <string>

#include "varnit/core/value.h"
#include "varnit/report/record_channel.h"

namespace varnit {

/// One connection to the report server, both directions.
struct ReportConnection {
  ChannelReader reader;
  ChannelWriter writer;
  /// Requests sent whose answers were not read yet (a wait for one was interrupted).
  size_t unanswered = 0;

  /// Both ends over one connected socket (the writer gets a duplicate of it). Throws OsError.
  static ReportConnection over(UniqueFd socket);
  /// Whether the connection is open.
  bool open() const { return !reader.at_eof() && writer.fd() >= 0; }
  /// Closes both directions.
  void close() noexcept {
    reader.close();
    writer.close();
  }
};

/// A new connection to the report server at `socketpath`. Throws ConnectionRefusedError when no
/// server listens there, OsError for any other failure, naming the path.
ReportConnection connect_report_socket(const std::string& socketpath);

/// Sends `request` and returns the value of the server's answer, running signal actions while it
/// waits; the answers to earlier requests whose wait an action cut short are passed over. Throws
/// OsError when the connection fails, ConnectionRefusedError when the server closes it unanswered,
/// and an Error with the server's kind and message when the server refused the request.
Value report_request(ReportConnection& connection, const Value& request);
/// As report_request, with the request encoded already (encode_value).
Value report_encoded_request(ReportConnection& connection, std::string_view request);

/// The answer to a request that succeeded with `value`, and to one that failed with `failure`.
Value report_answer(const Value& value);
Value report_refusal(std::exception_ptr failure);

}  // namespace varnit
