/*
 * Pins down how testbed_loader turns a mapping, a YAML file or nothing into a Testbed, and how
 * single devices are built and looked up. The mapping tests build their input with the small
 * helpers below, load it, then check names, aliases, attributes and which data is shared with the
 * caller. The file tests write YAML into a temporary directory first, because the source path
 * becomes part of names, locations and messages. Failure cases compare the wording of the message
 * as well as the error type, so rewording a message in the loader means changing the expected
 * texts here too.
 */
#include "varnit/yaml/testbed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnit/core/dicts.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/testing/yaml_test_support.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

using Names = std::vector<std::string>;
using wispen_test::failure_message;
using wispen_test::TempDir;

Value M(std::initializer_list<std::pair<std::string, Value>> items) { return Value::map(items); }
Value L(std::initializer_list<Value> items) { return Value::list(items); }

// Lists the devices as zeta, alpha, mid, out of name order, so that a test can tell sorting from
// keeping the order given. Each call builds a new value, which lets a test change its copy freely.
Value sample_config() {
  return M(
      {{"testbed", M({{"name", "lab"}, {"servers", M({{"tftp", M({{"address", "1.2.3.4"}})}})}})},
       {"devices", M({{"zeta", M({{"os", "iosxe"}, {"type", "router"}, {"platform", "cat9k"}})},
                      {"alpha", M({{"alias", "uut"},
                                   {"os", "nxos"},
                                   {"clean", M({{"images", L({"a.bin"})}})},
                                   {"custom", M({{"role", "spine"}})}})},
                      {"mid", M({})}})}});
}

// Follows the iteration order of the devices, so comparing the result checks the order as well as
// the names.
Names names_of(const Testbed& testbed) {
  Names names;
  for (const DeviceRef& device : testbed.devices()) names.push_back(device->name());
  return names;
}

TEST(TestbedTest, LoadsAMappingWithDevicesOrderedByName) {
  Value config = sample_config();
  TestbedRef testbed = testbed_loader(config);
  EXPECT_EQ(testbed->name(), "lab");
  // The sample gives the test bed no alias, so the alias falls back to the name.
  EXPECT_EQ(testbed->alias(), "lab");
  EXPECT_EQ(names_of(*testbed), (Names{"alpha", "mid", "zeta"}));
  EXPECT_EQ(testbed->raw_config(), config);
  // An assertion that ends the test, since servers() below throws when the section is absent.
  ASSERT_TRUE(testbed->has_servers());
  EXPECT_EQ(testbed->servers()["tftp"]["address"].as_text(), "1.2.3.4");

  // The pointer returned by at() is a temporary; the reference stays good because the test bed
  // holds the device as well.
  const Device& alpha = *testbed->devices().at("alpha");
  EXPECT_EQ(alpha.alias(), "uut");
  EXPECT_EQ(alpha.os(), "nxos");
  EXPECT_EQ(alpha.platform(), std::nullopt);
  EXPECT_EQ(alpha.attr("custom")["role"].as_text(), "spine");
  // The entry of alpha has no `name` key: the attribute comes from the key of the device in
  // `devices`.
  EXPECT_EQ(alpha.attr("name").as_text(), "alpha");
  EXPECT_EQ(alpha.str(), "alpha");
  EXPECT_EQ(alpha.type_name(), "Device");
  EXPECT_THROW(alpha.attr("series"), MissingAttributeError);

  const Device& zeta = *testbed->devices().at("zeta");
  EXPECT_EQ(zeta.alias(), "zeta");
  EXPECT_EQ(zeta.platform(), "cat9k");
  EXPECT_EQ(zeta.type(), "router");
  // clean() gives nothing for a missing key instead of throwing as attr() does, so has_attr() is
  // what tells a missing `clean` from a null one.
  EXPECT_TRUE(zeta.clean().is_none());
  EXPECT_FALSE(zeta.has_attr("clean"));
}

TEST(TestbedTest, FindsDevicesByNameOrAliasNameFirst) {
  // a's alias is b's name and b's alias is a's name: each name still means its own device.
  TestbedRef testbed = testbed_loader(M({{"devices", M({{"a", M({{"alias", "b"}})},
                                                        {"b", M({{"alias", "a"}})},
                                                        {"c", M({{"alias", "logical"}})}})}}));
  const TestbedDevices& devices = testbed->devices();
  // A lookup that tried aliases first would return device b here, whose alias is "a".
  EXPECT_EQ(devices.at("a")->name(), "a");
  EXPECT_EQ(devices.at("b")->name(), "b");
  EXPECT_EQ(devices.at("logical")->name(), "c");
  EXPECT_TRUE(devices.contains("logical"));
  EXPECT_FALSE(devices.contains("nothing"));
  EXPECT_EQ(devices.find("nothing"), nullptr);
  EXPECT_THROW(devices.at("nothing"), MissingKeyError);
  // The result runs from alias to name: device a with alias b gives the entry "b" -> "a".
  EXPECT_EQ(get_testbed_device_alias_to_name(testbed),
            (Map{{"b", "a"}, {"a", "b"}, {"logical", "c"}}));
}

TEST(TestbedTest, DevicesAndRawConfigDoNotShareTheGivenMapping) {
  Value config = sample_config();
  TestbedRef testbed = testbed_loader(config);
  DeviceRef alpha = testbed->devices().at("uut");
  // clean() returns a Value by value, but the list inside is shared with the device, so the push
  // reaches it: the device then has 2 images while the given mapping and the raw configuration
  // keep 1.
  alpha->clean()["images"].as_list().push_back("b.bin");  // the clean data changes in place
  EXPECT_EQ(alpha->clean()["images"].size(), 2u);
  EXPECT_EQ(config["devices"]["alpha"]["clean"]["images"].size(), 1u);
  EXPECT_EQ(testbed->raw_config()["devices"]["alpha"]["clean"]["images"].size(), 1u);
  // The other direction: `config` is still held here, so the test bed had to copy it, and a later
  // change must not show in the raw configuration.
  config["testbed"].as_map().set("name", "changed");
  EXPECT_EQ(testbed->raw_config()["testbed"]["name"].as_text(), "lab");

  DeviceRef zeta = testbed->devices().at("zeta");
  // zeta had no `clean` at all; setting it adds the attribute, which attr() then finds like one
  // from the entry.
  zeta->set_clean(M({{"images", L({"z.bin"})}}));
  EXPECT_EQ(zeta->attr("clean")["images"][0].as_text(), "z.bin");
}

TEST(TestbedTest, OptionalPartsAndNothing) {
  // A null `os` counts as not given, whereas a value such as 7 is refused as not being text.
  TestbedRef bare = testbed_loader(M({{"devices", M({{"r", M({{"os", Value()}})}})}}));
  EXPECT_EQ(bare->name(), "");
  EXPECT_FALSE(bare->has_servers());
  EXPECT_THROW(bare->servers(), MissingAttributeError);
  EXPECT_EQ(bare->devices().at("r")->os(), std::nullopt);

  // An empty `servers` mapping still counts as present, and leaving out `devices` altogether gives
  // a test bed without devices.
  TestbedRef empty_servers =
      testbed_loader(M({{"testbed", M({{"servers", M({})}, {"alias", "tb"}})}}));
  EXPECT_TRUE(empty_servers->has_servers());
  EXPECT_EQ(empty_servers->alias(), "tb");
  EXPECT_TRUE(empty_servers->devices().empty());

  TestbedRef none = testbed_loader();
  EXPECT_TRUE(none->devices().empty());
  EXPECT_FALSE(truthy(none->raw_config()));
  // A bare nullptr selects the raw pointer overload, as that conversion ranks above building a
  // shared pointer.
  EXPECT_TRUE(get_testbed_device_alias_to_name(nullptr).empty());
  EXPECT_THROW(testbed_loader(Value(5)), InvalidValueError);
}

TEST(TestbedTest, MalformedConfigurationsNameTheKey) {
  // The last two cases show both ways for aliases to collide: given twice, or given to r1 while r2
  // has it by default as its name. Two devices that swap names as aliases, as in the lookup test
  // above, do not collide, because the aliases still differ.
  struct Case {
    Value config;
    const char* message;
  } cases[] = {
      {L({1}), "test-bed configuration: the content must be a mapping, not list"},
      {M({{"devices", L({"r1"})}}),
       "test-bed configuration: 'devices' must be a mapping, not list"},
      {M({{"devices", M({{"r1", "router"}})}}),
       "test-bed configuration: 'devices.r1' must be a mapping, not str"},
      {M({{"devices", M({{"r1", Value()}})}}),
       "test-bed configuration: 'devices.r1' must be a mapping, not NoneType"},
      {M({{"devices", M({{"r1", M({{"os", 7}})}})}}),
       "test-bed configuration: 'devices.r1.os' must be text, not int"},
      {M({{"devices", M({{"r1", M({{"platform", L({})}})}})}}),
       "test-bed configuration: 'devices.r1.platform' must be text, not list"},
      {M({{"devices", M({{"r1", M({{"alias", true}})}})}}),
       "test-bed configuration: 'devices.r1.alias' must be text, not bool"},
      {M({{"testbed", "lab"}}), "test-bed configuration: 'testbed' must be a mapping, not str"},
      {M({{"testbed", M({{"name", 3}})}}),
       "test-bed configuration: 'testbed.name' must be text, not int"},
      {M({{"devices", M({{"r1", M({{"alias", "x"}})}, {"r2", M({{"alias", "x"}})}})}}),
       "test-bed configuration: devices 'r1' and 'r2' have the same alias 'x' (a device without "
       "an alias has its name as alias)"},
      {M({{"devices", M({{"r1", M({{"alias", "r2"}})}, {"r2", M({})}})}}),
       "test-bed configuration: devices 'r1' and 'r2' have the same alias 'r2' (a device without "
       "an alias has its name as alias)"},
  };
  for (const auto& c : cases) {
    try {
      testbed_loader(c.config);
      // Reached only when the load did not throw. The failure is recorded without ending the test,
      // so the remaining cases still run.
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DeviceTest, CreatedFromNamedArguments) {
  Value clean = M({{"images", L({"a"})}});
  DeviceRef device = Device::create("R1", clean, Map{{"os", "iosxe"}, {"class", "x.Device"}});
  EXPECT_EQ(device->name(), "R1");
  EXPECT_EQ(device->alias(), "R1");
  EXPECT_EQ(device->os(), "iosxe");
  // Compares the pointers, since a deep copy would have equal content and pass a comparison by
  // value.
  EXPECT_EQ(device->clean().map_ptr(), clean.map_ptr());  // the given mapping itself
  // `alias` is there although no keyword gave it, and the keywords follow `clean` in the order
  // given.
  EXPECT_EQ(device->attributes().keys(), (Names{"name", "alias", "clean", "os", "class"}));

  EXPECT_THROW(Device::create("R1", Value(), Map{{"name", "R1"}}), WrongTypeError);
  // The keyword clashes even though the `clean` argument is nothing: giving the key is what
  // counts.
  EXPECT_THROW(Device::create("R1", Value(), Map{{"clean", 1}}), WrongTypeError);
  try {
    Device::create("R1", Value(), Map{{"type", 4}});
    ADD_FAILURE() << "no failure";
  } catch (const InvalidValueError& e) {
    // A device built from arguments has no place in a file, so the message names the device and
    // the bare key, not a path like 'devices.R1.type'.
    EXPECT_EQ(std::string(e.what()), "device 'R1': 'type' must be text, not int");
  }
}

TEST(TestbedFileTest, LoadsAFileKeepingWhereEachEntryWasRead) {
  TempDir dir;
  dir.write("lab.yaml",
            "testbed:\n"
            "  servers:\n"
            "devices:\n"
            "  R1:\n"
            "    alias: uut\n"
            "    os: iosxe\n");
  std::string path = (dir.path / "lab.yaml").string();
  TestbedRef testbed = testbed_loader(path);
  EXPECT_EQ(testbed->name(), "lab");  // no testbed.name: the file's name
  EXPECT_EQ(testbed->source(), path);
  // `servers:` without a value is a null in YAML; the key exists, so the section counts as
  // present.
  EXPECT_TRUE(testbed->has_servers());
  EXPECT_TRUE(testbed->servers().is_none());
  EXPECT_EQ(testbed->devices().at("uut")->os(), "iosxe");
  Map locations = build_location_map(testbed->raw_config().as_map());
  EXPECT_EQ(locations.at("devices")["R1"]["os"].as_text(), path + ":6:5");
  // The device's own copy of the entry must keep the mark of where the key was read.
  EXPECT_EQ(testbed->devices().at("R1")->attributes().find_entry("os")->mark.line, 6);
}

// A file's own document becomes the raw configuration; what an alias shares in it is still copied,
// and the devices keep copies of their own, led by name and alias.
TEST(TestbedFileTest, KeepsNoSharingFromAliasesAndDevicesCopyTheirEntries) {
  TempDir dir;
  dir.write("lab.yaml",
            "devices:\n"
            "  R1:\n"
            "    os: iosxe\n"
            "    custom: &shared {role: spine}\n"
            "    alias: uut\n"
            "    name: ignored\n"
            "  R2:\n"
            "    custom: *shared\n");
  TestbedRef testbed = testbed_loader((dir.path / "lab.yaml").string());
  Value devices = testbed->raw_config()["devices"];
  // Were the list of R1 and R2 still one shared mapping, this change would show under R2 as well.
  devices["R1"]["custom"].as_map().set("role", "leaf");
  EXPECT_EQ(devices["R2"]["custom"]["role"].as_text(), "spine");

  const Device& r1 = *testbed->devices().at("uut");
  // `alias` moves ahead of `os` although the file gives it later, and the file's own `name:
  // ignored` gives way to the key R1.
  EXPECT_EQ(r1.attributes().keys(), (Names{"name", "alias", "os", "custom"}));
  EXPECT_EQ(r1.attr("name").as_text(), "R1");
  EXPECT_EQ(r1.attr("custom")["role"].as_text(), "spine");  // copied before the change above
}

TEST(TestbedFileTest, ABadFileFailsNamingIt) {
  TempDir dir;
  // Only the end of each message is listed, as the path in front of it depends on the temporary
  // directory. An empty file is refused here, unlike loading nothing, which gives an empty test
  // bed.
  struct Case {
    const char* file;
    const char* content;
    const char* message;  // after "test-bed file '<path>': "
  } cases[] = {
      {"list.yaml", "- R1\n", "the content must be a mapping, not list"},
      {"empty.yaml", "", "the content must be a mapping, not NoneType"},
      {"devices.yaml", "devices: [R1]\n", "'devices' must be a mapping, not list"},
      {"entry.yaml", "devices:\n  R1: router\n", "'devices.R1' must be a mapping, not str"},
      {"os.yaml", "devices:\n  R1:\n    os: 9\n", "'devices.R1.os' must be text, not int"},
  };
  for (const auto& c : cases) {
    dir.write(c.file, c.content);
    std::string path = (dir.path / c.file).string();
    EXPECT_EQ(failure_message<InvalidValueError>([&] { testbed_loader(path); }),
              "test-bed file '" + path + "': " + c.message);
  }
  // Text is taken as a path, so a missing file is a read error and not a malformed configuration.
  EXPECT_THROW(testbed_loader((dir.path / "missing.yaml").string()), OsError);
  dir.write("broken.yaml", "devices: [unclosed\n");
  EXPECT_THROW(testbed_loader((dir.path / "broken.yaml").string()), YamlError);

  // Aliases past the bound on what they may add: the alias that passes it is named, and nothing
  // is copied out (a thousand aliases to a list of 10 KB of text: 10 MB, a thousand times it).
  dir.write("aliases.yaml", "s: &s [" + std::string(10'000, 'x') + "]\ndevices:\n  R1:\n" +
                                wispen_test::alias_list("    custom", "s", 1000));
  std::string path = (dir.path / "aliases.yaml").string();
  std::string message = failure_message<YamlError>([&] { testbed_loader(path); });
  // The aliases stand on the fourth line, after `s`, `devices` and `R1`. Counting only the 10,000
  // characters of text, 839 aliases add 8,390,000 bytes, just past 8,388,608, so the refusal falls
  // within the thousand; the column is left open.
  EXPECT_THAT(message, ::testing::StartsWith(path + ":4:"));
  EXPECT_THAT(message, ::testing::HasSubstr(": document refused: its aliases expand it past both "
                                            "8 MiB (8388608 bytes) and 100 times the "));
}

}  // namespace
}  // namespace varnit
