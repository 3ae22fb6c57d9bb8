// The cleaner of the upload benchmark (plug-in module "wispen_bench.fill"): it fills the run with
// results, writing $WISPEN_BENCH_FILL_MB MiB into the run-information directory, the one directory
// under $WISPEN_BENCH_FILL_ROOT, a block at a time, so that its own memory stays small.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnit/core/registry.h"
#include "wispen/cleaner_base/cleaner_base.h"

namespace {

namespace fs = std::filesystem;

class FillClean : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;

  void clean(const wispen::CleanArguments&) override {
    const char* root = std::getenv("WISPEN_BENCH_FILL_ROOT");
    const char* mebibytes_text = std::getenv("WISPEN_BENCH_FILL_MB");
    if (root == nullptr || mebibytes_text == nullptr) {
      throw std::runtime_error("WISPEN_BENCH_FILL_ROOT and WISPEN_BENCH_FILL_MB must be set");
    }
    long mebibytes = std::strtol(mebibytes_text, nullptr, 10);
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(root)) runs.push_back(entry.path());
    if (runs.size() != 1) throw std::runtime_error("expected one run-information directory");
    fs::path path = runs[0] / "bench_fill.bin";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + path.string());
    // Varied bytes, so that the results archive's compression has some work to do.
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 5);
    bool written = true;
    for (long i = 0; i < mebibytes && written; ++i) {
      written = std::fwrite(block.data(), 1, block.size(), out) == block.size();
    }
    if (std::fclose(out) != 0 || !written) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<FillClean>("wispen_bench.fill", "FillClean", "Fills the run with results.",
                                "varnit.wispen.bases.BaseCleaner");
}
