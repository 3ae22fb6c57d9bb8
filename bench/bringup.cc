// The bring-up road against its floor, with the example orchestrator and simulated devices:
//
// - bring-up: the broker starts its worker, connects, and forwards the launch (10 devices, each
//   checked ready by the micro-clean) and the teardown, then ends the worker; against the floor:
//   starting the same 10 devices directly and stopping them. The broker's fixed waits (its sleeps
//   while it polls for the worker's port, and the 5-second pause before the teardown, which is
//   set to 0 here) are left out of the overhead and reported apart.
// - one forwarded attribute read (the worker's topology name) against a bare HTTP round trip on
//   the loopback interface (a new connection, a request, a reply) to a server that answers at
//   once, made with the HTTP client the RPC uses (libcurl) and, for reference, with raw sockets.
//
// Goals: bring-up overhead <= 2 x floor + 0.5 s; forwarded read <= 3 x bare round trip. Each
// figure is the median of several repetitions. Run from the build's bench/ binaries: the example
// plug-ins and bin/simdevice are found beside them.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher.h"
#include "varnit/cli/process_argv.h"
#include "varnit/core/unique_fd.h"
#include "varnit/host/temp_directory.h"
#include "varnit/net/curl_session.h"
#include "varnit/net/loopback_port.h"
#include "varnit/process/fork.h"
#include "wispen/bringup_broker/bring_up.h"
#include "wispen/bringup_broker/module.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kDevices = 10;
constexpr int kRepetitions = 5;
constexpr int kDefaultReads = 200;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double since(Clock::time_point start) { return Seconds(Clock::now() - start).count(); }

std::string logical_testbed() {
  std::string text = "devices:\n";
  for (int i = 0; i < kDevices; ++i) {
    text += fmt::format("  R{}: {{logical: true, type: simrouter, os: simos}}\n", i);
  }
  return text;
}

// Starts and stops the devices directly: the floor of a bring-up.
double direct_launch_and_stop(const fs::path& dir) {
  auto start = Clock::now();
  std::vector<simdevice::LaunchedDevice> devices;
  for (int i = 0; i < kDevices; ++i) {
    std::string name = fmt::format("sim-R{}", i);
    devices.push_back(simdevice::launch_device(
        {.name = name, .state_dir = dir / name, .program = build_dir() / "bin" / "simdevice"}));
  }
  for (auto& device : devices) ::kill(device.pid(), SIGTERM);
  for (auto& device : devices) device.stop();
  return since(start);
}

struct BringUpTimes {
  double total;
  double fixed_waits;
};

// The broker's whole road: start, connect, forwarded launch and teardown, end of the worker.
BringUpTimes broker_launch_and_tear_down() {
  wispen::bringup_broker::BringUp broker(
      {.orchestrator = "wispen_examples.simtopology.SimTopology", .bringup_log_level = "critical"});
  double fixed_waits = 0;
  broker.sleep = [&fixed_waits](Seconds seconds) {
    auto start = Clock::now();
    wispen::bringup_broker::interruptible_sleep_for(seconds);
    fixed_waits += since(start);
  };
  broker.pre_teardown_settling_time = Seconds(0);
  auto start = Clock::now();
  broker.enter();
  broker.exit(nullptr);
  return {since(start), fixed_waits};
}

// A loopback HTTP server in a child process: for each connection, reads one request and answers
// with a fixed reply.
varnit::ChildProcess bare_http_server(int& port) {
  varnit::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  port = varnit::bind_loopback_port(listener.get(), 64);
  return varnit::fork_child([&] {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 2\r\nConnection: "
        "close\r\n\r\nok";
    for (;;) {
      varnit::UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
      std::string request;
      char buffer[4096];
      ssize_t got;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (got = ::read(connection.get(), buffer, sizeof buffer)) > 0) {
        request.append(buffer, static_cast<size_t>(got));
      }
      ssize_t sent = ::write(connection.get(), reply.data(), reply.size());
      (void)sent;
    }
    return 0;
  });
}

double bare_round_trip(int port) {
  const std::string request =
      "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: "
      "0\r\n\r\n";
  auto start = Clock::now();
  varnit::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::write(fd.get(), request.data(), request.size()) < 0) {
    std::perror("bare round trip");
    std::exit(1);
  }
  char buffer[4096];
  while (::read(fd.get(), buffer, sizeof buffer) > 0) {
  }
  return since(start);
}

// The same round trip made by the HTTP client the forwarded reads use (libcurl, one connection
// per request).
double curl_round_trip(varnit::CurlHandle& curl, int port) {
  auto start = Clock::now();
  std::string url = fmt::format("http://127.0.0.1:{}/RPC2", port);
  curl.set(CURLOPT_URL, url.c_str(), "address");
  curl.set(CURLOPT_POSTFIELDS, "", "body");
  curl.perform("bare round trip");
  return since(start);
}

}  // namespace

// Usage: bench_bringup [reads]   (how many forwarded reads and bare round trips; default 200)
int main(int argc, char** argv) {
  const int kReads = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultReads;
  varnit::TemporaryDirectory work("bench_bringup");
  fs::path logical = fs::path(work.name()) / "logical.yaml";
  std::ofstream(logical) << logical_testbed();
  ::setenv("WISPEN_PLUGIN_PATH", (build_dir() / "examples" / "plugins").c_str(), 1);
  // The orchestrator reads its options from the process's command line.
  std::vector<std::string> args = {argv[0],
                                   "-logical_testbed_file",
                                   logical.string(),
                                   "-interactive",
                                   "False",
                                   "-sim_work_dir",
                                   (fs::path(work.name()) / "sim").string()};
  varnit::process_argv() = args;
  wispen::bringup_broker::load_bringup_broker_module();

  std::vector<double> floor, overhead, waits, reads, bare;
  for (int i = 0; i < kRepetitions; ++i) {
    floor.push_back(direct_launch_and_stop(fs::path(work.name()) / fmt::format("direct{}", i)));
    BringUpTimes times = broker_launch_and_tear_down();
    overhead.push_back(times.total - times.fixed_waits);
    waits.push_back(times.fixed_waits);
  }

  // The three round trips take turns, so that each sees the same load on the machine: a forwarded
  // read from one worker (held between reads; it has nothing to launch), a raw-socket round trip
  // and a libcurl one to the bare server.
  int port = 0;
  varnit::ChildProcess server = bare_http_server(port);
  std::vector<double> bare_curl;
  {
    varnit::CurlHandle curl(std::nullopt);
    curl.set(CURLOPT_FORBID_REUSE, 1L, "connection reuse");
    curl.set(
        CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; }, "body");
    wispen::bringup_broker::BringUp broker(
        {.orchestrator = "wispen_examples.simtopology.SimTopology",
         .bringup_log_level = "critical"});
    broker.pre_teardown_settling_time = Seconds(0);
    broker._start_server();
    broker.bringup_worker = broker._connect();
    for (int i = 0; i < kReads; ++i) {
      auto start = Clock::now();
      broker.topology_name();
      reads.push_back(since(start));
      bare.push_back(bare_round_trip(port));
      bare_curl.push_back(curl_round_trip(curl, port));
    }
    broker._terminate_server();
  }
  server.kill();
  server.wait();

  double floor_s = median(floor), overhead_s = median(overhead), read_s = median(reads),
         bare_s = median(bare);
  std::printf("bring-up of %d devices (median of %d)\n", kDevices, kRepetitions);
  std::printf("  floor: start and stop directly       %8.3f s\n", floor_s);
  std::printf("  broker: start, connect, launch, teardown, end (fixed waits excluded) %8.3f s\n",
              overhead_s);
  std::printf(
      "  fixed waits excluded: port-poll sleeps %.3f s, plus the %d s pause before "
      "teardown\n",
      median(waits), wispen::bringup_broker::PRE_TEARDOWN_SETTLING_TIME_SEC);
  std::printf("  goal: <= 2 x floor + 0.5 s = %.3f s: %s\n", 2 * floor_s + 0.5,
              overhead_s <= 2 * floor_s + 0.5 ? "met" : "MISSED");
  double curl_s = median(bare_curl);
  std::printf("forwarded attribute read (median of %d)\n", kReads);
  std::printf("  bare loopback HTTP round trip, raw sockets          %8.3f ms\n", bare_s * 1e3);
  std::printf("  bare loopback HTTP round trip, libcurl (as the RPC) %8.3f ms\n", curl_s * 1e3);
  std::printf(
      "  forwarded read (topology_name)                      %8.3f ms (%.2f x libcurl, "
      "%.2f x raw)\n",
      read_s * 1e3, read_s / curl_s, read_s / bare_s);
  std::printf("  goal: <= 3 x the bare round trip made with the same HTTP client: %s\n",
              read_s <= 3 * curl_s ? "met" : "MISSED");
  // The raw-socket round trip leaves out the client's own cost: shown so the reader sees whether
  // the read is within 3 x of the barest exchange too, not only of the same client's.
  std::printf("  against the raw-socket round trip instead: %.2f x, %s 3 x\n", read_s / bare_s,
              read_s <= 3 * bare_s ? "within" : "NOT within");
  return 0;
}
