// The default cleaner class property.
#include <gtest/gtest.h>

#include "wispen/loader/loadcore.h"
#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

using testing::LogCapture;
using testing::register_test_classes;
using testing::ScopedTempDir;
using testing::test_class;
using varnit::Value;
using wispen_test::ScopedEnv;

// A plug-in directory whose manifest offers `lines` in the group of default cleaners; it comes
// before the directory of the built plug-ins on the plug-in path.
class ManifestPath {
 public:
  // The lines go under the section header of the manifest, so callers pass bare `name =
  // module:attribute` entries. The directory of built plug-ins stays on the path behind this one,
  // so those remain available.
  explicit ManifestPath(const std::string& lines)
      : manifest_(dir_.write("entry_points/defaults.ini", "[varnit.wispen.defaults]\n" + lines)),
        env_(varnit::kPluginPathVariable, dir_.path.string() + ":" + WISPEN_BUILD_PLUGIN_DIR) {
    register_test_classes();
  }

 private:
  // The order of these members matters: the manifest is written into the directory, and the
  // variable is set once both exist. Destruction runs in reverse, so the variable's guard goes
  // before the directory it points to.
  ScopedTempDir dir_;
  std::string manifest_;
  ScopedEnv env_;
};

// Imports the fallback by its name, without a loader, to give the tests an expected value that
// does not depend on the property they check. The plug-in path is needed only while the import
// runs.
Value device_clean() {
  testing::BuiltPluginPath path;
  return varnit::import_from_name(DEFAULT_CLEANER_CLS);
}

// The entry name `bogus` would raise InvalidValueError as soon as the entries were read, so
// getting `mine` back shows that they were not.
TEST(DefaultCleanerTest, AClassSetByTheCallerIsReturnedWithoutLookingFurther) {
  Value mine = test_class("wispen_test.cleaners.MyCleaner");
  BaseWispenFileLoader loader({.default_cleaner_cls = mine});
  ManifestPath broken("bogus = wispen_test.cleaners:MyCleaner\n");
  EXPECT_EQ(loader.default_cleaner_cls(), mine);
}

// The first read happens inside the block, with the built plug-ins on the path, and stores the
// class. The second read returns the stored class although the manifest then in place has an
// unknown entry.
TEST(DefaultCleanerTest, TheFallbackIsTheCompanionCleanerDerivedFromTheBaseCleaner) {
  BaseWispenFileLoader loader;
  {
    testing::BuiltPluginPath path;
    Value cls = loader.default_cleaner_cls();
    ASSERT_TRUE(cls.is_class());
    EXPECT_EQ(cls.as_class()->dotted_name(), "oskera.clean.DeviceClean");
    EXPECT_TRUE(cls.as_class()->is_subclass_of(*support::base_cleaner_class()));
  }
  // Remembered: a manifest that would now fail is not read.
  ManifestPath broken("bogus = wispen_test.cleaners:MyCleaner\n");
  EXPECT_EQ(loader.default_cleaner_cls(), device_clean());
}

// A failed import is swallowed and returns nothing without storing it. The next read therefore
// goes through entry points and fallback again, and succeeds once the plug-in path is in place.
TEST(DefaultCleanerTest, AFallbackThatDoesNotImportGivesNothingAndIsTriedAgain) {
  BaseWispenFileLoader loader;
  {
    testing::WithoutDefaultCleaner none;
    EXPECT_TRUE(loader.default_cleaner_cls().is_none());
  }
  testing::BuiltPluginPath path;
  EXPECT_EQ(loader.default_cleaner_cls(), device_clean());
}

// Entries are taken in manifest order. The first is logged, fails to load and becomes a warning;
// the second is logged, loads and ends the search. `anything_else` would be refused as an unknown
// name, but the search never gets that far, hence two debug lines and one warning.
TEST(DefaultCleanerTest, TheFirstEntryThatLoadsWinsAndFailuresAreWarned) {
  LogCapture log;
  ManifestPath entries(
      "default_cleaner_class = wispen_test.missing:Cleaner\n"
      "default_cleaner_class = wispen_test.cleaners:OtherCleaner\n"
      "anything_else = wispen_test.cleaners:MyCleaner\n");
  BaseWispenFileLoader loader;
  EXPECT_EQ(loader.default_cleaner_cls(), test_class("wispen_test.cleaners.OtherCleaner"));
  std::vector<std::string> warnings = log.at(varnit::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  // Finding the text at position 0 makes this a test of the prefix; what follows is the message of
  // the import error, which is left open here.
  EXPECT_EQ(warnings[0].rfind("ImportWarning: Could not load default_cleaner_class from "
                              "wispen_test.missing. Caught: \n",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(log.at(varnit::kDebug),
            (std::vector<std::string>{
                "Loading default default_cleaner_class from wispen_test.missing",
                "Loading default default_cleaner_class from wispen_test.cleaners"}));
}

// The name is checked before each load, and an unknown one is thrown rather than warned about, so
// the valid entry after it does not help.
TEST(DefaultCleanerTest, AnUnknownEntryBeforeALoadableOneIsAnError) {
  ManifestPath entries(
      "other = wispen_test.cleaners:MyCleaner\n"
      "default_cleaner_class = wispen_test.cleaners:MyCleaner\n");
  BaseWispenFileLoader loader;
  EXPECT_EQ(
      testing::failure_message<varnit::InvalidValueError>([&] { loader.default_cleaner_cls(); }),
      "Unknown varnit.wispen.loader.loadcore entrypoint: other");
}

// A value from an entry point is stored as loaded, here a text. The class check belongs to the
// setter and the constructor, so code that uses the property must cope with a value that is not a
// class.
TEST(DefaultCleanerTest, WhatAnEntryNamesIsReturnedUnchecked) {
  ManifestPath entries("default_cleaner_class = wispen_test.cleaners:NOT_A_CLASS\n");
  BaseWispenFileLoader loader;
  EXPECT_EQ(loader.default_cleaner_cls(), Value("text"));
}

// Nothing is accepted by the setter and clears the class given at construction. The stored value
// then no longer counts as set, so the read goes to the entry points and finds OtherCleaner.
TEST(DefaultCleanerTest, SettingNothingMakesTheNextReadResolveAfresh) {
  ManifestPath entries("default_cleaner_class = wispen_test.cleaners:OtherCleaner\n");
  BaseWispenFileLoader loader(
      {.default_cleaner_cls = test_class("wispen_test.cleaners.MyCleaner")});
  loader.set_default_cleaner_cls(Value());
  EXPECT_EQ(loader.default_cleaner_cls(), test_class("wispen_test.cleaners.OtherCleaner"));
}

// Even the dotted name of a real cleaner is refused, since the setter does not import. The
// constructor option is held to the same rule.
TEST(DefaultCleanerTest, OnlyAClassCanBeSet) {
  BaseWispenFileLoader loader;
  EXPECT_EQ(testing::failure_message<varnit::WrongTypeError>(
                [&] { loader.set_default_cleaner_cls("oskera.clean.DeviceClean"); }),
            "'oskera.clean.DeviceClean': not a class");
  EXPECT_THROW(WispenFileLoader({.default_cleaner_cls = Value(3)}), varnit::WrongTypeError);
}

}  // namespace
}  // namespace wispen::loader
