// Another local user cannot use a run's bring-up worker: its RPC answers 401 without the secret,
// and the secret shows in no process's command line and in none of the files the run keeps. The
// test needs root: it acts as another user, and it learns the secret from the loopback traffic.
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bringup_fixture.h"
#include "varnit/core/unique_fd.h"
#include "varnit/testing/process_test_util.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

// What a root process sees of the run's loopback traffic: the Authorization credentials of the
// broker's requests to its worker, and the worker's port.
class LoopbackCapture {
 public:
  LoopbackCapture()
      : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (fd_.valid() &&
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fd_.reset();
    }
  }
  bool valid() const { return fd_.valid(); }

  /// Reads what arrived: the Authorization value of each request, by the port it went to.
  void read() {
    unsigned char packet[65536];
    ssize_t size;
    while ((size = ::recv(fd_.get(), packet, sizeof packet, 0)) > 0) {
      if (size < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) continue;
      size_t ip_header = (packet[0] & 0xf) * 4u;
      if (static_cast<size_t>(size) < ip_header + 20) continue;
      size_t tcp_header = (packet[ip_header + 12] >> 4) * 4u;
      std::string payload(reinterpret_cast<char*>(packet) + ip_header + tcp_header,
                          reinterpret_cast<char*>(packet) + size);
      const std::string header = "Authorization: Basic ";
      size_t at = payload.find(header);
      if (at == std::string::npos) continue;
      size_t end = payload.find("\r\n", at);
      int port = (packet[ip_header + 2] << 8) | packet[ip_header + 3];
      authorizations[port] = payload.substr(at + header.size(), end - at - header.size());
    }
  }

  /// The secret within the credentials `token` ("rpc:<secret>" in base64), or "".
  static std::string secret_of(const std::string& token) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : token) {
      size_t value = alphabet.find(c);
      if (value == std::string::npos) break;
      bits = (bits << 6) | static_cast<unsigned>(value);
      if ((count += 6) >= 8) out.push_back(static_cast<char>((bits >> (count -= 8)) & 0xff));
    }
    return out.starts_with("rpc:") ? out.substr(4) : "";
  }

  /// Port -> the base64 credentials of the requests to it.
  std::map<int, std::string> authorizations;

 private:
  varnit::UniqueFd fd_;
};

// The status line of an XML-RPC request to 127.0.0.1:`port` made by a shell (run by `prefix`),
// with `authorization` as its Authorization header when not empty.
std::string rpc_status(const std::vector<std::string>& prefix, int port,
                       const std::string& authorization, const fs::path& outputs) {
  std::string body =
      "<?xml version=\"1.0\"?><methodCall><methodName>help</methodName><params/></methodCall>";
  std::string request = "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" +
                        (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
                        "\r\n" + body;
  // In a directory every user can enter: the test's own may lie in a checkout another cannot.
  Launch launch{.argv = prefix, .cwd = "/"};
  launch.argv.insert(launch.argv.end(), {"/bin/bash", "-c",
                                         "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                             " && printf '%s' \"$0\" >&3 && head -n 1 <&3",
                                         request});
  Outcome outcome = run(launch, outputs);
  return outcome.out.substr(0, outcome.out.find('\r'));
}

// The ports on which `pid` or one of its children listens (TCP, IPv4).
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> sockets;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::optional<varnit::testing::ProcessStat> stat = varnit::testing::read_process_stat(entry);
    if (!stat) continue;
    if (stat->parent != pid && entry.path().filename() != std::to_string(pid)) continue;
    std::error_code ec;
    for (fs::directory_iterator fd(entry.path() / "fd", ec), end; !ec && fd != end;
         fd.increment(ec)) {
      std::string target = fs::read_symlink(fd->path(), ec).string();
      if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<int> ports;
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && sockets.contains(inode)) {
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A uid no account has.
uid_t unused_uid() {
  uid_t uid = 61000;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// Another local user cannot use the worker: its RPC answers 401 without the secret, and the secret
// shows in no process's command line and in none of the files the run keeps.
TEST_F(BringUpRun, TheWorkersRpcRefusesAnotherUserAndItsSecretShowsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user, and the loopback traffic";
  LoopbackCapture capture;
  ASSERT_TRUE(capture.valid());
  RunningProgram running = start();
  ASSERT_TRUE(eventually(
      [&] {
        capture.read();
        return read_file(outputs / "stdout.txt").find(kHoldLine) != std::string::npos;
      },
      std::chrono::seconds(120)))
      << running.stdout_text();
  // Other runs may talk on the loopback meanwhile: this run's worker is the one listening.
  int port = 0;
  for (int listening : listening_ports(running.pid())) {
    if (capture.authorizations.contains(listening)) port = listening;
  }
  ASSERT_NE(port, 0) << "no request to this run's worker was seen";
  const std::string authorization = "Basic " + capture.authorizations[port];
  const std::string secret = LoopbackCapture::secret_of(capture.authorizations[port]);
  ASSERT_EQ(secret.size(), 64u);

  std::string other = std::to_string(unused_uid());
  std::vector<std::string> as_other = {"/usr/bin/setpriv", "--reuid=" + other, "--regid=" + other,
                                       "--clear-groups", "--"};
  EXPECT_EQ(rpc_status(as_other, port, "", outputs), "HTTP/1.1 401 Unauthorized");
  // What was captured is the worker's secret: with it, the same request is served.
  EXPECT_EQ(rpc_status({}, port, authorization, outputs), "HTTP/1.1 200 OK");

  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string command_line = read_file(entry.path() / "cmdline");
    EXPECT_EQ(command_line.find(secret), std::string::npos) << entry.path();
  }
  ASSERT_EQ(::kill(-running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 0) << running.stdout_text() << running.stderr_text();

  EXPECT_EQ((running.stdout_text() + running.stderr_text()).find(secret), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(runinfo())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
  EXPECT_TRUE(fs::exists(runinfo() / "env.txt"));
  ASSERT_EQ(archives().size(), 1u);
  for (const auto& entry : wispen::wispen_main::testing::read_zip_file(archives()[0].string())) {
    EXPECT_EQ(entry.data.find(secret), std::string::npos) << entry.name;
  }
}

}  // namespace
}  // namespace wispen_e2e
