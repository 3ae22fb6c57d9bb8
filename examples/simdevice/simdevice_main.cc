// simdevice: a simulated network device on this machine.
//
//   simdevice [--ready-fd N] [--isolate-network] [--corrupt-images] [--idle-timeout SECONDS]
//             NAME STATE_DIR
//
// Keeps its state in STATE_DIR (made when absent), listens on 127.0.0.1 on a port the kernel
// chooses, reports "port <port> network <isolated|shared>" as one line on descriptor N (standard
// output without --ready-fd) once it accepts connections, and serves the command protocol of
// command_session.h until SIGTERM, SIGINT or SIGHUP, then exits with 0.
//
// --isolate-network moves the device, once its command socket is bound, into a network namespace
// of its own, so nothing it does reaches this machine's network; where no namespace can be made
// (no privilege) it says so on standard error and reports "network shared".
// --corrupt-images stores every image with its first byte changed (a fault for tests).
// --idle-timeout closes a connection silent that long (default 60 s).
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "command_server.h"
#include "device_state.h"
#include "varnit/core/unique_fd.h"

namespace {

using simdevice::DeviceState;
using varnit::UniqueFd;

constexpr int kUsageError = 2;
constexpr int kListenBacklog = 16;

struct Arguments {
  std::string name;
  std::string state_dir;
  std::optional<int> ready_fd;
  bool isolate_network = false;
  bool corrupt_images = false;
  std::chrono::milliseconds idle_timeout{60'000};
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "simdevice: %s\nusage: simdevice [--ready-fd N] [--isolate-network] "
               "[--corrupt-images] [--idle-timeout SECONDS] NAME STATE_DIR\n",
               problem);
  std::exit(kUsageError);
}

std::optional<long> number(const char* text) {
  long value = 0;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end || *text == '\0') return std::nullopt;
  return value;
}

Arguments parse_arguments(int argc, char** argv) {
  enum { kReadyFd = 1, kIsolate, kCorrupt, kIdle };
  static const option kOptions[] = {{"ready-fd", required_argument, nullptr, kReadyFd},
                                    {"isolate-network", no_argument, nullptr, kIsolate},
                                    {"corrupt-images", no_argument, nullptr, kCorrupt},
                                    {"idle-timeout", required_argument, nullptr, kIdle},
                                    {nullptr, 0, nullptr, 0}};
  Arguments args;
  opterr = 0;
  for (int option; (option = ::getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (option) {
      case kReadyFd: {
        std::optional<long> fd = number(optarg);
        if (!fd || *fd < 0 || *fd > 65535) usage("--ready-fd takes a descriptor number");
        args.ready_fd = static_cast<int>(*fd);
        break;
      }
      case kIsolate:
        args.isolate_network = true;
        break;
      case kCorrupt:
        args.corrupt_images = true;
        break;
      case kIdle: {
        std::optional<long> seconds = number(optarg);
        if (!seconds || *seconds <= 0 || *seconds > 86400) {
          usage("--idle-timeout takes a number of seconds from 1 to 86400");
        }
        args.idle_timeout = std::chrono::seconds(*seconds);
        break;
      }
      default:
        usage("unknown option");
    }
  }
  if (argc - optind != 2) usage("expected a NAME and a STATE_DIR");
  args.name = argv[optind];
  args.state_dir = argv[optind + 1];
  if (args.name.empty() || args.name.size() > 255) usage("NAME must have 1 to 255 characters");
  for (unsigned char c : args.name) {
    if (c <= ' ' || c == 0x7f) usage("NAME cannot contain blanks or control characters");
  }
  if (args.state_dir.empty()) usage("STATE_DIR cannot be empty");
  return args;
}

[[noreturn]] void raise_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Blocks the signals that end the device and returns a descriptor readable once one arrives.
UniqueFd stop_signal_fd() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signo);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) raise_errno("sigprocmask");
  UniqueFd fd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) raise_errno("signalfd");
  return fd;
}

// A listening socket on 127.0.0.1 with a port the kernel chose; returns it and the port.
std::pair<UniqueFd, int> listen_on_loopback() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) raise_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    raise_errno("bind to 127.0.0.1");
  }
  if (::listen(listener.get(), kListenBacklog) != 0) raise_errno("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    raise_errno("getsockname");
  }
  return {std::move(listener), ntohs(address.sin_port)};
}

// Moves the device into a network namespace of its own; false when none can be made. The
// listening socket stays in the namespace it was made in, so clients still reach it.
bool isolate_network(const std::string& name) {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  std::fprintf(stderr, "simdevice %s: cannot make a network namespace (%s): network shared\n",
               name.c_str(), std::strerror(errno));
  return false;
}

void report_ready(const Arguments& args, int port, bool isolated) {
  std::string line =
      "port " + std::to_string(port) + " network " + (isolated ? "isolated" : "shared") + "\n";
  if (!args.ready_fd) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  UniqueFd ready(*args.ready_fd);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t wrote = ::write(ready.get(), rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) raise_errno("cannot report the port");
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args = parse_arguments(argc, argv);
  try {
    UniqueFd stop_fd = stop_signal_fd();
    DeviceState state(args.name, args.state_dir, {.corrupt_images = args.corrupt_images});
    auto [listener, port] = listen_on_loopback();
    bool isolated = args.isolate_network && isolate_network(args.name);
    report_ready(args, port, isolated);
    simdevice::serve_commands(listener.get(), stop_fd.get(), state, args.idle_timeout);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "simdevice %s: %s\n", args.name.c_str(), failure.what());
    return 1;
  }
}
