/*
 * Keeps the hooks in a function-local static list that is built on first use, so registering from
 * another file's static initialiser works.
 */
#include "varnit/core/fork_hooks.h"

#include <cstdio>
#include <vector>

namespace varnit {

namespace {
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> registered;
  return registered;
}
}  // namespace

void add_before_fork_hook(std::function<void()> hook) { hooks().push_back(std::move(hook)); }

void run_before_fork_hooks() {
  for (auto& hook : hooks()) hook();
  std::fflush(nullptr);
}

}  // namespace varnit
