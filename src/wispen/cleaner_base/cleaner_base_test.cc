/*
 * Exercises the cleaner factory and the loading of the bases module against the process-wide
 * registry. Two sibling classes, registered on first use under BaseCleaner, serve as the accepted
 * and refused choices for the keyword `class`. The factory tests look at the C++ type of the
 * object made, its fields and the refusal messages. The module tests compare class handles and
 * registered values, and rely on the module having been loaded before the first test.
 */
#include "wispen/cleaner_base/cleaner_base.h"

#include <gtest/gtest.h>

#include "varnit/core/registry.h"
#include "wispen/bringup_bases/orchestrator_registration.h"
#include "wispen/support/base_cleaner.h"

namespace wispen {
namespace {

// The module loads once per process. Loading it before any test runs means no test's logger scope
// can capture the levels from before the load and put those back, so the level checks hold in any
// order of the tests.
class LoadBasesFirst : public ::testing::Environment {
 public:
  void SetUp() override { load_bases_module(); }
};
// The call during static initialization is what matters, not the pointer: it registers the
// environment before the tests run. GoogleTest takes ownership of the object, so nothing here
// deletes it.
[[maybe_unused]] const auto* const kLoadBasesFirst =
    ::testing::AddGlobalTestEnvironment(new LoadBasesFirst);

class DerivedCleaner : public BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
};

class OtherCleaner : public BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
};

// The static local makes the registration happen once, however many tests ask for the class, and
// gives them all the same handle. Module and class name together form the dotted name in the
// refusal messages.
varnit::ClassRef derived_class() {
  static varnit::ClassRef cls = varnit::Registry::global().add_class<DerivedCleaner>(
      "wispen_test.bases", "DerivedCleaner", "Cleans in a derived way.", base_cleaner_class());
  return cls;
}

// A sibling of DerivedCleaner: both derive from BaseCleaner but neither from the other, which the
// refusal test needs.
varnit::ClassRef other_class() {
  static varnit::ClassRef cls = varnit::Registry::global().add_class<OtherCleaner>(
      "wispen_test.bases", "OtherCleaner", "", base_cleaner_class());
  return cls;
}

// Gives the refusal text of a factory call, or "no failure" when an object was made. An exception
// of another type passes through and fails the calling test.
std::string wrong_type_message(const varnit::ClassRef& called, const varnit::Map& kwargs) {
  try {
    WispenFactory::call(called, {}, kwargs);
  } catch (const varnit::WrongTypeError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(BaseCleaner, KeywordsBecomeFieldsHoldingTheGivenValues) {
  varnit::Value devices = varnit::Value::list({"R1"});
  varnit::ObjectRef made = WispenFactory::call(base_cleaner_class(), {},
                                               varnit::Map{{"devices", devices}, {"timeout", 10}});
  auto* cleaner = dynamic_cast<BaseCleaner*>(made.get());
  ASSERT_NE(cleaner, nullptr);
  EXPECT_EQ(cleaner->class_name(), "BaseCleaner");
  // Compares addresses, since an equal copy of the list would pass a comparison by value.
  EXPECT_EQ(&cleaner->field("devices").as_list(), &devices.as_list());  // the very list
  EXPECT_EQ(cleaner->field("timeout"), varnit::Value(10));
  EXPECT_EQ(cleaner->fields().keys(), (std::vector<std::string>{"devices", "timeout"}));
  EXPECT_THROW(cleaner->field("missing"), varnit::MissingAttributeError);
}

TEST(WispenFactory, ClassPicksTheClassToMakeAndIsConsumed) {
  varnit::Map definition{{"class", derived_class()}, {"devices", varnit::Value::list({"R1"})}};
  varnit::ObjectRef made = WispenFactory::call(base_cleaner_class(), {}, definition);
  auto* cleaner = dynamic_cast<DerivedCleaner*>(made.get());
  ASSERT_NE(cleaner, nullptr);
  EXPECT_EQ(cleaner->class_name(), "DerivedCleaner");
  EXPECT_EQ(cleaner->class_doc(), "Cleans in a derived way.");
  EXPECT_FALSE(cleaner->has_field("class"));
  EXPECT_TRUE(cleaner->has_field("devices"));
  EXPECT_TRUE(definition.contains("class"));  // the caller's mapping keeps it

  // A class counts as a subclass of itself here, so naming the called class again is accepted.
  made = WispenFactory::call(derived_class(), {}, varnit::Map{{"class", derived_class()}});
  EXPECT_NE(dynamic_cast<DerivedCleaner*>(made.get()), nullptr);
}

TEST(WispenFactory, RefusesClassesThatAreNotSubclassesAndValuesThatAreNoClasses) {
  // The relation is checked in one direction only: BaseCleaner is the parent of the called class,
  // so it is refused.
  EXPECT_EQ(wrong_type_message(derived_class(), varnit::Map{{"class", base_cleaner_class()}}),
            "'varnit.wispen.bases.BaseCleaner' is not a subclass of class "
            "'wispen_test.bases.DerivedCleaner'");
  EXPECT_EQ(wrong_type_message(derived_class(), varnit::Map{{"class", other_class()}}),
            "'wispen_test.bases.OtherCleaner' is not a subclass of class "
            "'wispen_test.bases.DerivedCleaner'");
  // An empty value counts as a given `class` and is refused rather than ignored, and a text is not
  // looked up as a class name. Only the refusal is checked, not its wording.
  for (const varnit::Value& not_a_class : {varnit::Value(), varnit::Value("DerivedCleaner")}) {
    EXPECT_NE(wrong_type_message(base_cleaner_class(), varnit::Map{{"class", not_a_class}}),
              "no failure");
  }
  EXPECT_THROW(WispenFactory::call(base_cleaner_class(), {varnit::Value(1)}, {}),
               varnit::WrongTypeError);
}

TEST(BaseCleaner, BaseCleanDoesNothingAndDeclaresDeviceOnly) {
  // Made without the factory, so the object has no class handle. The empty arguments below carry a
  // null device, which the base `clean` can take because it never touches its arguments.
  BaseCleaner cleaner(varnit::Map{{"a", 1}});
  cleaner.clean(CleanArguments{});
  EXPECT_EQ(cleaner.fields(), (varnit::Map{{"a", 1}}));
  EXPECT_EQ(cleaner.clean_argspec().args, std::vector<std::string>{"device"});
}

TEST(BasesModule, AdoptsTheHandleTheLoaderRegisteredFirst) {
  // Run alone (as ctest runs each case), the loader's handle is registered before this module.
  varnit::ClassRef loaders = support::base_cleaner_class();
  EXPECT_EQ(base_cleaner_class(), loaders);
  // Calling through the loader's handle must still give a real BaseCleaner with its field: the
  // factory compares handles and constructs that class itself instead of asking the handle to make
  // it.
  varnit::ObjectRef made = WispenFactory::call(loaders, {}, varnit::Map{{"devices", 1}});
  ASSERT_NE(dynamic_cast<BaseCleaner*>(made.get()), nullptr);
  EXPECT_EQ(dynamic_cast<BaseCleaner*>(made.get())->field("devices"), varnit::Value(1));
  // Whoever registered it, the base declares no documentation text (a section would show it).
  EXPECT_EQ(dynamic_cast<BaseCleaner*>(made.get())->class_doc(), "");
}

TEST(BasesModule, LoadingSetsLoggersAndRegistersTheModuleValues) {
  // The environment has loaded the module already, so this repeated call must leave the registered
  // values and levels in place.
  load_bases_module();
  EXPECT_EQ(varnit::get_logger("varnit.wispen.bases").level(), varnit::kWarning);
  EXPECT_EQ(varnit::get_logger("varnit.topology.loader").level(), varnit::kWarning);
  varnit::Registry& registry = varnit::Registry::global();
  EXPECT_EQ(registry.import_from_name("varnit.wispen.bases.AUTOCONFIG_FORKED_LOG_PATTERN"),
            varnit::Value("{parent}_DeviceLaunch_:pid-{pid}"));
  EXPECT_EQ(registry.import_from_name("varnit.wispen.bases.LOGICAL_INTERFACE_KEYS_TO_IGNORE"),
            varnit::Value::list({"type", "alias", "boundToInterface"}));
  EXPECT_EQ(registry.import_from_name("varnit.wispen.bases.__wispen_infra__"), varnit::Value(true));
  EXPECT_EQ(registry.import_from_name("varnit.wispen.bases.BaseCleaner").as_class(),
            base_cleaner_class());
  // `__all__` lists only the bring-up bases, although BaseCleaner can be imported by its full
  // name, as checked above.
  EXPECT_EQ(registry.import_from_name("varnit.wispen.bases.__all__"),
            varnit::Value::list({"BringUpBase", "BringUpWorkerBase"}));
  varnit::ClassRef worker_base =
      registry.import_from_name("varnit.wispen.bases.BringUpWorkerBase").as_class();
  EXPECT_EQ(worker_base, bringup_worker_base_class());
  EXPECT_TRUE(worker_base->is_subclass_of(
      *registry.import_from_name("varnit.wispen.bases.BringUpBase").as_class()));
}

}  // namespace
}  // namespace wispen
