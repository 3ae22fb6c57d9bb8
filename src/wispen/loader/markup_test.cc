#include "wispen/loader/markup.h"

#include <gtest/gtest.h>

#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

using testing::make_testbed;
using varnit::MarkupError;
using varnit::MarkupIndex;

// Resolves the first reference markup of `data`, as the YAML loader would for a value at `index`.
std::optional<std::string> resolve(WispenMarkupProcessor& processor, const std::string& data,
                                   const MarkupIndex& index) {
  return processor.p_reference_markup(processor.match_reference_markup(data), data, index);
}

std::string markup_error(WispenMarkupProcessor& processor, const std::string& data,
                         const MarkupIndex& index) {
  try {
    resolve(processor, data, index);
  } catch (const MarkupError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no MarkupError for " << data;
  return "";
}

TEST(WispenMarkupProcessorTest, ResolvesTestbedAndSelfReferences) {
  WispenMarkupProcessor processor({.testbed = make_testbed()});
  struct Case {
    std::string data;
    MarkupIndex index;
    std::string expected;
  } cases[] = {
      // Every occurrence of the markup goes, in one call.
      {"x %{testbed.a.b.c} y %{testbed.a.b.c}", {"cleaners", "C", "opt"}, "x 5 y 5"},
      {"t=%{testbed.self.custom.timeout}", {"devices", "R2", "timeout"}, "t=600"},
      {"%{testbed.self.os}", {"devices", "R1", "images", "0"}, "iosxe"},
      // Only the leading "testbed." goes: the rest of the path is looked up as written.
      {"%{testbed.devices.R2.custom.name}", {"cleaners"}, "second"},
      // A reference without "testbed." goes to the framework: left as written here.
      {"%{Testbed.a.b.c}", {"devices", "R1"}, "%{Testbed.a.b.c}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(processor, c.data, c.index), c.expected) << c.data;
  }
}

TEST(WispenMarkupProcessorTest, AnEmptyMatchYieldsNothing) {
  WispenMarkupProcessor processor({.testbed = make_testbed()});
  EXPECT_EQ(processor.p_reference_markup(varnit::MarkupMatch(), "x", {"devices"}), std::nullopt);
}

TEST(WispenMarkupProcessorTest, SelfOutsideADeviceEntryIsRefused) {
  WispenMarkupProcessor processor({.testbed = make_testbed()});
  EXPECT_EQ(markup_error(processor, "%{testbed.self.os}", {"cleaners", "C", "opt"}),
            "Keyword 'self' can only be used within 'devices' section:\nIndex: "
            "cleaners.C.opt\nMarkup: %{testbed.self.os}");
  // A value directly under `devices` is in no device's entry either.
  EXPECT_EQ(markup_error(processor, "%{testbed.self.os}", {"devices"}),
            "Keyword 'self' can only be used within 'devices' section:\nIndex: "
            "devices\nMarkup: %{testbed.self.os}");
}

TEST(WispenMarkupProcessorTest, AMissingKeyIsAMarkupErrorWithTheLookUpAsCause) {
  WispenMarkupProcessor processor({.testbed = make_testbed()});
  try {
    // "testbed.self" without a dot is no self-reference: it is looked up at `self`. The key path
    // holds a list position, joined as text.
    resolve(processor, "%{testbed.self}", {"devices", "R1", "images", "0"});
    FAIL() << "no MarkupError";
  } catch (const MarkupError& e) {
    EXPECT_STREQ(e.what(),
                 "Caught error while processing testbed markups: \nIndex: "
                 "devices.R1.images.0\nMarkup: %{testbed.self}\n");
    EXPECT_EQ(varnit::kind_name(e.cause()), "MissingKeyError");
  }
}

TEST(WispenMarkupProcessorTest, WithoutATestbedOrRawConfigEveryReferenceGoesToTheFramework) {
  WispenMarkupProcessor without_testbed;
  WispenMarkupProcessor empty_testbed({.testbed = varnit::testbed_loader()});
  for (WispenMarkupProcessor* processor : {&without_testbed, &empty_testbed}) {
    // Not even `self` outside `devices` is checked here.
    EXPECT_EQ(resolve(*processor, "%{testbed.self.os}", {"cleaners"}), "%{testbed.self.os}");
    EXPECT_EQ(resolve(*processor, "%{testbed.a.b.c}", {"devices", "R1"}), "%{testbed.a.b.c}");
  }
}

TEST(WispenMarkupProcessorTest, ANestedReferenceIsMadeToNameTheTestbedAndNothingElseChanges) {
  varnit::TestbedRef testbed = make_testbed(R"(
devices:
  R1:
    os: iosxe
    custom:
      plain: 'see %{devices.R2.x} (devices.R2.x) and %{devices.R3.y}'
      prefixed: 'see %{testbed.devices.R2.x}'
)");
  WispenMarkupProcessor processor({.testbed = testbed});
  EXPECT_EQ(resolve(processor, "%{testbed.devices.R1.custom.plain}", {"cleaners"}),
            "see %{testbed.devices.R2.x} (devices.R2.x) and %{devices.R3.y}");
  EXPECT_EQ(resolve(processor, "%{testbed.devices.R1.custom.prefixed}", {"cleaners"}),
            "see %{testbed.devices.R2.x}");
}

TEST(WispenMarkupProcessorTest, TheLoaderResolvesTheRewrittenReferenceInItsNextRound) {
  WispenMarkupProcessor processor({.testbed = make_testbed()});
  varnit::Value doc = varnit::Value::map(
      {{"devices", varnit::Value::map(
                       {{"R1", varnit::Value::map({{"peer", "%{testbed.self.custom.peer}"}})}})}});
  processor.resolve(doc);
  EXPECT_EQ(doc["devices"]["R1"]["peer"], varnit::Value("second"));
}

}  // namespace
}  // namespace wispen::loader
