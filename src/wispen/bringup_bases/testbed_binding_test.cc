// The binding of a logical test bed to a launched one, case by case from the YAML fixtures in
// testdata/binding: each names the logical, static and launched test beds, the plug-in's device
// cross-reference and options, and what the binding must leave (or the failure it must raise).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "varnit/core/repr.h"
#include "varnit/core/value_text.h"
#include "varnit/yaml/yaml.h"
#include "wispen/bringup_bases/bringup_test_support.h"
#include "wispen/bringup_bases/bringup_worker_base.h"

namespace wispen {
namespace {

using varnit::Value;

const std::filesystem::path kCases = WISPEN_SOURCE_DIR "/src/wispen/bringup_bases/testdata/binding";

// directory_iterator promises no order, so the stems are sorted to give the parameterised tests
// the same sequence on any file system. Files with another extension are passed over.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kCases)) {
    if (entry.path().extension() == ".yaml") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Anything other than a list yields an empty vector, so a fixture with "expected_warnings: null"
// demands that no warning was logged.
std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  if (list.is_list()) {
    for (const Value& item : list.as_list()) out.push_back(item.as_text());
  }
  return out;
}

Value load_case(const std::string& name) {
  return varnit::load_yaml_file((kCases / (name + ".yaml")).string());
}

// check_case sits in this class rather than in the test body so that BindingOrderTest, which
// derives from it, can run the same checks on a rearranged cross-reference.
class BindingTest : public test_support::BringUpTest,
                    public ::testing::WithParamInterface<std::string> {
 protected:
  // Binds the fixture `spec` and checks everything it expects.
  void check_case(const Value& spec) {
    auto made = make_bringup_worker<BringUpWorkerBase>();
    // The logical and static test beds are class-level values, not members of `made`, so they are
    // overwritten for each case; a missing static test bed becomes an empty mapping instead of
    // leaving the previous case's value. The logical one is in place before _get_logical_devices
    // is called.
    auto& worker_class = BringUpWorkerBase::worker_class_attributes();
    worker_class.logical_testbed_config = spec["logical"];
    worker_class.static_testbed_config = spec.get("static", Value::map());
    BringUpBase::class_attributes().logical_devices = made->_get_logical_devices();
    made->testbed_config = spec["launched"];
    made->dev_name_xref = spec["dev_name_xref"];
    log_debug();
    // Clearing after the set-up keeps its log lines out of the log checks below, which then see
    // what the binding itself logged.
    clear_log();

    // A fixture without "error" expects success. The state checks further down also run after an
    // expected failure, so a fixture can state what a failed binding leaves behind.
    const Value error = spec.get("error");
    try {
      made->_process_tb_config(varnit::truthy(spec.get("add_aliases", true)),
                               varnit::truthy(spec.get("transfer", true)));
      EXPECT_TRUE(error.is_none()) << "no failure; expected " << varnit::repr(error);
    } catch (const varnit::Error& e) {
      // An unexpected failure ends check_case here, since comparing the state of a half-done
      // binding would add noise to the report.
      ASSERT_FALSE(error.is_none()) << e.kind() << ": " << e.what();
      EXPECT_EQ(e.kind(), error["kind"].as_text());
      if (error.contains("message")) {
        EXPECT_EQ(e.what(), error["message"].as_text());
      }
      if (error.contains("message_includes")) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(error["message_includes"].as_text()));
      }
    }

    // Each expectation from here on is optional: a fixture that omits the key leaves that result
    // unchecked.
    if (spec.contains("expected")) {
      EXPECT_EQ(made->testbed_config, spec["expected"]);
    }
    if (spec.contains("expected_dev_intf_xref")) {
      EXPECT_EQ(made->dev_intf_xref, spec["expected_dev_intf_xref"]);
    }
    if (spec.contains("expected_actual_devices")) {
      EXPECT_EQ(made->actual_devices, spec["expected_actual_devices"]);
    }
    if (spec.contains("expected_logical")) {
      EXPECT_EQ(made->logical_testbed_config(), spec["expected_logical"]);
    }
    if (spec.contains("expected_enhanced_topology")) {
      EXPECT_EQ(made->enhanced_logical_testbed_config["topology"],
                spec["expected_enhanced_topology"]);
    }
    if (spec.contains("expected_warnings")) {
      // The warnings must match as a whole, in order and number, unlike the log lines below, where
      // others may lie in between.
      EXPECT_EQ(log(varnit::kWarning), texts(spec["expected_warnings"]));
    }
    if (spec.contains("expected_log_includes")) {
      std::vector<std::string> lines = log();
      auto next = lines.begin();
      for (const std::string& wanted : texts(spec["expected_log_includes"])) {
        // The search resumes just after the last match. With A, B, C logged, wanting A, C passes
        // and wanting C, A fails; a line wanted twice must have been logged twice. The break keeps
        // the iterator from being advanced past the end.
        next = std::find(next, lines.end(), wanted);
        EXPECT_NE(next, lines.end()) << "not logged (in this order): " << wanted;
        if (next == lines.end()) break;
        ++next;
      }
    }
  }
};

TEST_P(BindingTest, Case) { check_case(load_case(GetParam())); }

// The file stem becomes the test's name, and GoogleTest accepts only letters, digits and
// underscores there, so a fixture file must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Fixtures, BindingTest, ::testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

// The fixtures in which more than one launched device is bound to one logical device.
std::vector<std::string> shared_logical_device_cases() {
  std::vector<std::string> names;
  for (const std::string& name : case_names()) {
    const Value xref = load_case(name)["dev_name_xref"];
    // A fixture whose cross-reference is no mapping is left out, which lets BindingOrderTest call
    // as_map() without a check of its own.
    if (!xref.is_map()) continue;
    std::vector<std::string> logical;
    for (const auto& entry : xref.as_map()) logical.push_back(varnit::text_form(entry.value));
    // Sorting brings equal logical names together for adjacent_find: xr1 to R1, xr2 to R2, xr3 to
    // R1 gives R1, R1, R2, and the fixture is taken.
    std::sort(logical.begin(), logical.end());
    if (std::adjacent_find(logical.begin(), logical.end()) != logical.end()) names.push_back(name);
  }
  return names;
}

// The plug-in fills its cross-reference in an order of its own: every order gives the fixture's
// one result.
class BindingOrderTest : public BindingTest {};

TEST_P(BindingOrderTest, EveryOrderOfTheCrossReferenceGivesOneResult) {
  std::vector<std::string> actual = load_case(GetParam())["dev_name_xref"].as_map().keys();
  // next_permutation walks upward from the current arrangement and stops after the last one, so a
  // start that is not sorted would miss orders. Three devices give six runs, so the cost grows as
  // the factorial of the cross-reference's size.
  std::sort(actual.begin(), actual.end());
  do {
    SCOPED_TRACE(fmt::format("dev_name_xref order: {}", fmt::join(actual, ", ")));
    Value spec = load_case(GetParam());  // afresh: the binding marks the logical test bed
    varnit::Map reordered;
    // Entries are set in the permuted order, so the rebuilt mapping presents them to the binding
    // in that order.
    for (const std::string& name : actual) reordered.set(name, spec["dev_name_xref"][name]);
    spec.as_map().set("dev_name_xref", Value(std::move(reordered)));
    check_case(spec);
  } while (std::next_permutation(actual.begin(), actual.end()));
}

INSTANTIATE_TEST_SUITE_P(SharedLogicalDevices, BindingOrderTest,
                         ::testing::ValuesIn(shared_logical_device_cases()),
                         [](const auto& info) { return info.param; });

class BindingOperationsTest : public test_support::BringUpTest {
 protected:
  std::shared_ptr<BringUpWorkerBase> made_ = make_bringup_worker<BringUpWorkerBase>();
};

TEST_F(BindingOperationsTest, ActualDeviceNameIsTheFirstBoundOne) {
  // xr2 is entered before xr1 although it sorts after it, so the expected answer tells the first
  // entry apart from the alphabetically first one.
  made_->dev_name_xref = Value::map({{"xr2", "R1"}, {"xr1", "R1"}, {"xr3", "R2"}});
  EXPECT_EQ(made_->_get_actual_device_name("R1"), Value("xr2"));
  EXPECT_EQ(made_->_get_actual_device_name("R2"), Value("xr3"));
  EXPECT_TRUE(made_->_get_actual_device_name("R9").is_none());
}

TEST_F(BindingOperationsTest, InterfacePresentByNameOrAlias) {
  // e2 has no alias and e3 is null: looking for Gi2 has to get past both without failing.
  Value interfaces = varnit::load_yaml_text("{e1: {alias: Gi1}, e2: {link: L1}, e3: null}");
  EXPECT_TRUE(made_->_interface_is_present("e2", interfaces));
  EXPECT_TRUE(made_->_interface_is_present("Gi1", interfaces));
  EXPECT_FALSE(made_->_interface_is_present("Gi2", interfaces));
  EXPECT_FALSE(made_->_interface_is_present("Gi1", Value::map()));
}

TEST_F(BindingOperationsTest, TestbedNameAndAlias) {
  struct Case {
    std::string_view config;
    std::string_view after;
    std::vector<std::string> log;
  };
  // A name turns into the alias when there is none; an existing alias wins, and the dropped name
  // is warned of only when it differs from the alias.
  const Case cases[] = {
      {"{testbed: {name: A}}", "{testbed: {alias: A}}", {}},
      {"{testbed: {name: A, alias: B}}",
       "{testbed: {alias: B}}",
       {"WARNING Removing name A from testbed config."}},
      {"{testbed: {name: A, alias: A}}", "{testbed: {alias: A}}", {}},
      {"{testbed: {alias: B}}",
       "{testbed: {alias: B}}",
       {"DEBUG No testbed name found in logical config."}},
      {"{devices: {}}", "{devices: {}}", {"DEBUG No testbed name found in logical config."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Value config = varnit::load_yaml_text(c.config);
    log_debug();
    clear_log();
    made_->_testbed_name_alias_processing(config);
    EXPECT_EQ(config, varnit::load_yaml_text(c.after));
    // This line is expected in all cases, even when there is no testbed section to work on.
    std::vector<std::string> expected = {"DEBUG Doing testbed name/alias processing ..."};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log(), expected);
  }
}

TEST_F(BindingOperationsTest, MergeSkipsLogicalDevicesOnlyDirectlyUnderTheirSections) {
  BringUpBase::class_attributes().logical_devices = Value::list({"R1"});
  made_->actual_devices = Value::list({"xr"});
  // R1 appears at four places: directly under devices and topology, where it must be dropped, and
  // inside xr and under extra, where it must be merged.
  Value from = varnit::load_yaml_text(
      "{devices: {R1: {a: 1}, xr: {R1: 5}}, topology: {R1: {b: 2}}, extra: {R1: {c: 3}}}");
  Value to = varnit::load_yaml_text("{devices: {xr: {}}, topology: {}, extra: {}}");
  made_->_merge_testbed_configs({.from_items = from, .to_items = to});
  EXPECT_EQ(to,
            varnit::load_yaml_text("{devices: {xr: {R1: 5}}, topology: {}, extra: {R1: {c: 3}}}"));
  // What is inserted is the user's own object, not a copy.
  EXPECT_EQ(&to["extra"]["R1"].as_map(), &from["extra"]["R1"].as_map());

  // With plain text on both sides there is no mapping to merge into, and the merge must throw.
  Value leaf_from = Value("a");
  EXPECT_THROW(made_->_merge_testbed_configs({.from_items = leaf_from, .to_items = Value("b")}),
               varnit::WrongTypeError);
}

}  // namespace
}  // namespace wispen
