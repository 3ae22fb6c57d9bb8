// What aliases and platform and group copies add to a load, bounded by what the load read: attack
// shapes in every kind of file are refused at the alias or copy that passes the bound, with little
// memory, and large legitimate beds load.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "varnit/testing/memory_test_util.h"
#include "varnit/testing/yaml_test_support.h"
#include "varnit/yaml/testbed.h"
#include "varnit/yaml/yaml_loader.h"
#include "wispen/loader/loadcore.h"
#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

using ::testing::HasSubstr;
using testing::ScopedTempDir;
using ::testing::StartsWith;
using varnit::Value;
using wispen_test::alias_levels;
using wispen_test::alias_levels_of;
using wispen_test::alias_list;
using wispen_test::char_at;
using wispen_test::deep_mapping;
using wispen_test::filler_then_aliases;
using wispen_test::merging_mappings;

constexpr size_t kMiB = size_t{1} << 20;
// What an attack may take, at most: far less than what it stands for.
constexpr size_t kAttackPeakBytes = 300 * kMiB;

// A test bed of `devices` devices d00000, d00001, ... of platform `sim`, each with the YAML value
// `notes` of its own (none when empty).
std::string testbed_text(int devices, const std::string& notes = "") {
  std::string text = "testbed: {name: lab}\ndevices:\n";
  const std::string custom = notes.empty() ? "" : fmt::format(", custom: {{notes: {}}}", notes);
  for (int i = 0; i < devices; ++i) {
    text += fmt::format("  d{:05}: {{os: iosxe, platform: sim{}}}\n", i, custom);
  }
  return text;
}

// "[{}, {}, ...]" with `count` empty mappings: much memory from little text.
std::string empty_mappings(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += i ? ", {}" : "{}";
  return text + "]";
}

// "<key>:\n" and `count` settings "s<k>: <text of `bytes`>", indented by `indent`.
std::string settings_text(std::string_view key, int count, size_t bytes, int indent) {
  std::string text = fmt::format("{:{}}{}:\n", "", indent, key);
  for (int i = 0; i < count; ++i) {
    text += fmt::format("{:{}}  s{:02}: {}\n", "", indent, i, std::string(bytes, 'v'));
  }
  return text;
}

// The shapes of aliases that stood for gigabytes in a few kilobytes.
struct AttackShape {
  const char* what;
  std::string text;
  int refused_line;  // the line of the alias that passes the bound
};

std::vector<AttackShape> attack_shapes() {
  return {
      // 781 bytes: five levels of ten aliases to a list of ten {}, then three
      {"levels of ten over a list of {}",
       alias_levels_of("[{}, {}, {}, {}, {}, {}, {}, {}, {}, {}]", 5, 10) + "x6: [*a5, *a5, *a5]\n",
       5},
      // 2,206 bytes: three levels of a hundred aliases to {}, then ninety
      {"levels of a hundred over {}", alias_levels_of("{}", 3, 100) + alias_list("x4", "a3", 90),
       4},
      // one deep mapping, thousands of aliases to it
      {"a deep mapping", deep_mapping("d", "d", 50) + alias_list("l", "d", 4900), 2},
      {"merge keys", merging_mappings(1000, "<<: *b, own: 1"), 2},
      // six levels of ten over 4 KB of text
      {"levels of ten over a text", alias_levels(6), 5},
      // 300 KB of {} (9 MB in memory, credited no more than 2.4 MB as read), then 480 MB of aliases
      {"filler of {} then aliases", filler_then_aliases("{}", 75'000, 100'000, 4800), 3},
  };
}

// How one kind of file is loaded: its text written as `file` in `dir`, the outcome of the load.
struct FileKind {
  const char* name;
  std::function<std::string(const ScopedTempDir& dir, const std::string& file)> load;
};

std::string outcome_of(const std::function<void()>& load) {
  try {
    load();
    return "loaded";
  } catch (const varnit::Error& e) {
    return e.what();
  }
}

std::vector<FileKind> file_kinds() {
  return {
      {"CleanFile",
       [](const ScopedTempDir&, const std::string& file) {
         return outcome_of([&] {
           WispenFileLoader({.testbed = testing::make_testbed(), .invoke_clean = false})
               .load({file});
         });
       }},
      {"SecondCleanFile",
       [](const ScopedTempDir& dir, const std::string& file) {
         std::string first = dir.write("first.yaml", "devices: {R1: {images: [a.bin]}}\n");
         return outcome_of([&] {
           WispenFileLoader({.testbed = testing::make_testbed(), .invoke_clean = false})
               .load({first, file});
         });
       }},
      {"TestbedFile",
       [](const ScopedTempDir&, const std::string& file) {
         return outcome_of([&] { varnit::testbed_loader(file); });
       }},
      {"LogicalTestbedFile",
       [](const ScopedTempDir&, const std::string& file) {
         return outcome_of([&] { varnit::YamlLoader().load({file}); });
       }},
  };
}

// Every attack shape in each kind of file: refused at an alias on the line expected, with little
// memory taken.
class AttackShapesIn : public ::testing::TestWithParam<FileKind> {};

TEST_P(AttackShapesIn, AreRefusedAtTheAliasWithLittleMemory) {
  const FileKind& kind = GetParam();
  testing::register_test_classes();
  for (const AttackShape& shape : attack_shapes()) {
    SCOPED_TRACE(shape.what);
    ScopedTempDir dir;
    const std::string file = dir.write("bomb.yaml", shape.text);
    varnit::testing::ChildRun run = varnit::testing::run_in_child_measuring_memory(
        [&] { return kind.load(dir, file); }, size_t{1} << 30);
    ASSERT_TRUE(run.result);
    int line = 0, column = 0;
    ASSERT_EQ(std::sscanf(run.result->c_str(), (file + ":%d:%d:").c_str(), &line, &column), 2)
        << *run.result;
    EXPECT_EQ(line, shape.refused_line) << *run.result;
    EXPECT_EQ(char_at(shape.text, line, column), '*') << *run.result;
    EXPECT_THAT(*run.result, HasSubstr(": document refused: its aliases expand "));
    EXPECT_THAT(*run.result, HasSubstr(" past both 8 MiB (8388608 bytes) and 100 times the "));
    EXPECT_LT(run.peak_growth_bytes, kAttackPeakBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, AttackShapesIn, ::testing::ValuesIn(file_kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// A bed: a test bed of `devices` devices of platform `sim` (each with `testbed_notes`) and a clean
// file; it loads, or its copies pass the bound at the definition `refused`.
struct Bed {
  const char* name;
  int devices;
  std::string testbed_notes;
  std::string clean;
  const char* refused;  // "<key> <line:column of the definition>", or null: the bed loads
};

// "groups:\n  big:" with the devices d00000 ... of `members`, for the cleaner to name.
std::string group_of(int members) {
  std::string names;
  for (int i = 0; i < members; ++i) names += fmt::format("{}d{:05}", i ? ", " : "", i);
  return "groups:\n  big:\n    devices: [" + names + "]\n";
}

constexpr const char* kPlatformCleaner =
    "cleaners: {MyCleaner: {module: wispen_test.cleaners, platforms: [sim]}}\n";
constexpr const char* kGroupCleaner =
    "cleaners: {MyCleaner: {module: wispen_test.cleaners, groups: [big]}}\n";

class Beds : public ::testing::TestWithParam<Bed> {};

// Platform and group copies, charged with the aliases: large beds load, a copy that passes the
// bound is refused naming the platform or group, the device and where it is defined.
TEST_P(Beds, LoadOrAreRefusedAtTheCopyNamingTheDefinition) {
  const Bed& bed = GetParam();
  testing::register_test_classes();
  ScopedTempDir dir;
  const std::string testbed =
      dir.write("testbed.yaml", testbed_text(bed.devices, bed.testbed_notes));
  const std::string clean = dir.write("clean.yaml", bed.clean);
  varnit::testing::ChildRun run = varnit::testing::run_in_child_measuring_memory(
      [&]() -> std::string {
        try {
          Value loaded =
              WispenFileLoader({.testbed = varnit::testbed_loader(testbed), .invoke_clean = false})
                  .load({clean});
          return fmt::format("loaded {} devices", loaded["devices"].size());
        } catch (const varnit::Error& e) {
          return std::string(e.what()) + "\n" + (e.notes().empty() ? "" : e.notes()[0]);
        }
      },
      size_t{2} << 30);
  ASSERT_TRUE(run.result);
  if (!bed.refused) {
    EXPECT_EQ(*run.result, fmt::format("loaded {} devices", bed.devices));
    return;
  }
  char key[32], where[16];
  ASSERT_EQ(std::sscanf(bed.refused, "%31s %15s", key, where), 2);
  EXPECT_THAT(*run.result, StartsWith(std::string(key) + ": copying its settings into device 'd"));
  EXPECT_THAT(*run.result, HasSubstr("' expands the clean information past both 8 MiB (8388608 "
                                     "bytes) and 100 times the "));
  EXPECT_THAT(*run.result, HasSubstr(fmt::format("\n{} is defined at {}:{}", key, clean, where)));
  EXPECT_LT(run.peak_growth_bytes, kAttackPeakBytes);
}

// The legitimate beds add past 8 MiB, and far less than a hundred times what they read: the
// shapes of 20,000 devices with 30 settings and 10,000 with 100, on fewer devices.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Beds,
    ::testing::Values(
        Bed{"PlatformOf30Settings", 2000, "",
            kPlatformCleaner + ("platforms:\n" + settings_text("sim", 30, 40, 2)), nullptr},
        Bed{"PlatformOf100Settings", 600, "",
            kPlatformCleaner + ("platforms:\n" + settings_text("sim", 100, 40, 2)), nullptr},
        Bed{"GroupOf100Settings", 600, "",
            kGroupCleaner + group_of(600) + settings_text("settings", 100, 40, 4), nullptr},
        // 70 MB of copies (past 64 MiB), within a hundred times a test bed of 1.7 MB
        Bed{"LargeValueOverALargeTestbed", 1000, std::string(1000, 'n'),
            kPlatformCleaner + ("platforms:\n  sim: {notes: " + std::string(70'000, 'v') + "}\n"),
            nullptr},
        // about a thousand times what was read
        Bed{"PlatformValueOf1MiBFor1000Devices", 1000, "",
            "platforms:\n  sim: {notes: " + std::string(kMiB, 'm') + "}\n", "platforms.sim 2:3"},
        Bed{"GroupValueOf100KBFor1000Devices", 1000, "",
            group_of(1000) + "    notes: " + std::string(100'000, 'g') + "\n", "groups.big 2:3"},
        // 66 MB of copies: past a hundred times the 28 KB test bed (credited no more than 8 times
        // it) and the clean file, within a hundred times the 4,000 {} of the test bed in memory
        Bed{"PlatformValueOverATestbedOfFiller", 200, empty_mappings(20),
            "platforms:\n  sim: {notes: " + std::string(330'000, 'm') + "}\n",
            "platforms.sim 2:3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wispen::loader
