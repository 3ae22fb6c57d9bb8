// Test cleaner plug-in (module "wispen_tests.probe", class ProbeClean): looks at the run from
// inside a device clean worker. What it does is chosen per device in the clean data:
//   report: <path>      writes there the command line of this worker, of its parent (the main
//                       process) and of each other child of that parent (the report server and
//                       the other workers), one "<who> <pid>: <words joined by blanks>" line each;
//   maps: <path>        copies there the worker's memory map (/proc/self/maps);
//   fill_mib: <n>       writes <n> MiB of incompressible bytes beside the worker's own log, so
//                       that the run's archive takes a while to write;
//   interrupt_run: yes  sends SIGINT to the main process (the Control-C of the clean step);
//   hog_mib: <n>        takes <n> MiB of memory, a MiB at a time, and holds it until the clean
//                       ends (a clean that runs the worker out of memory);
//   report_mib: <n>     adds a detail of <n> MiB of text to the device's section, so that the
//                       run's report file is large;
//   report_extras: <m>  adds the mapping <m> to the device's section as extras;
//   log: [<text>, ...]  logs each text (at INFO, logger "wispen_tests.probe"), as a cleaner logs
//                       what a device answers.
//   wait_for: <path>    last, creates "<path>.started" and waits until <path> exists, answering
//                       signals as every wait of the run does (a clean that takes a while);
//   hang_for: <path>    the same, deaf to signals: a worker stuck in its clean.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/registry.h"
#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/process/signals.h"
#include "varnit/yaml/testbed.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/reporter/reporter.h"

namespace {

namespace fs = std::filesystem;
using varnit::Value;

// The content of `path`, "" or what was read before an error: a process may end while it is read.
std::string read_all(const fs::path& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
  ::close(fd);
  return content;
}

// The command line of process `pid` as its words joined by blanks.
std::string command_line(pid_t pid) {
  std::string words = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  if (!words.empty() && words.back() == '\0') words.pop_back();
  for (char& c : words) {
    if (c == '\0') c = ' ';
  }
  return words;
}

// The processes whose parent is `pid`, from /proc/<each>/stat ("pid (name) state ppid ...").
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    std::string stat = read_all(it->path() / "stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == pid) children.push_back(std::stoi(stat));
  }
  return children;
}

void write_report(const std::string& path) {
  pid_t self = getpid();
  pid_t parent = getppid();
  std::ofstream out(path);
  out << "worker " << self << ": " << command_line(self) << "\n";
  out << "main " << parent << ": " << command_line(parent) << "\n";
  for (pid_t child : children_of(parent)) {
    if (child != self) out << "child " << child << ": " << command_line(child) << "\n";
  }
  if (!out) throw varnit::OsError("cannot write the probe report " + path);
}

void copy_own_maps(const std::string& path) {
  std::ofstream out(path);
  out << read_all("/proc/self/maps");
  if (!out) throw varnit::OsError("cannot write the probe's memory map " + path);
}

void fill_beside_log(int64_t mib) {
  fs::path log = varnit::managed_handlers.tasklog->logfile();
  std::ofstream out(log.parent_path() / "filler.bin", std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (int64_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
  }
  if (!out) throw varnit::OsError("cannot write the filler beside " + log.string());
}

void add_large_detail(wispen::WispenDeviceReporter& reporter, int64_t mib) {
  std::string text(static_cast<size_t>(mib) << 20, 'x');
  std::mt19937 random(7);
  for (char& c : text) c = "0123456789abcdef"[random() & 15];
  reporter.add_detail(Value(std::move(text)));
}

class ProbeClean : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;

  varnit::FullArgSpec clean_argspec() const override { return {.args = {"device", "reporter"}}; }

  void clean(const wispen::CleanArguments& args) override {
    Value data = args.device->clean();
    if (!data.is_map()) return;
    if (Value report = data.get("report"); report.is_text()) write_report(report.as_text());
    if (Value maps = data.get("maps"); maps.is_text()) copy_own_maps(maps.as_text());
    if (Value mib = data.get("fill_mib"); mib.is_int()) fill_beside_log(mib.as_int());
    std::vector<std::string> held;
    if (Value mib = data.get("hog_mib"); mib.is_int()) {
      for (int64_t i = 0; i < mib.as_int(); ++i) held.emplace_back(size_t{1} << 20, 'h');
    }
    if (Value mib = data.get("report_mib"); mib.is_int()) {
      add_large_detail(*args.reporter, mib.as_int());
    }
    if (Value extras = data.get("report_extras"); extras.is_map()) {
      args.reporter->add_extra(extras.as_map());
    }
    if (Value texts = data.get("log"); texts.is_list()) {
      for (const Value& text : texts.as_list()) {
        if (text.is_text()) varnit::get_logger("wispen_tests.probe").info(text.as_text());
      }
    }
    if (varnit::truthy(data.get("interrupt_run"))) ::kill(getppid(), SIGINT);
    if (Value path = data.get("wait_for"); path.is_text()) wait_for_file(path.as_text(), true);
    if (Value path = data.get("hang_for"); path.is_text()) wait_for_file(path.as_text(), false);
  }

 private:
  static void wait_for_file(const std::string& path, bool answering) {
    std::ofstream(path + ".started").close();
    while (!fs::exists(path)) {
      if (answering) {
        varnit::interruptible_sleep(std::chrono::milliseconds(20));
      } else {
        ::usleep(20000);
      }
    }
  }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<ProbeClean>("wispen_tests.probe", "ProbeClean",
                                 "Reports what a device clean worker sees of the run.",
                                 "varnit.wispen.bases.BaseCleaner");
}
