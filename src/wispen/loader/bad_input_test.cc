// Broken clean files: each gives one clear error that names the file and the place in it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "varnit/testing/memory_test_util.h"
#include "varnit/testing/yaml_test_support.h"
#include "varnit/yaml/markup.h"
#include "varnit/yaml/schema.h"
#include "wispen/loader/loadcore.h"
#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

using testing::make_testbed;
using testing::register_test_classes;

// "{file}" in `text` replaced by `file`.
std::string with_file(std::string text, const std::string& file) {
  for (size_t at = text.find("{file}"); at != std::string::npos; at = text.find("{file}")) {
    text.replace(at, 6, file);
  }
  return text;
}

TEST(BadInputTest, EachBrokenFileGivesOneClearErrorNamingTheFileAndPlace) {
  struct Case {
    const char* what;
    const char* yaml;
    const char* kind;
    const char* message;  // exact, or its beginning when `prefix`
    bool prefix;
    const char* note;  // "" when the message itself says where
  } cases[] = {
      {"malformed YAML", "devices:\n  R1: {images: [a.bin}\n", "YamlError", "{file}:2:", true, ""},
      {"a key of the wrong type",
       "cleaners:\n  MyCleaner:\n    module: wispen_test.cleaners\n    devices: R1\n",
       "SchemaError",
       "{file}:4:5: cleaners.MyCleaner.devices: expected a list of texts or nothing, got str 'R1'",
       false, ""},
      {"an unknown cleaner module",
       "cleaners:\n  MyCleaner:\n    module: wispen_test.no_such\n    devices: [R1]\n",
       "SchemaError",
       "{file}:3:5: cleaners.MyCleaner.module: expected the dotted name of an importable module, "
       "got str 'wispen_test.no_such' (",
       true, ""},
      {"an unknown cleaner class",
       "devices: {R1: {images: [a]}}\ncleaners:\n  Nope:\n    module: wispen_test.cleaners\n"
       "    devices: [R1]\n",
       "ClassNotFoundError", "Clean class 'Nope' cannot be found in module 'wispen_test.cleaners'",
       false, "cleaners.Nope is defined at {file}:3:3"},
      {"an unknown class given by name",
       "cleaners:\n  X:\n    class: wispen_test.cleaners.Nope\n    devices: [R1]\n", "SchemaError",
       "{file}:3:5: cleaners.X.class: expected a class or the dotted name of one, got str "
       "'wispen_test.cleaners.Nope' (",
       true, ""},
      {"a device claimed by two cleaners",
       "cleaners:\n  MyCleaner: {module: wispen_test.cleaners, devices: [R1]}\n"
       "  OtherCleaner: {module: wispen_test.cleaners, devices: [r1]}\n",
       "InvalidValueError",
       "Multiple cleaner definition found for for device 'R1': 'wispen_test.cleaners.MyCleaner' "
       "and 'wispen_test.cleaners.OtherCleaner'",
       false, "cleaners.OtherCleaner is defined at {file}:3:3"},
      {"a group with two group types", "groups:\n  G:\n    devices: [R1]\n    os: [nxos]\n",
       "InvalidValueError",
       "Group G specifies more than a single group type. This is not supported. Specify one of "
       "the following group types: os, platforms, devices.",
       false, "groups.G is defined at {file}:2:3"},
      {"a reference to a missing test-bed key",
       "devices:\n  R1:\n    images: ['%{testbed.devices.R1.nothing}']\n", "MarkupError",
       "Caught error while processing testbed markups: \nIndex: devices.R1.images.0\nMarkup: "
       "%{testbed.devices.R1.nothing}\n",
       false, "in {file}:3:5 at devices.R1.images.0"},
      {"self outside devices",
       "cleaners:\n  MyCleaner:\n    module: wispen_test.cleaners\n    devices: [R1]\n"
       "    image_server: '%{testbed.self.custom.server}'\n",
       "MarkupError",
       "Keyword 'self' can only be used within 'devices' section:\nIndex: "
       "cleaners.MyCleaner.image_server\nMarkup: %{testbed.self.custom.server}",
       false, "in {file}:5:5 at cleaners.MyCleaner.image_server"},
      {"more than one bring-up entry",
       "bringup:\n  A: {module: wispen_test.orchestrators}\n"
       "  MyOrchestrator: {module: wispen_test.orchestrators}\n",
       "AssertionFailedError", "Multiple bringup definitions found, at most one is allowed.", false,
       "bringup.A is defined at {file}:2:3"},
  };
  register_test_classes();
  for (const Case& c : cases) {
    testing::ScopedTempDir dir;
    std::string file = dir.write("clean.yaml", c.yaml);
    try {
      WispenFileLoader({.testbed = make_testbed()}).load({file});
      ADD_FAILURE() << "no failure for " << c.what;
    } catch (const varnit::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.what;
      std::string message = with_file(c.message, file);
      if (c.prefix) {
        EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << c.what << ": " << e.what();
      } else {
        EXPECT_EQ(e.what(), message) << c.what;
      }
      if (*c.note) {
        ASSERT_FALSE(e.notes().empty()) << c.what;
        EXPECT_EQ(e.notes()[0], with_file(c.note, file)) << c.what;
      }
    }
  }
}

// A clean file that holds nothing would clean nothing: refused by name, while {} is valid.
TEST(BadInputTest, AnEmptyCleanFileIsRefusedByName) {
  for (const char* empty : {"", "# only a comment\n", "---\n", "~\n", "--- null\n"}) {
    testing::ScopedTempDir dir;
    std::string file = dir.write("clean.yaml", empty);
    try {
      WispenFileLoader({.testbed = make_testbed()}).load({file});
      ADD_FAILURE() << "no failure for " << ::testing::PrintToString(empty);
    } catch (const varnit::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "'" + file + "' is empty: it holds no YAML document, or a null one");
    }
  }
  {
    testing::ScopedTempDir dir;
    EXPECT_NO_THROW(
        WispenFileLoader({.testbed = make_testbed()}).load({dir.write("clean.yaml", "{}\n")}));
  }
}

// What `body` returns, run in a forked child under a memory cap; nothing when the child was
// killed or failed.
std::optional<std::string> run_with_memory_cap(const std::function<std::string()>& body,
                                               size_t cap) {
  return varnit::testing::run_in_child_measuring_memory(body, cap).result;
}

// The kind, message and first note of what `load` of `file` with `testbed` throws, or "loaded";
// run under a memory cap of 1 GiB.
std::optional<std::string> load_outcome(const char* testbed, const std::string& file) {
  return run_with_memory_cap(
      [&]() -> std::string {
        try {
          WispenFileLoader({.testbed = make_testbed(testbed)}).load({file});
          return "loaded";
        } catch (const varnit::Error& e) {
          return std::string(e.kind()) + "\n" + e.what() + "\n" +
                 (e.notes().empty() ? "" : e.notes()[0]);
        }
      },
      size_t{1} << 30);
}

// A platform setting that refers to the section it is copied into takes in every device's copy,
// five times over with five devices: a reference cycle, which fails naming the file and the key
// while the memory stays small.
TEST(BadInputTest, AMarkupTakingInItsOwnSectionFailsAsACycleNamingFileAndKey) {
  const char* five_devices = R"(
testbed: {name: lab}
devices:
  R1: {os: iosxe, platform: simrouter}
  R2: {os: iosxe, platform: simrouter}
  R3: {os: iosxe, platform: simrouter}
  R4: {os: iosxe, platform: simrouter}
  R5: {os: iosxe, platform: simrouter}
)";
  struct Case {
    const char* yaml;
    const char* key;
    const char* where;  // of the setting in the file
  } cases[] = {
      {"platforms: {simrouter: {note: \"f%{devices}\"}}\n", "devices.R1.note", "1:25"},
      {"platforms:\n  simrouter: f%{devices}\n", "devices.R1", "2:3"},  // as short as it gets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    testing::ScopedTempDir dir;
    std::string file = dir.write("clean.yaml", c.yaml);
    std::optional<std::string> outcome = load_outcome(five_devices, file);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, fmt::format("MarkupError\nMarkups at '{}' still unresolved after {} rounds "
                                    "(a reference cycle?): f%{{devices}}\nin {}:{} at {}",
                                    c.key, varnit::kMaxMarkupRounds, file, c.where, c.key));
  }
}

}  // namespace
}  // namespace wispen::loader
