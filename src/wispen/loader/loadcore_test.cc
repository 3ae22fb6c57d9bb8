/*
 * Checks what the clean-file loader returns and logs by handing `load` YAML texts, file paths or a
 * ready Value and comparing the resulting mapping. The tests cover alias replacement, merging,
 * image handling and the step that turns `module` entries into classes. CountingLoader hooks into
 * the load to count its passes and to force a second one. Tests that name wispen_test modules call
 * `register_test_classes` before loading, because those modules come from the registry, and tests
 * that count messages create their LogCapture before the load.
 */
#include "wispen/loader/loadcore.h"

#include <gtest/gtest.h>

#include <concepts>

#include "varnit/testing/process_test_util.h"
#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

using testing::LogCapture;
using testing::make_testbed;
using testing::register_test_classes;
using testing::test_class;
using varnit::Value;

// Compared whole by `LogCapture::count`, so a change of one character in the logged text makes the
// counts below zero.
constexpr const char* kNoBringup = "Did not find bringup class defined in clean configuration.";

// A loader that counts its framework loads and can ask for a second image pass.
class CountingLoader : public testing::FrameworkLoadCounter<WispenFileLoader> {
 public:
  using FrameworkLoadCounter::FrameworkLoadCounter;
  // Returning false asks for another pass. In the second-pass test R1 has a `base_dir`, so its
  // first call returns false; that call also removes the key, so the next pass falls through to
  // `done_loading` and the load can end.
  bool _load_image_dict(const std::string&, const Value& device_info, bool done_loading) override {
    ++image_dict_calls;
    // As an image directory expansion does: the role changes, another pass is needed.
    Value role = device_info["images"].get("system");
    // The role may also be a plain list, as for R2 in the second-pass test, so the map check has
    // to come before `as_map`.
    if (role.is_map() && role.as_map().contains("base_dir")) {
      // `role` shares its contents with `device_info`, so these edits show up in the loaded
      // information without being written back.
      role.as_map().erase("base_dir");
      role.as_map().set("file", Value::list({"file:///images/a.bin"}));
      return false;
    }
    return done_loading;
  }
  int image_dict_calls = 0;
};

// The load's passes walk the whole clean information: a recorded interrupt ends the load there.
using LoadSignals = varnit::testing::ProcessTest;

TEST_F(LoadSignals, ARecordedInterruptEndsTheLoad) {
  // The recorder must be in place before the raise, since the default action of SIGINT ends the
  // process.
  varnit::install_signal_recorder(SIGINT);
  ::raise(SIGINT);
  WispenFileLoader loader({.testbed = make_testbed()});
  EXPECT_THROW(loader.load({"devices: {R1: {images: [a.bin]}}\n"}), varnit::KeyboardInterrupt);
  // The same loader succeeds on the same text: the first load used up the recorded interrupt.
  EXPECT_NO_THROW(loader.load({"devices: {R1: {images: [a.bin]}}\n"}));
}

TEST(LoadTest, NoCleanFilesGiveTheEmptySections) {
  LogCapture log;
  WispenFileLoader loader;
  Value info = loader.load({});
  EXPECT_EQ(info, Value::map({{"cleaners", Value::map()},
                              {"devices", Value::map()},
                              {"bringup", Value::map()}}));
  EXPECT_EQ(log.count(varnit::kDebug, kNoBringup), 1u);
  // The base loader adds no `bringup` section of its own; the derived one does, even for no files.
  EXPECT_FALSE(BaseWispenFileLoader().load({}).contains("bringup"));
}

TEST(LoadTest, AliasesBecomeActualNamesInEachFileBeforeTheMerge) {
  register_test_classes();
  WispenFileLoader loader({.testbed = make_testbed()});
  Value info = loader.load({R"(
devices:
  r1: {images: [a.bin]}
  R4: {images: [d.bin]}
groups:
  G: {devices: [r3], images: [c.bin]}
cleaners:
  MyCleaner: {module: wispen_test.cleaners, devices: [r2, r1]}
  OtherCleaner: {module: wispen_test.cleaners, groups: [G], devices: [R4]}
clean_devices: [[r1, R2], [r3]]
)"});
  // R1 and R4 keep the order of the `devices` section; R3 comes last because it enters only
  // through group G.
  EXPECT_EQ(info["devices"].as_map().keys(), (std::vector<std::string>{"R1", "R4", "R3"}));
  EXPECT_EQ(info["cleaners"]["MyCleaner"]["devices"], Value::list({"R2", "R1"}));
  // Devices from groups come before those listed directly: G gives R3, then R4 follows, although
  // `groups` and `devices` could be read in either order.
  EXPECT_EQ(info["cleaners"]["OtherCleaner"]["devices"], Value::list({"R3", "R4"}));
  EXPECT_EQ(info["clean_devices"], Value::list({Value::list({"R1", "R2"}), Value::list({"R3"})}));
}

TEST(LoadTest, ASelectionMixingNamesAndListsIsTreatedAsFlat) {
  WispenFileLoader loader({.testbed = make_testbed()});
  Value info = loader.load({"clean_devices: [r1, [r2]]\n"});
  // One name among the elements makes the selection flat, so r1 is translated while the inner list
  // is left as it stands, with r2 still an alias.
  EXPECT_EQ(info["clean_devices"], Value::list({"R1", Value::list({"r2"})}));
}

// Nested means a non-empty list whose elements are all lists. An empty inner list still counts,
// while an empty selection, a null, a mixed list and a string do not.
TEST(LoadTest, CleanDevicesIsNestedTable) {
  struct Case {
    Value selection;
    bool nested;
  } cases[] = {{Value(), false},
               {Value::list(), false},
               {Value::list({"a"}), false},
               {Value::list({Value::list({"a"}), Value::list()}), true},
               {Value::list({Value::list({"a"}), "b"}), false},
               {"ab", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(BaseWispenFileLoader::_clean_devices_is_nested(
                  Value::map({{"clean_devices", c.selection}})),
              c.nested)
        << varnit::repr(c.selection);
  }
  // A missing `clean_devices` key is answered like a null one, not with an error.
  EXPECT_FALSE(BaseWispenFileLoader::_clean_devices_is_nested(Value::map()));
}

TEST(LoadTest, WithoutATestbedNamesStayAndTheCallersMappingIsLeftAlone) {
  register_test_classes();
  Value given = varnit::load_yaml_text(
      "devices: {r1: {images: [a.bin]}}\n"
      "cleaners: {MyCleaner: {module: wispen_test.cleaners, devices: [r1]}}\n");
  // A deep copy is needed: a Value copy can share its contents, and a change made by the load
  // would then appear on both sides of the comparison.
  Value before = given.deep_copy();
  WispenFileLoader loader;
  Value info = loader.load({given});
  EXPECT_TRUE(info["devices"].contains("r1"));
  EXPECT_EQ(info["cleaners"]["MyCleaner"]["devices"], Value::list({"r1"}));
  EXPECT_EQ(given, before);
}

TEST(LoadTest, LaterFilesWinAndOtherTopLevelKeysPassThrough) {
  WispenFileLoader loader;
  Value info = loader.load({"devices: {R1: {images: [a.bin], x: 1}}\nextra: {k: v}\n",
                            "devices: {R1: {images: [b.bin]}}\n"});
  // Mappings merge key by key, so x survives from the first text, but a list is replaced as a
  // whole: the result is [b.bin], not [a.bin, b.bin].
  EXPECT_EQ(info["devices"]["R1"], Value::map({{"images", Value::list({"b.bin"})}, {"x", 1}}));
  EXPECT_EQ(info["extra"], Value::map({{"k", "v"}}));
}

TEST(LoadTest, DevicesWithoutImagesGetAnEmptyListAndAWarningWhenCleaning) {
  for (bool invoke_clean : {true, false}) {
    LogCapture log;
    WispenFileLoader loader({.invoke_clean = invoke_clean});
    // Four spellings of "no images": a null device, null images, an empty list and an empty
    // string. Each must end as an empty list whatever `invoke_clean` says; only the warning
    // depends on it.
    Value info = loader.load({"devices: {A: , B: {images: }, C: {images: []}, D: {images: ''}}\n"});
    for (const char* device : {"A", "B", "C", "D"}) {
      EXPECT_EQ(info["devices"][device]["images"], Value::list()) << device;
      EXPECT_EQ(
          log.count(varnit::kWarning, fmt::format("No clean image provided for device {}", device)),
          invoke_clean ? 1u : 0u)
          << device;
    }
  }
}

TEST(LoadTest, ACleanerWithoutDevicesEndsTheLoad) {
  register_test_classes();
  WispenFileLoader loader;
  auto load = [&] {
    loader.load({"cleaners:\n  MyCleaner: {module: wispen_test.cleaners, devices: []}\n"});
  };
  EXPECT_EQ(testing::failure_message<varnit::InvalidValueError>(load),
            "No devices are being cleaned by 'MyCleaner'");
}

TEST(LoadTest, ImageListsRunOneFrameworkLoadAndResolvedDefinitionsLoseTheirModule) {
  register_test_classes();
  CountingLoader loader;
  Value info = loader.load({R"(
devices: {R1: {images: [a.bin]}, R2: {images: [b.bin]}}
cleaners:
  MyCleaner: {module: wispen_test.cleaners, devices: [R1]}
  OtherCleaner: {class: wispen_test.cleaners.OtherCleaner, module: wispen_test.cleaners,
                 devices: [R2]}
)"});
  // The counter rises in `post_process_content`, which ends each framework load. Plain image lists
  // ask for no second pass, so it stays at one.
  EXPECT_EQ(loader.framework_loads, 1);
  Value mine = info["cleaners"]["MyCleaner"];
  EXPECT_EQ(mine, Value::map({{"class", test_class("wispen_test.cleaners.MyCleaner")},
                              {"devices", Value::list({"R1"})}}));
  // A definition that gives `class` keeps its `module` (as the module itself).
  EXPECT_TRUE(info["cleaners"]["OtherCleaner"]["module"].is_module());
}

TEST(LoadTest, AnExpandedImageDirectoryRunsASecondAndLastPass) {
  register_test_classes();
  LogCapture log;
  CountingLoader loader;
  Value info = loader.load({R"(
devices:
  R1: {images: {system: {base_dir: /images, include: '.*bin'}}}
  R2: {images: {system: [b.bin]}}
cleaners:
  MyCleaner: {module: wispen_test.cleaners, devices: [R1, R2]}
bringup:
  MyOrchestrator: {module: wispen_test.orchestrators, log_level: debug}
)"});
  EXPECT_EQ(loader.framework_loads, 2);
  // Two devices with image mappings, each visited in both passes: 2 x 2 = 4.
  EXPECT_EQ(loader.image_dict_calls, 4);
  EXPECT_EQ(info["devices"]["R1"]["images"]["system"],
            Value::map({{"include", ".*bin"}, {"file", Value::list({"file:///images/a.bin"})}}));
  // After two passes the cleaner holds its class and also its `module` as text, unlike the
  // single-pass test above, where the resolved definition has lost `module`.
  EXPECT_EQ(info["cleaners"]["MyCleaner"]["module"], Value("wispen_test.cleaners"));
  EXPECT_EQ(info["cleaners"]["MyCleaner"]["class"], test_class("wispen_test.cleaners.MyCleaner"));
  EXPECT_EQ(info["bringup"]["MyOrchestrator"],
            Value::map({{"log_level", "debug"},
                        {"class", test_class("wispen_test.orchestrators.MyOrchestrator")}}));
  // The name found in the first pass must outlast the second, which resolves no entry.
  EXPECT_EQ(loader.bringup_class_name(), "MyOrchestrator");
  // The first pass resolved the entry; the second finds no `module` left.
  EXPECT_EQ(log.count(varnit::kDebug, kNoBringup), 1u);
}

TEST(LoadTest, OtherNamedArgumentsAreIgnored) {
  WispenFileLoader loader;
  Value info =
      loader.load({"devices: {R1: {images: [a]}}\n"}, {.kwargs = varnit::Map{{"unknown", 1}}});
  EXPECT_TRUE(info["devices"].contains("R1"));
}

// Being a template, the concept turns a missing `schema` member into false instead of a compile
// error, which is what lets the test assert its absence.
template <typename Args>
concept TakesASchema = requires(Args args) {
  args.schema;
};

TEST(LoadTest, AWispenFileLoaderCannotBeGivenASchema) {
  static_assert(TakesASchema<BaseWispenFileLoaderArgs>);
  static_assert(!TakesASchema<WispenFileLoaderArgs>);
  EXPECT_EQ(WispenFileLoader().schema(), support::production_clean_schema());
}

TEST(BringupTest, TheEntryGetsItsClassInPlaceOfItsModule) {
  register_test_classes();
  WispenFileLoader loader;
  Value info =
      loader.load({"bringup:\n  MyOrchestrator: {module: wispen_test.orchestrators, x: 1}\n"});
  EXPECT_EQ(
      info["bringup"]["MyOrchestrator"],
      Value::map({{"x", 1}, {"class", test_class("wispen_test.orchestrators.MyOrchestrator")}}));
  EXPECT_EQ(loader.bringup_class_name(), "MyOrchestrator");
}

TEST(BringupTest, EntriesWithoutModuleOrSettingsStayAsTheyAre) {
  // Settings without `module`, a null entry and a number: none is resolved, and none is an error.
  for (const char* file : {"bringup: {MyOrchestrator: {log_level: info}}\n",
                           "bringup: {MyOrchestrator: }\n", "bringup: {MyOrchestrator: 3}\n"}) {
    LogCapture log;
    WispenFileLoader loader;
    Value given = varnit::load_yaml_text(file);
    Value info = loader.load({file});
    EXPECT_EQ(info["bringup"], given["bringup"]) << file;
    EXPECT_EQ(loader.bringup_class_name(), std::nullopt) << file;
    EXPECT_EQ(log.count(varnit::kDebug, kNoBringup), 1u) << file;
  }
}

TEST(BringupTest, TwoEntriesFailTheAssertionNamingWhereEachWasRead) {
  register_test_classes();
  testing::ScopedTempDir dir;
  std::string first =
      dir.write("first.yaml", "bringup: {A: {module: wispen_test.orchestrators}}\n");
  std::string second =
      dir.write("second.yaml", "bringup: {B: {module: wispen_test.orchestrators}}\n");
  try {
    // The entries have different names, so both survive the merge and are counted together
    // although each file alone is valid.
    WispenFileLoader().load({first, second});
    FAIL() << "no failure";
  } catch (const varnit::AssertionFailedError& e) {
    EXPECT_STREQ(e.what(), "Multiple bringup definitions found, at most one is allowed.");
    // ASSERT stops the test here if a note is missing, before the indexing below reads past the
    // end.
    ASSERT_EQ(e.notes().size(), 2u);
    EXPECT_EQ(e.notes()[0], "bringup.A is defined at " + first + ":1:11");
    EXPECT_EQ(e.notes()[1], "bringup.B is defined at " + second + ":1:11");
  }
}

TEST(BringupTest, AModuleWithoutTheClassOrASectionThatIsNoMappingEndsTheLoad) {
  register_test_classes();
  // The module is registered but has no class Nope, so the failure comes from the attribute
  // lookup.
  EXPECT_THROW(WispenFileLoader().load({"bringup: {Nope: {module: wispen_test.orchestrators}}\n"}),
               varnit::MissingAttributeError);
  WispenFileLoader loader;
  // Calling the hook directly brings a string `bringup` to it without the earlier steps of `load`.
  EXPECT_THROW(loader.post_process_content(Value::map(
                   {{"cleaners", Value::map()}, {"devices", Value::map()}, {"bringup", "x"}})),
               varnit::MissingAttributeError);
}

}  // namespace
}  // namespace wispen::loader
