/*
 * Turns report events into requests, a map with an `op` for an event, and waits for the server's
 * answer before returning. Methods that open an entry push the id the server answers onto `open_`;
 * those that close one send the id on top and pop it after the answer, so a refused request leaves
 * the stack as it was. Requests pass through encoded_request(), which compares `owner_` with the
 * current process to choose between using the connection, making a new one after a fork, and
 * refusing. connect() must have run before the first request.
 */
#include "varnit/report/report_client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "varnit/core/value_codec.h"
#include "varnit/process/signals.h"
#include "varnit/report/report_protocol.h"

namespace varnit {

ReportClient::ReportClient(std::string socketpath) : socketpath_(std::move(socketpath)) {}

void ReportClient::connect() {
  connection_ = connect_report_socket(socketpath_);
  owner_ = getpid();
}

void ReportClient::close() {
  // In a forked process the inherited descriptors are the parent's connection: closing this
  // process's copies leaves the parent's connection as it is.
  connection_.close();
  // With the parent's pid left here, the next request would take the fork path in
  // encoded_request() and connect again.
  if (owner_ != getpid()) owner_ = -1;
}

// An inherited connection is open too, so the pid decides whether it is this process's own.
bool ReportClient::connected() const { return connection_.open() && owner_ == getpid(); }

Value ReportClient::request(Value request) { return encoded_request(encode_value(request)); }

Value ReportClient::encoded_request(std::string_view request) {
  // -1 means never connected, or closed in a forked process: both go on to the check for an open
  // connection instead of connecting here.
  if (owner_ != getpid() && owner_ != -1) {
    if (!forked_enabled_) {
      throw InvalidValueError(
          "the report client is used in a forked process but was not enabled for forked processes");
    }
    connection_.close();
    // `owner_` changes only once the connection is made, so after a failed attempt the next
    // request tries again.
    connect();
  }
  if (!connection_.open()) {
    throw ConnectionRefusedError(
        fmt::format("the report client of '{}' is not connected", socketpath_));
  }
  return report_encoded_request(connection_, request);
}

int64_t ReportClient::innermost(const char* what) const {
  if (open_.empty()) throw InvalidValueError(fmt::format("no open report entry to {}", what));
  return open_.back();
}

void ReportClient::start_testsuite(const Map& fields) {
  int64_t id = request(Value::map({{"op", "start_testsuite"}, {"fields", Map(fields)}})).as_int();
  open_.push_back(id);
}

void ReportClient::stop_testsuite() {
  int64_t id = innermost("stop");
  request(Value::map({{"op", "stop_testsuite"}, {"id", id}}));
  open_.pop_back();
}

void ReportClient::start_plugin(const Map& fields) {
  int64_t parent = innermost("hold a plug-in entry");
  int64_t id =
      request(Value::map({{"op", "start_plugin"}, {"parent", parent}, {"fields", Map(fields)}}))
          .as_int();
  open_.push_back(id);
}

void ReportClient::stop_plugin() {
  int64_t id = innermost("stop");
  request(Value::map({{"op", "stop_plugin"}, {"id", id}}));
  open_.pop_back();
}

void ReportClient::start_section(const Map& fields) {
  start_encoded_section(encode_start_section(fields));
}

std::string ReportClient::encode_start_section(const Map& fields) const {
  int64_t parent = innermost("hold a section");
  return encode_value(
      Value::map({{"op", "start_section"}, {"parent", parent}, {"fields", Map(fields)}}));
}

void ReportClient::start_encoded_section(std::string_view request) {
  // The parent is fixed inside `request`; it is not compared with this process's stack, which just
  // gets the new id on top.
  open_.push_back(encoded_request(request).as_int());
}

void ReportClient::stop_section(const Map& fields) {
  int64_t id = innermost("stop");
  request(Value::map({{"op", "stop_section"}, {"id", id}, {"fields", Map(fields)}}));
  open_.pop_back();
}

void ReportClient::add_detail(const Value& detail) {
  request(
      Value::map({{"op", "add_detail"}, {"id", innermost("add a detail to")}, {"detail", detail}}));
}

void ReportClient::add_extra(const Map& fields) {
  request(Value::map(
      {{"op", "add_extra"}, {"id", innermost("add extras to")}, {"fields", Map(fields)}}));
}

// Leaves the stack alone. The top entry is sent as the parent, so the section being settled must
// not be the top itself.
bool ReportClient::settle_section(const std::string& id, const Map& fields) {
  return request(Value::map({{"op", "settle_section"},
                             {"parent", innermost("hold a section")},
                             {"section_id", id},
                             {"fields", Map(fields)}}))
      .as_bool();
}

std::string ReportClient::generate_report() {
  // Once asked, the server writes the whole file whatever this process does: waiting for it to
  // finish keeps an interrupt from leaving the run while the report is half written (and the
  // server from being ended under it). A signal that arrives meanwhile is acted on afterwards.
  SignalActionsHeld held("the report server to write the report file");
  return request(Value::map({{"op", "generate_report"}})).as_text();
}

Value ReportClient::report() { return request(Value::map({{"op", "report"}})); }

}  // namespace varnit
