// Platform expansion (pre_process_content).
#include <gtest/gtest.h>

#include "varnit/core/dicts.h"
#include "wispen/loader/loadcore.h"
#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

using testing::LogCapture;
using testing::make_testbed;
using varnit::Map;
using varnit::Value;

// Parses without a file name; the tests that check places call load_yaml_text themselves and pass
// "clean.yaml".
Value yaml(const char* text) { return varnit::load_yaml_text(text); }

// Covers the main merge with one listed device of the platform (R1), one listed device no platform
// matches (X), and two devices only the test bed knows (R2 and R3).
TEST(PlatformsTest, DevicesOfAPlatformGetItsSettingsTheirOwnValuesWin) {
  LogCapture log;
  BaseWispenFileLoader loader({.testbed = make_testbed()});
  Value content = yaml(R"(
devices:
  R1: {images: [own.bin], boot: {timeout: 5}}
  X: null
platforms:
  cat9k: {images: [p.bin], boot: {timeout: 9, retries: 2}}
  n9k: {}
  asr1k: {images: [a.bin]}
  n7k: {images: [b.bin]}
)");
  Value result = loader.pre_process_content(content);
  // The expansion edits the given mapping in place and hands the same one back, so a caller's
  // `content` changes too.
  EXPECT_EQ(result.map_ptr(), content.map_ptr());
  EXPECT_FALSE(content.contains("platforms"));
  // Mappings merge key by key while lists are replaced whole: R1 keeps timeout 5 over 9 and gains
  // retries 2, but its images stay [own.bin] without p.bin. R3 gets an entry although its
  // platform's settings are empty.
  EXPECT_EQ(content["devices"], yaml(R"(
R1: {images: [own.bin], boot: {timeout: 5, retries: 2}}
X: {}
R2: {images: [p.bin], boot: {timeout: 9, retries: 2}}
R3: {}
)"));
  // Each new device has its own copy.
  content["devices"]["R2"]["boot"].as_map().set("timeout", 1);
  EXPECT_EQ(content["devices"]["R1"]["boot"]["timeout"], Value(5));
  // Warnings follow the order of the platforms section. n9k is absent from them because it matches
  // a device, even though it has no settings to give.
  EXPECT_EQ(
      log.at(varnit::kWarning),
      (std::vector<std::string>{"Platform asr1k not found in any testbed device.  Ignoring...",
                                "Platform n7k not found in any testbed device.  Ignoring..."}));
}

TEST(PlatformsTest, WithoutATestbedOrPlatformsNothingIsExpandedButNothingEntriesBecomeMappings) {
  LogCapture log;
  // In the first text the cat9k settings are dropped with the section, since without a test bed no
  // device can be matched to them.
  for (const char* text : {"{devices: {A: null}, platforms: {cat9k: {images: [p]}}}",
                           "{devices: {A: null}, platforms: {}}", "{devices: {A: null}}"}) {
    BaseWispenFileLoader loader;
    Value content = loader.pre_process_content(yaml(text));
    EXPECT_EQ(content, yaml("{devices: {A: {}}}")) << text;
  }
  EXPECT_TRUE(log.at(varnit::kWarning).empty());
}

// The devices section is looked up only once a platform has matched: asr1k matches nothing, so its
// section just disappears, while cat9k matches and then fails on the missing key.
TEST(PlatformsTest, DevicesAreNeededOnlyWhenAPlatformMatches) {
  LogCapture log;
  BaseWispenFileLoader loader({.testbed = make_testbed()});
  EXPECT_EQ(loader.pre_process_content(yaml("{platforms: {asr1k: {images: [a]}}}")), Value::map());
  EXPECT_EQ(
      log.at(varnit::kWarning),
      std::vector<std::string>{"Platform asr1k not found in any testbed device.  Ignoring..."});
  EXPECT_THROW(loader.pre_process_content(yaml("{platforms: {cat9k: {images: [a]}}}")),
               varnit::MissingKeyError);
}

TEST(PlatformsTest, NothingSettingsAndNothingEntries) {
  BaseWispenFileLoader loader({.testbed = make_testbed()});
  // A device listed with nothing takes the platform's settings; one matched by no platform, and a
  // platform with nothing as settings, end with empty mappings.
  Value content = loader.pre_process_content(
      yaml("{devices: {R1: null, R4: null}, platforms: {cat9k: {images: [p]}, n9k: null}}"));
  // R1 and R2 take cat9k's images, R3 is added by n9k with nothing to copy, and R4 is on neither
  // platform, so its null only turns into an empty mapping.
  EXPECT_EQ(content["devices"], yaml("{R1: {images: [p]}, R4: {}, R2: {images: [p]}, R3: {}}"));
}

TEST(PlatformsTest, LocationsOfAPlatformFollowItsSettings) {
  BaseWispenFileLoader loader({.testbed = make_testbed()});
  Value content = varnit::load_yaml_text(R"(devices:
  R1:
    images: [own.bin]
platforms:
  cat9k:
    images: [p.bin]
    boot: 3
  n9k:
    boot: 4
)",
                                         "clean.yaml");
  // Must be built before the expansion, which removes the platforms section from the content and
  // with it the settings whose places are wanted.
  Map locations = varnit::build_location_map(content.as_map());
  loader.pre_process_content(content, &locations);
  EXPECT_FALSE(locations.contains("platforms"));
  const Map& devices = locations.at("devices").as_map();
  // R1 keeps its own images' place and gains the place of the platform's boot.
  EXPECT_EQ(devices.at("R1"),
            Value::map({{"images", "clean.yaml:3:5"}, {"boot", "clean.yaml:7:5"}}));
  EXPECT_EQ(devices.at("R2"),
            Value::map({{"images", "clean.yaml:6:5"}, {"boot", "clean.yaml:7:5"}}));
  // R3 was not in the text, so its boot points to the n9k line it was copied from.
  EXPECT_EQ(devices.at("R3"), Value::map({{"boot", "clean.yaml:9:5"}}));
}

// Content and locations may disagree about which devices exist. The settings must still merge, and
// a listed device that has no locations must not be given partial ones.
TEST(PlatformsTest, ADeviceWithoutLocationsIsMergedWithLocationsKeptApart) {
  BaseWispenFileLoader loader({.testbed = make_testbed()});
  Value content = yaml("{devices: {R1: {images: [own]}}, platforms: {cat9k: {boot: 3}}}");
  Map locations{{"devices", Value::map()},
                {"platforms", Value::map({{"cat9k", Value::map({{"boot", "f:1:1"}})}})}};
  loader.pre_process_content(content, &locations);
  EXPECT_EQ(content["devices"]["R1"], yaml("{images: [own], boot: 3}"));
  // R1 gained boot in the content, yet no entry is made for it here; R2, which is new in both,
  // receives the platform's places.
  EXPECT_FALSE(locations.at("devices").contains("R1"));
  EXPECT_EQ(locations.at("devices")["R2"], Value::map({{"boot", "f:1:1"}}));
}

TEST(PlatformsTest, SectionsThatAreNoMappingsAreRefusedByName) {
  BaseWispenFileLoader loader({.testbed = make_testbed()});
  const std::pair<const char*, const char*> cases[] = {
      {"devices: [R1]\n", "devices must be a mapping of device names to clean settings, got list"},
      {"platforms: cat9k\n",
       "platforms must be a mapping of platform names to clean settings, got str"},
  };
  for (const auto& [text, message] : cases) {
    Value content = varnit::load_yaml_text(text, "clean.yaml");
    // Caught by hand because both the message and the notes are checked. ADD_FAILURE does not
    // leave the loop, so the second case runs even if the first does not throw.
    try {
      loader.pre_process_content(content);
      ADD_FAILURE() << "no failure for " << text;
    } catch (const varnit::WrongTypeError& e) {
      EXPECT_STREQ(e.what(), message);
      // Takes the section name in front of the colon, "devices" or "platforms"; it opens the text,
      // hence the place 1:1 in the note.
      std::string key = std::string(text).substr(0, std::string(text).find(':'));
      EXPECT_EQ(e.notes(), std::vector<std::string>{key + " is defined at clean.yaml:1:1"});
    }
  }
}

// Both spellings of null, an empty value and `~`, must pass the mapping check that refuses a text
// such as cat9k. The devices of the two texts are still combined.
TEST(PlatformsTest, APlatformsSectionWithoutValueIsAnEmptyOneAndRemoved) {
  WispenFileLoader loader({.testbed = make_testbed()});
  Value info = loader.load({"devices:\n  R1: {images: [a.bin]}\nplatforms:\n",
                            "platforms: ~\ndevices:\n  R2: {images: [b.bin]}\n"});
  EXPECT_FALSE(info.contains("platforms"));
  EXPECT_EQ(info["devices"].as_map().keys(), (std::vector<std::string>{"R1", "R2"}));
}

// Goes through load() because references are resolved there, after the expansion. One platform
// setting therefore yields 300 for R1 and 600 for R2; resolving it before the copy could give only
// one value for both.
TEST(PlatformsTest, ReferencesInPlatformSettingsResolveForEachDevice) {
  WispenFileLoader loader({.testbed = make_testbed()});
  Value info =
      loader.load({"platforms: {cat9k: {images: ['%{testbed.self.custom.timeout}.bin']}}\n"});
  EXPECT_EQ(info["devices"]["R1"]["images"], Value::list({"300.bin"}));
  EXPECT_EQ(info["devices"]["R2"]["images"], Value::list({"600.bin"}));
}

}  // namespace
}  // namespace wispen::loader
