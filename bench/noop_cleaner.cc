// The do-nothing cleaner the whole-run benchmark cleans with, in a plug-in module of its own
// ("wispen_bench.noop") that links no more than a cleaner must: the run's cost, not a plug-in's
// libraries, is what is measured.
#include "varnit/core/registry.h"
#include "wispen/cleaner_base/cleaner_base.h"

namespace {

class NoopClean : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  void clean(const wispen::CleanArguments&) override {}
};

}  // namespace

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  registry.add_class<NoopClean>("wispen_bench.noop", "NoopClean", "Does nothing.",
                                "varnit.wispen.bases.BaseCleaner");
}
