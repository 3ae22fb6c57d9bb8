// Servers for the tests of the network clients: the Python scripts in src/varnit/testing/testdata
// run as child processes on 127.0.0.1 and record what they receive, and a port that refuses
// connections.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/json.h"
#include "varnit/core/unique_fd.h"
#include "varnit/core/value.h"
#include "varnit/host/file_content.h"
#include "varnit/net/loopback_port.h"
#include "varnit/process/fork.h"
#include "varnit/testing/log_test_support.h"

namespace varnit::testing {

/// The folder of the server scripts.
inline std::string server_script(const std::string& name) {
  return std::string(WISPEN_SOURCE_DIR) + "/src/varnit/testing/testdata/" + name;
}

/// One server script running as a child process, with its own record directory; stopped and
/// reaped when the object goes.
class ScriptServer {
 public:
  /// Starts /usr/bin/python3 `script` <record dir> `args`... and waits until it tells its port.
  ScriptServer(const std::string& script, const std::vector<std::string>& args) {
    int ends[2];
    if (::pipe(ends) != 0) throw OsError("pipe failed");
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    std::vector<std::string> words = {"/usr/bin/python3", server_script(script),
                                      records_.path().string()};
    words.insert(words.end(), args.begin(), args.end());
    child_ = fork_child([&] {
      ::dup2(write_end.get(), STDOUT_FILENO);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      return 127;
    });
    write_end.reset();
    std::string line;
    char c;
    pollfd entry{read_end.get(), POLLIN, 0};
    while (::poll(&entry, 1, 20000) == 1 && ::read(read_end.get(), &c, 1) == 1 && c != '\n') {
      line += c;
    }
    port_ = line.empty() ? 0 : std::stoi(line);
    if (port_ == 0) throw OsError("the server " + script + " did not start");
  }
  ~ScriptServer() {
    child_.terminate();
    child_.wait();
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  /// http://127.0.0.1:<port><path>
  std::string url(const std::string& path = "/upload") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  /// The records named <prefix>-1.json, <prefix>-2.json, ... in order.
  std::vector<Value> records(const std::string& prefix) const {
    std::vector<Value> found;
    for (int n = 1;; ++n) {
      std::filesystem::path file = records_.path() / (prefix + "-" + std::to_string(n) + ".json");
      if (!std::filesystem::exists(file)) return found;
      found.push_back(parse_json(read_regular_file(file.string())));
    }
  }

 private:
  test_support::TempDir records_;
  ChildProcess child_;
  int port_ = 0;
};

/// The HTTP server of http_server.py, answering with `replies` in turn.
inline std::unique_ptr<ScriptServer> start_http_server(const std::vector<std::string>& replies) {
  return std::make_unique<ScriptServer>("http_server.py", replies);
}

/// A peer of the uploads that misbehaves, as http_server.py plays it (`reply`), and what a request
/// meeting it says (`failure`) when its reply bound is kHostileTestReplyBytes, its stall limit
/// 0.5 s and its deadline 1.5 s.
struct HostilePeer {
  const char* name;
  const char* reply;
  const char* failure;
};

inline constexpr size_t kHostileTestReplyBytes = 4096;

/// The peers whose every request fails within the bounds above: a body without end, a dripping
/// body, a huge error body, a reply that never comes.
inline std::vector<HostilePeer> failing_hostile_peers() {
  return {
      {"body_without_end", "endless:200",
       "the reply's body is refused: it holds more than 0 MiB (4096 bytes)"},
      {"dripping_body", "drip:200:0.1", "not done within 1500 ms in all"},
      {"huge_error_body", "huge:500:50000000", "(status 500)"},
      {"reply_that_never_comes", "hang", "no answer within 500 ms"},
  };
}

/// The SMTP sink of smtp_sink.py; with `reject` it refuses every recipient.
inline std::unique_ptr<ScriptServer> start_smtp_sink(bool reject = false) {
  return std::make_unique<ScriptServer>(
      "smtp_sink.py", reject ? std::vector<std::string>{"reject"} : std::vector<std::string>{});
}

/// A port on 127.0.0.1 that refuses connections while the object lives: bound, never listening.
class RefusingPort {
 public:
  RefusingPort()
      : socket_(::socket(AF_INET, SOCK_STREAM, 0)), port_(bind_loopback_port(socket_.get())) {}
  int port() const { return port_; }

 private:
  UniqueFd socket_;
  int port_ = 0;
};

/// A port on 127.0.0.1 that takes connections and never answers while the object lives: a peer
/// that hangs.
class SilentPort {
 public:
  SilentPort()
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        port_(bind_loopback_port(socket_.get(), 4)) {}
  int port() const { return port_; }
  /// Waits at most `timeout_ms` for a connection; whether one came.
  bool connected(int timeout_ms = 60000) const {
    pollfd ready{socket_.get(), POLLIN, 0};
    return ::poll(&ready, 1, timeout_ms) == 1;
  }

 private:
  UniqueFd socket_;
  int port_ = 0;
};

/// The headers of a recorded request, as name -> value (lower-case names).
inline std::map<std::string, std::string> recorded_headers(const Value& request) {
  std::map<std::string, std::string> headers;
  for (const Value& pair : request["headers"].as_list()) {
    std::string name = pair[0].as_text();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = pair[1].as_text();
  }
  return headers;
}

}  // namespace varnit::testing
