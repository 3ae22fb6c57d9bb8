// Broken clean files: each gives one clear error that names the file and the place in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "varnit/process/fork.h"
#include "varnit/testing/process_test_util.h"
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

// Bytes of memory resident in process `pid` (0 once it is gone).
size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// What `body` returns, run in a forked child that is killed once it holds `cap` bytes more than
// this process: a load that takes all the memory fails the test instead of the machine. Nothing
// when the child was killed or failed.
std::optional<std::string> run_with_memory_cap(const std::function<std::string()>& body,
                                               size_t cap) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  size_t limit = resident_bytes(::getpid()) + cap;
  varnit::ChildProcess child = varnit::fork_child([&] {
    std::string result = body();
    return ::write(ends[1], result.data(), result.size()) == ssize_t(result.size()) ? 0 : 1;
  });
  ::close(ends[1]);
  // Only a guard against a hang: the load ends in well under a second.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!child.try_reap()) {
    if (resident_bytes(child.pid()) > limit || std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the child passed " << (cap >> 20) << " MiB or ran for minutes";
      child.reap_or_kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string result = varnit::testing::read_all(ends[0]);
  ::close(ends[0]);
  if (child.exit_code() != 0) return std::nullopt;
  return result;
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

// Platforms and groups copy their settings into each of their devices: a large setting and many
// devices would take all the memory. What they add is bounded as a whole, and the copy that would
// pass the bound fails, naming the platform or group and where it is defined.
TEST(BadInputTest, SettingsCopiedIntoDevicesPastTheBoundFailNamingThePlatformOrGroup) {
  std::string testbed = "testbed: {name: lab}\ndevices:\n";
  for (int i = 0; i < 80; ++i) {
    testbed += fmt::format("  d{:03}: {{os: iosxe, platform: {}}}\n", i,
                           i < 40 ? "simrouter" : "simswitch");
  }
  // Some 64 of these fit in the bound, and the 65th does not.
  const std::string pad((size_t{1} << 20) - 4096, 'p');
  auto names = [](const char* prefix, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += fmt::format("{}{}{:03}", i ? ", " : "", prefix, i);
    return list;
  };
  const std::string own_pads = [&] {
    std::string devices = "devices:\n";
    for (int i = 0; i < 80; ++i) devices += fmt::format("  d{:03}: {{pad: own}}\n", i);
    return devices;
  }();
  struct Case {
    const char* what;
    std::string yaml;
    const char* key;     // of the platform or group named
    const char* device;  // the device whose copy would pass the bound
    const char* where;   // of the platform or group in the file
  } cases[] = {
      {"two platforms",
       "platforms:\n  simrouter: {images: [a], pad: " + pad + "}\n  simswitch: {pad: " + pad +
           "}\n",
       "platforms.simswitch", "d064", "3:3"},
      {"a group", "groups:\n  big:\n    devices: [" + names("d", 80) + "]\n    pad: " + pad + "\n",
       "groups.big", "d064", "2:3"},
      {"a platform and a group",
       "platforms:\n  simrouter: {pad: " + pad + "}\ngroups:\n  big:\n    devices: [" +
           names("g", 40) + "]\n    pad: " + pad + "\n",
       "groups.big", "g024", "4:3"},
      // Only what a device lacks is copied into it.
      {"devices with their own",
       own_pads + "platforms:\n  simrouter: {pad: " + pad + "}\n  simswitch: {pad: " + pad + "}\n",
       nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedTempDir dir;
    std::string file = dir.write("clean.yaml", c.yaml);
    std::optional<std::string> outcome = load_outcome(testbed.c_str(), file);
    ASSERT_TRUE(outcome);
    if (!c.key) {
      EXPECT_EQ(*outcome, "loaded");
      continue;
    }
    EXPECT_EQ(*outcome,
              fmt::format("InvalidValueError\n{0}: copying its settings into device '{1}' "
                          "takes what platforms and groups add to the clean information "
                          "past 64 MiB (67108864 bytes)\n{0} is defined at {2}:{3}",
                          c.key, c.device, file, c.where));
  }
}

// Aliases stand for copies of what they name, which the merge makes: a few kilobytes of aliases to
// aliases would take gigabytes. What they add is bounded as what markups add is, for each file and
// for the files of one load together, and the error names the alias that passes the bound.
TEST(BadInputTest, AliasesPastTheBoundFailAtTheAliasNamingFileLineAndColumn) {
  // Ten aliases a level over 4096 characters: six levels, 4.3 KB, stand for 4 GB.
  std::string levels = wispen_test::alias_levels(6);
  // Forty aliases to a list of 1 MiB of text: 40 MiB, within the bound alone.
  std::string forty = "shared: &s [" + std::string(size_t{1} << 20, 'y') + "]\n" +
                      wispen_test::alias_list("forty", "s", 40);
  struct Case {
    std::vector<std::string> files;
    const char* message;  // "{file}" is the last file
  } cases[] = {
      {{levels},
       "{file}:6:10: document refused: its aliases expand it by more than 64 MiB (67108864 "
       "bytes)"},
      // the second file's 25th alias passes 64 MiB
      {{forty, forty},
       "{file}:2:105: document refused: aliases expand the clean files together by more than "
       "64 MiB (67108864 bytes)"},
  };
  for (const Case& c : cases) {
    testing::ScopedTempDir dir;
    std::vector<varnit::Value> files;
    for (const std::string& text : c.files) {
      files.push_back(dir.write(fmt::format("clean{}.yaml", files.size() + 1), text));
    }
    std::optional<std::string> outcome = run_with_memory_cap(
        [&]() -> std::string {
          try {
            WispenFileLoader({.testbed = make_testbed()}).load(files);
            return "loaded";
          } catch (const varnit::Error& e) {
            return std::string(e.kind()) + ": " + e.what();
          }
        },
        size_t{1} << 30);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "YamlError: " + with_file(c.message, files.back().as_text()));
  }
}

}  // namespace
}  // namespace wispen::loader
