// A throw-away FTP server for tests: Debian's pyftpdlib on 127.0.0.1, on a port the kernel chooses,
// serving an anonymous tree and one user's tree. Started with fork/exec (no threads in the test
// process), stopped and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace wispen_test {

class FtpTestServer {
 public:
  /// The user whose home is `private_root`.
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "s3cret-word";

  /// Serves `public_root` to anonymous users and `private_root` to kUser. Throws
  /// std::runtime_error when the server does not come up within ten seconds.
  FtpTestServer(const std::string& public_root, const std::string& private_root) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDERR_FILENO);
      execl("/usr/bin/python3", "python3", "-c", kScript, public_root.c_str(), private_root.c_str(),
            kUser, kPassword, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The server writes its port once its socket listens, so a read port is an accepting server.
    std::string line;
    pollfd wait_for{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&wait_for, 1, 10000) > 0) {
      char buffer[64];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("the FTP test server did not start (is python3-pyftpdlib set up?)");
    }
    port_ = std::stoi(line);
  }
  ~FtpTestServer() { stop(); }
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  int port() const { return port_; }
  /// "ftp://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  static constexpr const char* kScript = R"(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.disable(logging.CRITICAL)
public, private, user, password = sys.argv[1:5]
authorizer = DummyAuthorizer()
authorizer.add_anonymous(public)
authorizer.add_user(user, password, private, perm="elr")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), FTPHandler)
sys.stdout.write("%d\n" % server.address[1])
sys.stdout.flush()
server.serve_forever()
)";

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace wispen_test
