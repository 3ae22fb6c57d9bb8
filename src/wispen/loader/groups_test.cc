// Group expansion and cleaner resolution (process_groups).
#include <gtest/gtest.h>

#include "wispen/loader/loadcore.h"
#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

using testing::LogCapture;
using testing::make_testbed;
using testing::register_test_classes;
using testing::test_class;
using varnit::Value;

// Loads `yaml` with the test bed (or without one).
Value load(const std::string& yaml, bool with_testbed = true) {
  // Cleaner entries are resolved to classes by module and name, so the test classes are registered
  // before anything is loaded.
  register_test_classes();
  WispenFileLoader loader({.testbed = with_testbed ? make_testbed() : nullptr});
  return loader.load({yaml});
}

// Runs process_groups alone on content written as YAML, once validated.
Value process(const std::string& yaml, bool with_testbed = true) {
  register_test_classes();
  WispenFileLoader loader({.testbed = with_testbed ? make_testbed() : nullptr});
  Value content = varnit::load_yaml_text(yaml);
  // A short YAML text may leave these sections out. An empty map is added for a missing one, and
  // one that is written stays as it is.
  content.as_map().setdefault("cleaners", Value::map());
  content.as_map().setdefault("devices", Value::map());
  return loader.process_groups(varnit::validate(support::production_clean_schema(), content));
}

// R1 is in the content and in by_platform, so the two are merged; R2, R3 and R4 are absent from
// devices and get their entries from the groups. The three groups cover the three ways of naming
// members: platforms, os and devices.
TEST(GroupsTest, MembersGetTheGroupsSettingsTheirOwnValuesWin) {
  Value info = load(R"(
devices:
  R1: {images: [own.bin], timeout: {boot: 5}}
groups:
  by_platform: {platforms: [cat9k], images: [group.bin], timeout: {boot: 9, load: 7}, extra: 1}
  by_os: {os: [nxos], images: [nx.bin]}
  by_name: {devices: [R4], images: [j.bin]}
cleaners:
  MyCleaner: {module: wispen_test.cleaners, groups: [by_platform, by_os, by_name]}
)");
  EXPECT_FALSE(info.contains("groups"));
  // The merge goes down into nested maps but takes a list whole: boot stays 5 from R1, load 7
  // comes from the group, and images is [own.bin] without group.bin added. The platforms key,
  // which picked the members, is not copied.
  EXPECT_EQ(info["devices"]["R1"],
            varnit::load_yaml_text("{images: [own.bin], timeout: {boot: 5, load: 7}, extra: 1}"));
  EXPECT_EQ(info["devices"]["R2"],
            varnit::load_yaml_text("{images: [group.bin], timeout: {boot: 9, load: 7}, extra: 1}"));
  EXPECT_EQ(info["devices"]["R3"], varnit::load_yaml_text("{images: [nx.bin]}"));
  EXPECT_EQ(info["devices"]["R4"], varnit::load_yaml_text("{images: [j.bin]}"));
  // Each new member has its own copy.
  info["devices"]["R2"]["timeout"].as_map().set("boot", 1);
  EXPECT_EQ(info["devices"]["R1"]["timeout"]["load"], Value(7));
  // The cleaner names no devices itself: R1 and R2 come by platform, R3 by os and R4 by name.
  EXPECT_EQ(info["cleaners"]["MyCleaner"]["devices"], Value::list({"R1", "R2", "R3", "R4"}));
}

TEST(GroupsTest, GroupsWithoutMembersRaiseNothing) {
  LogCapture log;
  // Kept in variables of their own so that the test can look at both groups after the expansion.
  Value group_by_platform = varnit::load_yaml_text("{platforms: [cat9k], images: [x]}");
  Value group_by_os = varnit::load_yaml_text("{os: [nxos]}");
  Value content = Value::map({{"groups", Value::map({{"settings_only", Value::map({{"images", 1}})},
                                                     {"p", group_by_platform},
                                                     {"o", group_by_os}})},
                              {"devices", Value::map()},
                              {"cleaners", Value::map()}});
  WispenFileLoader loader;  // no test bed: platforms and os find no members
  loader.process_groups(content);
  // The group is rewritten in place: platforms gives way to the devices it found, here an empty
  // list, and the other settings stay. The change shows through this variable because the content
  // shares its map.
  EXPECT_EQ(group_by_platform, varnit::load_yaml_text("{devices: [], images: [x]}"));
  EXPECT_EQ(group_by_os, varnit::load_yaml_text("{devices: []}"));
  EXPECT_EQ(content["devices"], Value::map());
  EXPECT_TRUE(log.at(varnit::kWarning).empty());
}

TEST(GroupsTest, OsWarningsLookAtTheMembersFoundSoFar) {
  testing::WithoutDefaultCleaner none;  // R4, in no group, is left without a cleaner
  LogCapture log;
  // ios is tried while G has no members, so it is reported; junos then finds some and is not.
  process("groups: {G: {os: [ios, junos]}}\n");
  EXPECT_EQ(log.at(varnit::kWarning),
            (std::vector<std::string>{
                "os ios specified in group G not found in any testbed device.  Ignoring...",
                "UserWarning: Device 'R4' is missing a cleaner definition"}));
  log.clear();
  // The same values the other way round: junos has already given G a member when ios is tried, so
  // the unmatched ios goes unreported. The order of the os list decides whether this warning
  // appears.
  process("groups: {G: {os: [junos, ios]}}\n");
  EXPECT_EQ(log.count(varnit::kWarning,
                      "os ios specified in group G not found in any testbed device.  Ignoring..."),
            0u);
}

TEST(GroupsTest, PlatformsMatchingNothingAreWarnedOnePerPlatform) {
  LogCapture log;
  Value info = process(R"(
groups: {G: {platforms: [asr1k, cat9k]}}
cleaners:
  MyCleaner: {module: wispen_test.cleaners, platforms: [n7k, n9k, x]}
)");
  EXPECT_EQ(log.count(varnit::kWarning,
                      "Platform asr1k specified in group G not found in any testbed device.  "
                      "Ignoring..."),
            1u);
  // x comes after n9k has matched R3 and is still reported: each platform is judged by its own
  // matches, where an os is judged by the members collected so far.
  for (const char* platform : {"n7k", "x"}) {
    EXPECT_EQ(log.count(varnit::kWarning,
                        fmt::format("Platform {} specified in cleaner MyCleaner not found in any "
                                    "testbed device.  Ignoring...",
                                    platform)),
              1u);
  }
  EXPECT_EQ(info["cleaners"]["MyCleaner"]["devices"], Value::list({"R3"}));
  EXPECT_FALSE(info["cleaners"]["MyCleaner"].contains("platforms"));
}

TEST(GroupsTest, CleanerDevicesKeepTheirOrderUnlessGroupsAreNamed) {
  // R2 is claimed by MyCleaner's platform and by OtherCleaner's group, which is no error, while
  // naming one device in the devices of two cleaners is one, as FailuresTable shows. R4 reaches
  // OtherCleaner twice, directly and through G.
  Value info = load(R"(
groups: {G: {devices: [R4, R2]}}
cleaners:
  MyCleaner: {module: wispen_test.cleaners, platforms: [n9k, cat9k]}
  OtherCleaner: {module: wispen_test.cleaners, devices: [R3x, R4], groups: [G]}
)");
  // Without groups the list follows the platforms as written: n9k brings R3 first, then cat9k
  // brings R1 and R2.
  EXPECT_EQ(info["cleaners"]["MyCleaner"]["devices"], Value::list({"R3", "R1", "R2"}));
  // R2 is MyCleaner's through its platform; the group brings the rest, sorted, once each.
  EXPECT_EQ(info["cleaners"]["OtherCleaner"]["devices"], Value::list({"R3x", "R4"}));
}

TEST(GroupsTest, DefaultCleanerCleansTheContentDevicesTheTestbedKnows) {
  LogCapture log;
  WispenFileLoader loader({.testbed = make_testbed(),
                           .default_cleaner_cls = test_class("wispen_test.cleaners.MyCleaner")});
  Value info = loader.load(
      {"devices: {R3: {images: [ftp://s/a]}, ghost: {images: [ftp://s/b]}, r1: {images: "
       "[ftp://s/c]}}\n"});
  // The entry is filed under the class name and already carries the class. Its devices keep the
  // content's order, R3 before R1, and r1 appears in its test bed spelling. R2 and R4, absent from
  // the content, are not added.
  EXPECT_EQ(
      info["cleaners"],
      Value::map({{"MyCleaner", Value::map({{"class", test_class("wispen_test.cleaners.MyCleaner")},
                                            {"devices", Value::list({"R3", "R1"})}})}}));
  EXPECT_EQ(
      log.at(varnit::kWarning),
      (std::vector<std::string>{"UserWarning: Device 'ghost' is missing a cleaner definition"}));
}

// A default cleaner takes devices the test bed knows. With no test bed there are none, so the
// default class goes unused and both devices are reported.
TEST(GroupsTest, WithoutATestbedNoDefaultCleanerIsMade) {
  LogCapture log;
  WispenFileLoader loader({.default_cleaner_cls = test_class("wispen_test.cleaners.MyCleaner")});
  // Remote images, so that no existence warning joins the ones looked for.
  Value info = loader.load({"devices: {R1: {images: [ftp://s/a]}, R2: {images: [ftp://s/b]}}\n"});
  EXPECT_EQ(info["cleaners"], Value::map());
  EXPECT_EQ(log.at(varnit::kWarning),
            (std::vector<std::string>{"UserWarning: Device 'R1' is missing a cleaner definition",
                                      "UserWarning: Device 'R2' is missing a cleaner definition"}));
}

TEST(GroupsTest, MembershipIsRecordedByTheFirstExpansionOnly) {
  register_test_classes();
  WispenFileLoader loader({.testbed = make_testbed()});
  EXPECT_TRUE(loader.device_name_to_group().is_none());
  loader.process_groups(
      varnit::load_yaml_text("{groups: {G: {devices: [r1]}}, devices: {}, cleaners: {}}"));
  Value recorded = loader.device_name_to_group();
  loader.process_groups(
      varnit::load_yaml_text("{groups: {H: {devices: [R2]}}, devices: {}, cleaners: {}}"));
  // Comparing the map pointers tells the same map from a new one with equal content.
  EXPECT_EQ(loader.device_name_to_group().map_ptr(), recorded.map_ptr());
  // r1 is recorded in the test bed's spelling. R2 is missing although the second call expanded its
  // group H.
  EXPECT_EQ(recorded, Value::map({{"R1", "G"}}));
}

// Duplicates conflict even within one group or cleaner: with [cat9k, cat9k] the second value finds
// R1 again, so the message names G twice. Device names are compared in their test bed spelling, so
// R1 and r1 clash.
TEST(GroupsTest, FailuresTable) {
  struct Case {
    const char* yaml;
    const char* kind;
    const char* message;
  } cases[] = {
      {"groups: {G: {devices: [R1], os: [nxos]}}\n", "InvalidValueError",
       "Group G specifies more than a single group type. This is not supported. Specify one of "
       "the following group types: os, platforms, devices."},
      {"groups: {G: {devices: [R1]}, H: {devices: [r1]}}\n", "InvalidValueError",
       "Each device may only belong to one group. Caught 'R1' belonging to both 'G' and 'H'."},
      {"groups: {G: {platforms: [cat9k, cat9k]}}\n", "InvalidValueError",
       "Each device may only belong to one group. Caught 'R1' belonging to both 'G' and 'G'."},
      {"cleaners: {MyCleaner: {devices: [R1]}}\n", "MissingKeyError", "'module'"},
      {"cleaners: {Nope: {module: wispen_test.cleaners, devices: [R1]}}\n", "ClassNotFoundError",
       "Clean class 'Nope' cannot be found in module 'wispen_test.cleaners'"},
      {"cleaners: {MyCleaner: {module: wispen_test.cleaners, devices: [R1], platforms: [n9k]}}\n",
       "InvalidValueError",
       "Both devices and platforms were specified for cleaner MyCleaner.  Only one or the other "
       "may be specified."},
      {"cleaners:\n  MyCleaner: {module: wispen_test.cleaners, devices: [R1]}\n"
       "  OtherCleaner: {module: wispen_test.cleaners, devices: [r1]}\n",
       "InvalidValueError",
       "Multiple cleaner definition found for for device 'R1': 'wispen_test.cleaners.MyCleaner' "
       "and 'wispen_test.cleaners.OtherCleaner'"},
      {"cleaners: {MyCleaner: {module: wispen_test.cleaners, platforms: [cat9k, cat9k]}}\n",
       "InvalidValueError",
       "Multiple cleaner definition found for for device 'R1': 'wispen_test.cleaners.MyCleaner' "
       "and 'wispen_test.cleaners.MyCleaner'"},
      {"cleaners: {MyCleaner: {module: wispen_test.cleaners, groups: [G]}}\n", "InvalidValueError",
       "Group 'G' is undefined"},
      {"groups: {G: {devices: [R1]}}\n"
       "cleaners:\n  MyCleaner: {module: wispen_test.cleaners, groups: [G]}\n"
       "  OtherCleaner: {module: wispen_test.cleaners, groups: [G]}\n",
       "InvalidValueError",
       "Multiple cleaner definition found for for group 'G': 'wispen_test.cleaners.MyCleaner' and "
       "'wispen_test.cleaners.OtherCleaner'"},
      {"groups: {G: {devices: [R1]}}\n"
       "cleaners: {MyCleaner: {module: wispen_test.cleaners, groups: [G, G]}}\n",
       "InvalidValueError",
       "Multiple cleaner definition found for for group 'G': 'wispen_test.cleaners.MyCleaner' and "
       "'wispen_test.cleaners.MyCleaner'"},
  };
  for (const Case& c : cases) {
    try {
      load(c.yaml);
      // Reached when load throws nothing; the failure is recorded and the remaining cases still
      // run.
      ADD_FAILURE() << "no failure: " << c.yaml;
    } catch (const varnit::Error& e) {
      // One handler serves the whole table: kind() tells the error classes apart, and the message
      // must match to the character.
      EXPECT_STREQ(e.kind(), c.kind) << c.yaml;
      EXPECT_STREQ(e.what(), c.message) << c.yaml;
    }
  }
}

}  // namespace
}  // namespace wispen::loader
