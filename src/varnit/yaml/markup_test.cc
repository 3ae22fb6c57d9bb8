#include "varnit/yaml/markup.h"

#include <gtest/gtest.h>

#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

TEST(FindMarkupTest, Table) {
  struct Case {
    const char* text;
    bool found;
    const char* whole;
    const char* kind;
    const char* argument;
  } cases[] = {
      {"x %{a.b} y", true, "%{a.b}", "", "a.b"},
      {"%ENV{HOME}/x", true, "%ENV{HOME}", "ENV", "HOME"},
      {"100% sure {a}", false, "", "", ""},
      {"%{} %{a}", true, "%{a}", "", "a"},
      {"%{a", false, "", "", ""},
      {"%{a{b}} %{c}", true, "%{c}", "", "c"},  // braces do not nest
      {"%env{a}", false, "", "", ""},           // kinds are capital letters
  };
  for (const Case& c : cases) {
    MarkupMatch m = find_markup(c.text);
    ASSERT_EQ(bool(m), c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(m.group(0), c.whole) << c.text;
    EXPECT_EQ(m.group(1), c.kind) << c.text;
    EXPECT_EQ(m.group(2), c.argument) << c.text;
  }
}

TEST(FindMarkupTest, SpansIndexTheSearchedText) {
  MarkupMatch m = find_markup("ab %{x.y} cd");
  EXPECT_EQ(m.span(0).start, 3u);
  EXPECT_EQ(m.span(0).end, 9u);
  EXPECT_EQ(m.span(2).start, 5u);
  EXPECT_EQ(m.span(2).end, 8u);
  EXPECT_THROW(m.span(3), IndexError);
}

TEST(MarkupResolveTest, ReferencesIntoTheDocumentResolveAlsoWhenNested) {
  Value doc = load_yaml_text(
      "base: /images\n"
      "version: 17\n"
      "full: '%{base}/v%{version}'\n"
      "devices:\n"
      "  R1:\n"
      "    images: ['%{full}.bin', '%{flag} %{ratio} %{none}']\n"
      "flag: true\n"
      "ratio: 1.5\n"
      "none: null\n");
  TestbedMarkupProcessor processor;
  processor.resolve(doc);
  EXPECT_EQ(doc["full"], Value("/images/v17"));
  EXPECT_EQ(doc["devices"]["R1"]["images"], Value::list({"/images/v17.bin", "True 1.5 None"}));
}

TEST(MarkupResolveTest, TestbedReferencesAndOtherKindsAreLeftAsWritten) {
  Value doc = Value::map({{"a", "%{testbed.devices.R1.x} %ENV{HOME} %{b}"}, {"b", "B"}});
  TestbedMarkupProcessor processor;
  processor.resolve(doc);
  EXPECT_EQ(doc["a"], Value("%{testbed.devices.R1.x} %ENV{HOME} B"));
}

TEST(MarkupResolveTest, AMissingKeyNamesTheMarkupThePathAndTheFile) {
  Value doc = load_yaml_text("devices:\n  R1:\n    images: ['%{nowhere.x}']\n", "clean.yaml");
  TestbedMarkupProcessor processor;
  try {
    processor.resolve(doc);
    FAIL() << "no MarkupError";
  } catch (const MarkupError& e) {
    EXPECT_STREQ(e.what(),
                 "Markup '%{nowhere.x}' at 'devices.R1.images.0' refers to a missing key");
    EXPECT_EQ(kind_name(e.cause()), "MissingKeyError");
    ASSERT_EQ(e.notes().size(), 1u);
    EXPECT_EQ(e.notes()[0], "in clean.yaml:3:5 at devices.R1.images.0");
  }
}

TEST(MarkupResolveTest, AReferenceCycleEndsAfterTheBoundedRounds) {
  Value doc = Value::map({{"a", "%{b}"}, {"b", "x%{a}"}});
  TestbedMarkupProcessor processor;
  EXPECT_THROW(processor.resolve(doc), MarkupError);
}

TEST(MarkupResolveTest, AValueWithMoreMarkupsThanTheRoundsIsNoCycle) {
  // `nested` comes first, so it meets every markup of `all` unresolved, one level down.
  Value doc = Value::map({{"nested", "<%{all}>"}});
  std::string all, expected;
  for (int i = 0; i < 2 * kMaxMarkupRounds; ++i) {
    doc.as_map().set("k" + std::to_string(i), Value(std::to_string(i)));
    all += "%{k" + std::to_string(i) + "} ";
    expected += std::to_string(i) + " ";
  }
  doc.as_map().set("all", Value(all));
  TestbedMarkupProcessor processor;
  processor.resolve(doc);
  EXPECT_EQ(doc["all"], Value(expected));
  EXPECT_EQ(doc["nested"], Value("<" + expected + ">"));
}

TEST(MarkupResolveTest, AnEmptyMatchYieldsNothing) {
  TestbedMarkupProcessor processor;
  EXPECT_EQ(processor.p_reference_markup(MarkupMatch(), "x", {"a"}), std::nullopt);
}

}  // namespace
}  // namespace varnit
