// The test-bed devices of each platform and of each operating system, for the loader's expansions.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varnit/yaml/testbed.h"

namespace wispen::loader {

class TestbedIndex {
 public:
  /// Indexes the devices of `testbed`, which must outlive the index.
  explicit TestbedIndex(const varnit::Testbed& testbed);

  /// The names of the devices whose `platform` is `platform`, in the test bed's order.
  const std::vector<std::string>& with_platform(std::string_view platform) const;
  /// The names of the devices whose `os` is `os`, in the test bed's order.
  const std::vector<std::string>& with_os(std::string_view os) const;

 private:
  using Index = std::unordered_map<std::string, std::vector<std::string>>;
  static const std::vector<std::string>& names_in(const Index& index, std::string_view key);

  Index by_platform_;
  Index by_os_;
};

}  // namespace wispen::loader
