// Golden clean information: each directory under testdata/ holds clean files (clean*.yaml, laid
// over each other in name order) and `expected.yaml`, the clean information they load into against
// testdata/testbed.yaml, as the run writes it out (classes by their dotted names).
// WISPEN_UPDATE_GOLDEN=1 rewrites the expected files; review the difference before committing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "varnit/testing/log_test_support.h"
#include "wispen/loader/loadcore.h"
#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

namespace fs = std::filesystem;

using varnit::test_support::read_file;

class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, LoadsIntoTheExpectedCleanInformation) {
  testing::register_test_classes();
  testing::BuiltPluginPath plugins;
  fs::path dir = fs::path(LOADER_TESTDATA_DIR) / GetParam();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("clean", 0) == 0) names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<varnit::Value> clean_files(names.begin(), names.end());

  varnit::TestbedRef testbed =
      varnit::testbed_loader((fs::path(LOADER_TESTDATA_DIR) / "testbed.yaml").string());
  std::string emitted =
      varnit::pretty_dump_yaml(WispenFileLoader({.testbed = testbed}).load(clean_files));

  fs::path expected = dir / "expected.yaml";
  if (const char* update = std::getenv("WISPEN_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(expected) << emitted;
  }
  EXPECT_EQ(emitted, read_file(expected));
}

INSTANTIATE_TEST_SUITE_P(Parts, GoldenTest,
                         ::testing::Values("loading", "groups", "platforms", "references",
                                           "default_cleaner"));

}  // namespace
}  // namespace wispen::loader
