// Command-line image sets: the levels, their order, and the sets left as given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

using ::testing::HasSubstr;
using testing::make_testbed;
using varnit::List;
using varnit::Map;
using varnit::Value;
using wispen_test::failure_message;

// R1 (os iosxe, platform cat9k) is brought in by group g1; R4 has no platform.
constexpr const char* kCleanFile = R"(
cleaners:
  MyCleaner:
    module: wispen_test.cleaners
    devices: [R1, R2, R3, R4]
groups:
  g1:
    devices: [R1]
devices:
  R2: {images: [/r2.bin]}
)";

// One image as a list, the shape that replaces a device's images whole: two values are merged only
// when both are mappings.
Value list_of(const char* image) { return Value::list({image}); }

// Runs the image step directly on small contents built by hand. Each test gets a fresh fixture,
// and so a fresh loader and test bed, which keeps one test's in-place changes away from the next.
class CliImagesTest : public ::testing::Test {
 protected:
  CliImagesTest() {
    // The clean file names a module of test classes, so they are registered before the load
    // resolves its cleaner.
    testing::register_test_classes();
    // The contents passed in later are built apart from this load, so the group level can reach R1
    // only through the table recorded here, which maps R1 to g1.
    loader.load({Value(kCleanFile)});  // fills the device -> group table
  }

  // A clean information with R1 alone, with `images` when it is given.
  static Value content_with(const std::optional<Value>& images) {
    // Without `images` the settings stay an empty mapping, so the step finds no images of the
    // device's own to merge into.
    Value settings = Value::map();
    if (images) settings.as_map().set("images", *images);
    return Value::map({{"devices", Value::map({{"R1", settings}})}});
  }

  BaseWispenFileLoader loader{{.testbed = make_testbed()}};
};

// Each level is combined with the images the device had before the set, not with the result of the
// level before it. With own images {system: /a}, an os entry of the list /os replaces them, but
// the device entry {boot: /c} is then merged into the own mapping again, giving {system: /a, boot:
// /c}. Without own images there is nothing to merge into, so the last level that has an entry
// stands alone.
TEST_F(CliImagesTest, LaterLevelsWinAndMappingsMergeIntoTheDevicesOwnImages) {
  // Marks a level to leave out of the set altogether. `Value()` can't serve for that, because one
  // case needs a level that is there but whose entry for R1 is nothing.
  const Value absent = Value::map({{"__absent__", true}});
  struct Case {
    const char* name;
    // No value here means that R1 has no `images` key at all.
    std::optional<Value> yaml;
    // Entries for the keys that apply to R1: iosxe, cat9k, g1 and R1 itself.
    Value os, platform, group, device;
    Value expected;
  } cases[] = {
      {"device wins over all", Value::list({"/own.bin"}), list_of("/os"), list_of("/pl"),
       list_of("/gr"), list_of("/dev"), list_of("/dev")},
      {"platform over os", std::nullopt, list_of("/os"), list_of("/pl"), absent, absent,
       list_of("/pl")},
      {"group over platform", std::nullopt, absent, list_of("/pl"), list_of("/gr"), absent,
       list_of("/gr")},
      {"an entry of nothing is none", list_of("/own"), absent, absent, absent, Value(),
       list_of("/own")},
      {"a role list is replaced, not extended", Value::map({{"system", list_of("/a")}}),
       Value::map({{"system", list_of("/b")}}), absent, absent, absent,
       Value::map({{"system", list_of("/b")}})},
      {"other roles are added", Value::map({{"system", list_of("/a")}}),
       Value::map({{"boot", list_of("/b")}}), absent, absent, absent,
       Value::map({{"system", list_of("/a")}, {"boot", list_of("/b")}})},
      {"os then device merged into the own mapping",
       Value::map({{"system", list_of("/a")}, {"boot", list_of("/x")}}),
       Value::map({{"system", list_of("/b")}, {"boot", list_of("/y")}}), absent, absent,
       Value::map({{"system", list_of("/c")}}),
       Value::map({{"system", list_of("/c")}, {"boot", list_of("/y")}})},
      {"a list between mappings is dropped", Value::map({{"system", list_of("/a")}}),
       list_of("/os"), absent, absent, Value::map({{"boot", list_of("/c")}}),
       Value::map({{"system", list_of("/a")}, {"boot", list_of("/c")}})},
      {"without own images the entries are not merged", std::nullopt,
       Value::map({{"system", list_of("/b")}}), absent, absent,
       Value::map({{"boot", list_of("/c")}}), Value::map({{"boot", list_of("/c")}})},
      {"a mapping replaces an own list", list_of("/own"), absent, absent, absent,
       Value::map({{"boot", list_of("/c")}}), Value::map({{"boot", list_of("/c")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map image_set;
    auto add = [&](const char* level, const char* name, const Value& entry) {
      // A level that is left out is missing from the set as a key, so its lookup takes the path of
      // an absent table and the images stay as they are.
      if (!(entry == absent)) image_set.set(level, Value::map({{name, entry}}));
    };
    add("os", "iosxe", c.os);
    add("platform", "cat9k", c.platform);
    add("group", "g1", c.group);
    add("device", "R1", c.device);
    Value image_sets = Value::list({Value(std::move(image_set))});
    // Has to be a deep copy: values share their lists and mappings, so a plain copy would change
    // along with the sets and the comparison below could not fail.
    Value given = image_sets.deep_copy();
    Value content = content_with(c.yaml);

    // Changes `content` in place through the shared mappings, which is why the result is read from
    // the same value afterwards.
    loader._preprocess_add_cli_images(content, image_sets);
    EXPECT_EQ(content["devices"]["R1"]["images"], c.expected);
    EXPECT_EQ(image_sets, given);  // the sets are never changed
  }
}

// The images are read anew for each set. The first set gives R1 {system: /os.bin}, which counts as
// R1's own images when the second set comes, so {boot: /b.bin} is merged into it. Had both entries
// been in one set, the device entry would have replaced the os entry, since R1 starts without
// images.
TEST_F(CliImagesTest, EachSetStartsFromWhatThePreviousLeftAndDevicesGetTheirOwnCopies) {
  // Serves both as the entry in the set and as the expected value for R2, which shares the os of
  // R1 and is not touched by the second set.
  Value os_images = Value::map({{"system", list_of("/os.bin")}});
  Value image_sets = Value::list(
      {Value::map({{"os", Value::map({{"iosxe", os_images}})}}),
       Value::map({{"device", Value::map({{"R1", Value::map({{"boot", list_of("/b.bin")}})}})}})});
  Value given = image_sets.deep_copy();
  Value content =
      Value::map({{"devices", Value::map({{"R1", Value::map()}, {"R2", Value::map()}})}});

  loader._preprocess_add_cli_images(content, image_sets);
  Value r1 = content["devices"]["R1"]["images"];
  Value r2 = content["devices"]["R2"]["images"];
  EXPECT_EQ(r1, Value::map({{"system", list_of("/os.bin")}, {"boot", list_of("/b.bin")}}));
  EXPECT_EQ(r2, os_images);
  EXPECT_EQ(image_sets, given);
  // Changes a list nested inside R2's images. If the entry were handed out without a deep copy,
  // the same list would also sit in R1's images and in the set, and the next two checks would
  // fail.
  r2["system"].as_list().push_back("/changed.bin");
  EXPECT_EQ(r1["system"], list_of("/os.bin"));
  EXPECT_EQ(image_sets, given);
}

// A level counts only if the device has a value for it and the table has that key. R2 matches
// iosxe and then cat9k, so the platform image replaces the os one. R4 stops at its os. X9 has
// neither os nor platform, because the test bed does not know it, and still gets the entry under
// its own name.
TEST_F(CliImagesTest, LevelsApplyOnlyWhereTheDeviceHasThem) {
  Value image_sets = Value::list({Value::map(
      {{"os", Value::map({{"junos", list_of("/os.bin")}, {"iosxe", list_of("/ios.bin")}})},
       {"platform", Value::map({{"cat9k", list_of("/pl.bin")}})},
       {"group", Value::map({{"g1", list_of("/gr.bin")}})},
       {"device", Value::map({{"X9", list_of("/x9.bin")}})}})});
  Value content = Value::map(
      {{"devices",
        Value::map({{"R2", Value::map()}, {"R4", Value::map()}, {"X9", Value::map()}})}});
  loader._preprocess_add_cli_images(content, image_sets);
  EXPECT_EQ(content["devices"]["R2"]["images"], list_of("/pl.bin"));  // in no group
  EXPECT_EQ(content["devices"]["R4"]["images"], list_of("/os.bin"));  // has no platform
  EXPECT_EQ(content["devices"]["X9"]["images"], list_of("/x9.bin"));  // not in the test bed
}

// The shape is checked for the whole list before anything is applied, so in `[valid, 3]` the good
// first set has no effect either. The last value, a list with one empty set, passes that check but
// has no level to apply.
TEST_F(CliImagesTest, ImageSetsOfAnotherShapeAreIgnored) {
  Value valid = Value::map({{"device", Value::map({{"R1", list_of("/dev.bin")}})}});
  for (const Value& image_sets :
       {Value(), Value::list(), valid, Value::list({valid, 3}), Value::list({Value::map()})}) {
    Value content = content_with(list_of("/own.bin"));
    Value before = content.deep_copy();
    loader._preprocess_add_cli_images(content, image_sets);
    EXPECT_EQ(content, before);
  }
}

TEST_F(CliImagesTest, ALevelThatIsNotAMappingFailsOnlyWhenLookedUp) {
  // R1 has an os, so the os level is looked up first and the text in place of a table is an error
  // before the valid device level is reached.
  Value bad_os =
      Value::list({Value::map({{"os", "iosxe"}, {"device", Value::map({{"R1", list_of("/d")}})}})});
  EXPECT_THAT(failure_message<varnit::MissingAttributeError>(
                  [&] { loader._preprocess_add_cli_images(content_with(std::nullopt), bad_os); }),
              HasSubstr("os must be a mapping"));

  // Without a test bed the os level is never looked up, and without groups neither is the group.
  BaseWispenFileLoader plain;
  Value bad_group = Value::list({Value::map(
      {{"os", "iosxe"}, {"group", 5}, {"device", Value::map({{"R1", list_of("/d")}})}})});
  Value content = content_with(std::nullopt);
  plain._preprocess_add_cli_images(content, bad_group);
  EXPECT_EQ(content["devices"]["R1"]["images"], list_of("/d"));
}

// The clean file has no settings for R1: its entry under `devices` comes from the expansion of g1.
// Applied any earlier, the group level would find neither the device nor its group. R2 has the
// list /r2.bin of its own, which the list given for it replaces.
TEST_F(CliImagesTest, LoadAppliesTheSetsOnceAfterGroupsAreExpanded) {
  BaseWispenFileLoader fresh({.testbed = make_testbed(), .invoke_clean = false});
  Value image_sets = Value::list(
      {Value::map({{"group", Value::map({{"g1", Value::map({{"system", list_of("/g.bin")}})}})},
                   {"device", Value::map({{"R2", list_of("/r2-cli.bin")}})}})});
  Value info = fresh.load({Value(kCleanFile)}, {.image_sets = image_sets});
  EXPECT_EQ(info["devices"]["R1"]["images"], Value::map({{"system", list_of("/g.bin")}}));
  EXPECT_EQ(info["devices"]["R2"]["images"], list_of("/r2-cli.bin"));
}

}  // namespace
}  // namespace wispen::loader
