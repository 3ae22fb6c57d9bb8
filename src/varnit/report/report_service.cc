// The report server's side: one poll loop over the listening socket, the connections and the
// process that started the server.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "varnit/core/out_of_memory.h"
#include "varnit/core/unique_fd.h"
#include "varnit/core/value_codec.h"
#include "varnit/process/pidfd.h"
#include "varnit/process/signals.h"
#include "varnit/report/report_model.h"
#include "varnit/report/report_protocol.h"
#include "varnit/report/report_server.h"

namespace varnit {

namespace {

constexpr int kParentCheckMs = 1000;

using Kind = ReportModel::Kind;

class ReportService {
 public:
  ReportService(int listen_fd, std::string runtimedir, std::string socketdir, pid_t parent)
      : listen_fd_(listen_fd),
        runtimedir_(std::move(runtimedir)),
        socketdir_(std::move(socketdir)),
        parent_(parent),
        parent_fd_(open_pidfd(parent)) {}

  int run() {
    while (!shutdown_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {signal_wakeup_fd(), POLLIN, 0}};
      if (parent_fd_.valid()) fds.push_back({parent_fd_.get(), POLLIN, 0});
      size_t first_connection = fds.size();
      std::vector<int> ids;
      for (const auto& [id, connection] : connections_) {
        fds.push_back({connection.reader.fd(), POLLIN, 0});
        ids.push_back(id);
      }
      int ready = ::poll(fds.data(), fds.size(), kParentCheckMs);
      if (ready < 0 && errno != EINTR) return 1;
      // A signal only wakes the loop to look at the parent: the server acts on none by itself.
      if (fds[1].revents) handle_signals();
      if (getppid() != parent_ || (parent_fd_.valid() && fds[2].revents)) {
        // The run died without stopping the server (SIGKILL, a crash): its socket directory is
        // left to the server.
        std::error_code ignored;
        std::filesystem::remove_all(socketdir_, ignored);
        return 0;
      }
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) accept_all();
      for (size_t i = first_connection; i < fds.size(); ++i) {
        if (fds[i].revents) service(ids[i - first_connection]);
      }
    }
    return 0;
  }

 private:
  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      try {
        connections_.emplace(next_connection_++, ReportConnection::over(UniqueFd(fd)));
      } catch (const std::exception&) {
        // Out of descriptors: this connection is dropped, the client sees it closed.
      }
    }
  }

  // Answers every complete request that connection `id` has sent; closes it at its end. Returns
  // whether it read anything.
  bool service(int id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    ReportConnection& connection = found->second;
    bool ended = false;
    ChannelRead read;
    try {
      read = connection.reader.read_available();
      ended = read.eof;
      for (const std::string& record : read.records) connection.writer.send(answer(id, record));
    } catch (const std::bad_alloc&) {
      // A request too large for the memory left: the connection cannot go on past it, and its
      // client is told why.
      refuse_for_want_of_memory(connection);
      ended = true;
    } catch (const std::exception&) {
      ended = true;  // the peer is gone or sent garbage: this connection is done
    }
    if (ended) {
      model_.close_orphans(id);
      connections_.erase(id);
    }
    return ended || !read.records.empty();
  }

  static void refuse_for_want_of_memory(ReportConnection& connection) noexcept {
    try {
      try {
        throw_out_of_memory("reading a report request");
      } catch (const OutOfMemoryError&) {
        connection.writer.send(encode_value(report_refusal(std::current_exception())));
      }
    } catch (const std::exception&) {
      // Not even that: the client sees the connection closed.
    }
  }

  // Handles every request already sent by the other connections, so that what a process sent
  // before it ended is in the report before a request about its section is decided.
  void drain_others(int id) {
    std::vector<int> others;
    for (const auto& entry : connections_) {
      if (entry.first != id) others.push_back(entry.first);
    }
    for (int other : others) {
      while (service(other)) {
      }
    }
  }

  // Before a request that reads the report: take in every connection already waiting and what
  // every other connection has sent, so a process that reported and ended before the request
  // was made is in the answer (its orphaned sections closed), whatever order poll returned.
  void catch_up(int connection) {
    if (draining_) return;
    draining_ = true;
    accept_all();
    drain_others(connection);
    draining_ = false;
  }

  // The encoded answer to `record`. A request the server runs out of memory for is refused naming
  // it, and the connection goes on: what ran out was given back as the request unwound.
  std::string answer(int connection, const std::string& record) {
    std::string doing = "reading a report request";
    try {
      try {
        Value request = decode_value(record);
        Value op = request.get("op");
        doing = fmt::format("answering the report request '{}'", op.is_text() ? op.as_text() : "");
        return encode_value(report_answer(dispatch(connection, request)));
      } catch (const std::bad_alloc&) {
        throw_out_of_memory(doing);
      }
    } catch (const std::exception&) {
      return encode_value(report_refusal(std::current_exception()));
    }
  }

  static Map fields_of(const Value& request) {
    Value fields = request.get("fields");
    return fields.is_map() ? fields.as_map() : Map();
  }

  Value dispatch(int connection, const Value& request) {
    const std::string& op = request["op"].as_text();
    if (op == "start_testsuite")
      return model_.open(Kind::kTestsuite, 0, fields_of(request), connection);
    if (op == "start_plugin") {
      return model_.open(Kind::kPlugin, request["parent"].as_int(), fields_of(request), connection);
    }
    if (op == "start_section") {
      return model_.open(Kind::kSection, request["parent"].as_int(), fields_of(request),
                         connection);
    }
    if (op == "stop_testsuite" || op == "stop_plugin" || op == "stop_section") {
      Kind kind = op == "stop_testsuite" ? Kind::kTestsuite
                  : op == "stop_plugin"  ? Kind::kPlugin
                                         : Kind::kSection;
      model_.close(kind, request["id"].as_int(), fields_of(request));
      return Value();
    }
    if (op == "add_detail") {
      model_.add_detail(request["id"].as_int(), request["detail"]);
      return Value();
    }
    if (op == "add_extra") {
      model_.add_extra(request["id"].as_int(), fields_of(request));
      return Value();
    }
    if (op == "settle_section") {
      catch_up(connection);
      return model_.settle_section(request["parent"].as_int(), request["section_id"].as_text(),
                                   fields_of(request));
    }
    if (op == "report") {
      catch_up(connection);
      return model_.tree(true);
    }
    if (op == "generate_report") {
      catch_up(connection);
      return model_.generate(runtimedir_);
    }
    if (op == "shutdown") {
      shutdown_ = true;
      return true;
    }
    throw InvalidValueError("unknown report request '" + op + "'");
  }

  static void handle_signals() noexcept {
    try {
      check_signals();  // the server's signals have no action: this only takes them in
    } catch (...) {
      // None can throw: SIGINT, the one signal with a default action, is ignored here.
    }
  }

  int listen_fd_;
  std::string runtimedir_;
  std::string socketdir_;
  pid_t parent_;
  UniqueFd parent_fd_;
  std::map<int, ReportConnection> connections_;
  int next_connection_ = 1;
  ReportModel model_;
  bool shutdown_ = false;
  bool draining_ = false;
};

}  // namespace

int serve_reports(int listen_fd, const std::string& runtimedir, const std::string& socketdir,
                  pid_t parent) {
  return ReportService(listen_fd, runtimedir, socketdir, parent).run();
}

}  // namespace varnit
