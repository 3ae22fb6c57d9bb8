/*
 * Groups device names by platform and by operating system in one pass at construction; both
 * queries then share one lookup.
 */
#include "wispen/loader/testbed_index.h"

namespace wispen::loader {

TestbedIndex::TestbedIndex(const varnit::Testbed& testbed) {
  for (const varnit::DeviceRef& device : testbed.devices()) {
    // A device that lacks one of the two values is simply missing from that table.
    if (device->platform()) by_platform_[*device->platform()].push_back(device->name());
    if (device->os()) by_os_[*device->os()].push_back(device->name());
  }
}

const std::vector<std::string>& TestbedIndex::with_platform(std::string_view platform) const {
  return names_in(by_platform_, platform);
}

const std::vector<std::string>& TestbedIndex::with_os(std::string_view os) const {
  return names_in(by_os_, os);
}

const std::vector<std::string>& TestbedIndex::names_in(const Index& index, std::string_view key) {
  // Static, so the reference returned for an unknown key stays valid.
  static const std::vector<std::string> none;
  auto found = index.find(std::string(key));
  return found == index.end() ? none : found->second;
}

}  // namespace wispen::loader
