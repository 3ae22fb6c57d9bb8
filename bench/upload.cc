// The result-service upload's memory: the whole `varnit clean` run of one device whose cleaner (the
// plug-in module wispen_bench.fill) fills the run-information directory with N MiB, run with a
// result-service token against a local upload server, against the same run without a token (the
// floor), in the same run of the benchmark, for N = 10, 100 and 300.
//
// The figure is the peak resident memory of the run's main process alone (its VmHWM, read at its
// exit under ptrace; the cleaning workers are not counted). Goals: the upload costs no more than a
// few MiB over the floor (<= 8 MiB at every N; what it costs is mostly the network client's
// libraries), and that cost does not grow with the run's size (within 1 MiB from the smallest N
// to the largest).
// Every run must exit with 0 and leave its archive, and every upload must reach the server with
// at least N MiB, or the benchmark fails (exit 1).
//
// Options: --sizes=10,100,300 (MiB of results), --reps=K (runs of each kind per size; the median
// peak is shown).
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_support.h"
#include "varnit/net/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using bench::bin_dir;
using bench::median;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGoalMiB = 8;
constexpr double kGrowthGoalMiB = 1;

// Reads the request's header block from `client` and returns the value of its Content-Length;
// the bytes of the body read with it are counted in `body_read`.
size_t read_request_head(int client, size_t& body_read) {
  std::string head;
  char buffer[1 << 16];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) return 0;
    head.append(buffer, static_cast<size_t>(n));
  }
  body_read = head.size() - end - 4;
  std::string lower = head.substr(0, end);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t length = lower.find("\r\ncontent-length:");
  return length == std::string::npos ? 0 : std::stoul(lower.substr(length + 17));
}

// A server on 127.0.0.1 that takes each POST whole, throws its body away and answers 200 with
// "{}"; it writes the size of every body it took as a line to `report`. Runs in a child process.
class UploadServer {
 public:
  UploadServer() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ends[2];
    if (listener < 0) throw std::runtime_error("cannot start the upload server");
    port_ = varnit::bind_loopback_port(listener, 8);
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot start the upload server");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start the upload server");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the benchmark, however that ends
      ::close(ends[0]);
      serve(listener, ends[1]);
    }
    ::close(listener);
    ::close(ends[1]);
    report_ = ends[0];
  }
  ~UploadServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(report_);
  }
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}/upload", port_); }
  /// The size of the next body the server took; throws when none comes within a few seconds
  /// (the run that should have uploaded has ended by then).
  size_t next_body_size() {
    std::string line;
    char c = 0;
    pollfd entry{report_, POLLIN, 0};
    while (::poll(&entry, 1, 10000) == 1 && ::read(report_, &c, 1) == 1 && c != '\n') line += c;
    if (c != '\n') throw std::runtime_error("the upload server took no upload");
    return std::stoul(line);
  }

 private:
  [[noreturn]] static void serve(int listener, int report) {
    for (;;) {
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      size_t taken = 0;
      size_t length = read_request_head(client, taken);
      char buffer[1 << 16];
      while (taken < length) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
      }
      const char reply[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      ssize_t ignored = ::write(client, reply, sizeof reply - 1);
      std::string line = std::to_string(taken) + "\n";
      ignored = ::write(report, line.data(), line.size());
      (void)ignored;
      ::close(client);
    }
  }

  int port_ = 0;
  pid_t pid_ = -1;
  int report_ = -1;
};

// Throws unless the run in `dir` left one archive; then removes what it left.
void check_and_clear_run(const fs::path& dir) {
  int archives = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "archive")) {
    if (entry.path().extension() == ".zip") ++archives;
  }
  if (archives != 1) throw std::runtime_error(fmt::format("the run left {} archives", archives));
  fs::remove_all(dir / "runinfo");
  fs::remove_all(dir / "archive");
  fs::create_directories(dir / "runinfo");
}

struct Figures {
  int mebibytes = 0;
  double floor_peak = 0;   // bytes, without a token
  double upload_peak = 0;  // bytes, with a token
};

Figures measure_size(const fs::path& root, int mebibytes, int reps, UploadServer& server) {
  fs::path dir = root / std::to_string(mebibytes);
  fs::create_directories(dir / "runinfo");
  std::ofstream(dir / "testbed.yaml")
      << "testbed:\n  name: bench\ndevices:\n  dev0:\n    os: simos\n    platform: simrouter\n";
  std::ofstream(dir / "clean.yaml") << "cleaners:\n  FillClean:\n    module: wispen_bench.fill\n"
                                       "    devices: [dev0]\ndevices:\n  dev0:\n"
                                       "    images: [none.bin]\n";
  std::ofstream(dir / "none.bin") << "image";
  fs::current_path(dir);
  setenv("WISPEN_BENCH_FILL_ROOT", (dir / "runinfo").c_str(), 1);
  setenv("WISPEN_BENCH_FILL_MB", std::to_string(mebibytes).c_str(), 1);
  std::vector<std::string> floor = bench::clean_command(dir);
  std::vector<std::string> upload = floor;
  upload.insert(upload.end(), {"--result-postback-url", server.url(), "--result-id", "R1",
                               "--result-postback-token", "bench-token"});

  std::vector<double> floor_peaks, upload_peaks;
  for (int rep = 0; rep < reps; ++rep) {
    floor_peaks.push_back(bench::peak_memory(floor));
    check_and_clear_run(dir);
    upload_peaks.push_back(bench::peak_memory(upload));
    check_and_clear_run(dir);
    size_t sent = server.next_body_size();
    if (sent < static_cast<size_t>(mebibytes) * (1 << 20)) {
      throw std::runtime_error(fmt::format(
          "the upload of a {} MiB run reached the server with {} bytes", mebibytes, sent));
    }
  }
  return {mebibytes, median(floor_peaks), median(upload_peaks)};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<bench::SizeOptions> options = bench::parse_size_options(argc, argv, {10, 100, 300});
  if (!options) return 2;
  int reps = options->reps.value_or(1);
  fs::path plugins = bin_dir().parent_path() / "bench" / "plugins";
  setenv("WISPEN_PLUGIN_PATH", plugins.c_str(), 1);
  bench::ScratchDirectory scratch("wispen_bench_upload");
  const fs::path& root = scratch.path();

  bool all_met = true;
  std::vector<double> differences;
  try {
    UploadServer server;
    std::printf("%9s %16s %17s %16s %8s\n", "run MiB", "no token MiB", "with token MiB",
                "difference MiB", "goal");
    for (int mebibytes : options->sizes) {
      Figures f = measure_size(root, mebibytes, reps, server);
      double difference = (f.upload_peak - f.floor_peak) / kMiB;
      bool met = difference <= kGoalMiB;
      all_met = all_met && met;
      differences.push_back(difference);
      std::printf("%9d %16.1f %17.1f %16.1f %8s\n", f.mebibytes, f.floor_peak / kMiB,
                  f.upload_peak / kMiB, difference, met ? "ok" : "MISSED");
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  std::printf("\ngoals:\n  the upload's peak within %.0f MiB of the run without a token: %s\n",
              kGoalMiB, all_met ? "ok" : "MISSED");
  if (differences.size() > 1) {
    double growth = differences.back() - differences.front();
    std::printf("  its cost grows by %.1f MiB from %d to %d MiB of results (goal <= %.0f): %s\n",
                growth, options->sizes.front(), options->sizes.back(), kGrowthGoalMiB,
                growth <= kGrowthGoalMiB ? "ok" : "MISSED");
  }
  return 0;
}
