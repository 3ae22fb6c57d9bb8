/*
 * Checks `find_markup`, `replace_markup` and `TestbedMarkupProcessor` on small texts and
 * documents. `resolve` walks a document in order and changes it in place, so the position of a key
 * decides whether a string meets its value raw or already resolved; several tests order their keys
 * with that in mind. The bounds on nesting, value size and growth are tried from both sides. Two
 * subclasses override `p_reference_markup` to record the calls or to raise a signal during one,
 * then leave the work to the base.
 */
#include "varnit/yaml/markup.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

// In "100% sure {a}" the space after the '%' ends the possible markup, so the later brace opens
// nothing.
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

// The '%' is at 3, the '{' at 4 and the '}' at 8. Ends are exclusive, so the whole is [3, 9) and
// the argument [5, 8).
TEST(FindMarkupTest, SpansIndexTheSearchedText) {
  MarkupMatch m = find_markup("ab %{x.y} cd");
  EXPECT_EQ(m.span(0).start, 3u);
  EXPECT_EQ(m.span(0).end, 9u);
  EXPECT_EQ(m.span(2).start, 5u);
  EXPECT_EQ(m.span(2).end, 8u);
  EXPECT_THROW(m.span(3), IndexError);
}

// Values that are not texts go in as `repr` prints them, hence True and None for true and null.
// `full` stands before `devices`, so it is already "/images/v17" when the image names refer to it.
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

// Both markups left as written come before "%{b}", which shows that keeping them does not stop the
// reading.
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

// The values of both markups are remembered after their first resolution, but the nesting level
// still rises by one each time a value is read in. The markup found at level 17 is past the 16
// allowed and ends the loop.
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

// `text` resolved the plain way: after each markup resolved, the string is searched again from its
// start. The measure for the real resolution, which reads each character once.
std::optional<std::string> resolved_by_searching_again(const Value& document, std::string text) {
  // `from` moves past markups left as written; a replacement sets it back to 0, because the new
  // text may complete a markup with what stands before it.
  for (size_t from = 0; MarkupMatch match = find_markup(text, from);) {
    std::string reference = match.group(2);
    const Value* value = document.as_map().find(reference);
    if (match.group(1) != "" || reference.rfind("testbed.", 0) == 0) {
      from = match.span(0).end;  // left as written
      continue;
    }
    if (!value) return std::nullopt;
    text = replace_markup(text, match, TestbedMarkupProcessor::markup_text(*value));
    from = 0;
  }
  return text;
}

// With 13 atoms and up to three in a row there are 1 + 13 + 169 + 2197 = 2380 texts, each compared
// with the plain search.
TEST(MarkupResolveTest, AResolvedValueIsReadAgainAsThoughTheStringWereSearchedFromItsStart) {
  // Values that complete markups with the text around them, before and after.
  const Value values = Value::map(
      {{"a", "b"}, {"b", "%{"}, {"c", "}"}, {"d", "{a}"}, {"e", "%{a}"}, {"f", "a"}, {"g", "x%"}});
  const std::vector<std::string> atoms = {
      "%",    "{",    "}",    "a",       "%{a}",         "%{b}",   "%{c}",
      "%{d}", "%{e}", "%{g}", "%ENV{a}", "%{testbed.a}", "%{%{f}}"};
  std::vector<std::string> texts{""};
  for (size_t begin = 0, length = 0; length < 3; ++length) {
    // Fixed before the loop adds to `texts`, so each round extends just the texts of the round
    // before.
    size_t end = texts.size();
    for (size_t i = begin; i < end; ++i) {
      for (const std::string& atom : atoms) texts.push_back(texts[i] + atom);
    }
    begin = end;
  }
  TestbedMarkupProcessor processor;
  for (const std::string& text : texts) {
    // `v` goes in first, so it is resolved while the other values are still as written, which is
    // how the plain search sees them. The one reference among those values, in `e`, has its key,
    // so a missing key can only come from `v`.
    Value document = Value::map({{"v", text}});
    for (const Map::Entry& entry : values.as_map()) document.as_map().set(entry.key, entry.value);
    std::optional<std::string> expected = resolved_by_searching_again(values, text);
    try {
      processor.resolve(document);
      ASSERT_EQ(document["v"].as_text(), expected.value_or("(a missing key)")) << text;
    } catch (const MarkupError& e) {
      ASSERT_FALSE(expected) << text << ": " << e.what();
      // Cycles and oversized texts raise a MarkupError too; the cause tells a missing key from
      // them.
      ASSERT_EQ(kind_name(e.cause()), "MissingKeyError") << text;
    }
  }
}

TEST(MarkupResolveTest, NestingPastTheRoundsIsACycleAndUpToThemIsNot) {
  // k0 refers to k1, which refers to k2, and so on; the last is plain text.
  auto chain = [](int links) {
    Value document = Value::map();
    for (int i = 0; i < links; ++i) {
      document.as_map().set("k" + std::to_string(i), "%{k" + std::to_string(i + 1) + "}");
    }
    document.as_map().set("k" + std::to_string(links), "end");
    return document;
  };
  TestbedMarkupProcessor processor;
  // With 17 links the last reference, in k16, is found at level 16 and allowed, and "end" is read
  // at level 17. One link more puts a reference at level 17, which fails.
  Value deepest = chain(kMaxMarkupRounds + 1);
  processor.resolve(deepest);
  EXPECT_EQ(deepest["k0"], Value("end"));
  Value too_deep = chain(kMaxMarkupRounds + 2);
  try {
    processor.resolve(too_deep);
    FAIL() << "no MarkupError";
  } catch (const MarkupError& e) {
    // The doubled braces are fmt's escape for single ones; the message ends with the string as
    // written, "%{k1}".
    EXPECT_EQ(std::string(e.what()),
              fmt::format("Markups at 'k0' still unresolved after {} rounds (a reference cycle?): "
                          "%{{k1}}",
                          kMaxMarkupRounds));
  }
}

// `all` takes 128 resolutions, 64 refs and the 64 plains they bring in, yet no markup lies deeper
// than level 1. The bound is on depth, not on the number of resolutions.
TEST(MarkupResolveTest, ManyMarkupsThatEachBringOneInAreNoCycle) {
  Value document = Value::map({{"all", ""}});
  std::string all, expected;
  for (int i = 0; i < 4 * kMaxMarkupRounds; ++i) {
    std::string n = std::to_string(i);
    document.as_map().set("ref" + n, "%{plain" + n + "}");
    document.as_map().set("plain" + n, n);
    all += "%{ref" + n + "} ";
    expected += n + " ";
  }
  document.as_map().set("all", all);  // first, so it meets every ref unresolved
  TestbedMarkupProcessor processor;
  processor.resolve(document);
  EXPECT_EQ(document["all"], Value(expected));
}

// A processor that records what it is handed.
class RecordingProcessor : public TestbedMarkupProcessor {
 public:
  std::optional<std::string> p_reference_markup(const MarkupMatch& match, const std::string& data,
                                                const MarkupIndex& index,
                                                const Map* locations) override {
    handed.push_back(data);
    // The match must cover all of `data`, which shows that the markup came without the text around
    // it.
    EXPECT_EQ(match.group(0), data);
    return TestbedMarkupProcessor::p_reference_markup(match, data, index, locations);
  }
  std::vector<std::string> handed;
};

TEST(MarkupResolveTest, EachDistinctMarkupIsHandedOverOnceAndAlone) {
  // Handing the whole string over for each markup, or a markup once per occurrence, costs time in
  // proportion to the square of the string.
  Value document = Value::map({{"all", ""}, {"twice", "%{v0}%{v0}"}});
  std::string all, expected;
  std::vector<std::string> distinct;
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    document.as_map().set("v" + n, n);
    all += "%{v" + n + "}%{testbed.x}%{twice}";
    expected += n + "%{testbed.x}00";
    // The markup inside `twice` adds nothing here: "%{v0}" was already resolved earlier in the
    // same string. "%{testbed.x}" is handed over once as well, since being left as written is
    // remembered too.
    distinct.push_back("%{v" + n + "}");
    if (i == 0) distinct.insert(distinct.end(), {"%{testbed.x}", "%{twice}"});
  }
  document.as_map().set("all", all);
  RecordingProcessor processor;
  processor.resolve(document);
  EXPECT_EQ(document["all"], Value(expected));
  // "twice" is resolved once more as a value of its own.
  distinct.push_back("%{v0}");
  EXPECT_EQ(processor.handed, distinct);
}

// A value fits when it is no longer than (limit - 3) / 2. For limit 11 that is 4; for limit 12 it
// is still 4, so a value of 5, which would make 13 characters, fails. The kept text is compared
// first because limit - 3 would wrap around for a limit of 0.
TEST(ReplaceMarkupTest, TheLimitBoundsTheWholeResult) {
  const std::string data = "a%{x}b%{x}c";  // three characters kept, two occurrences
  MarkupMatch match = find_markup(data);
  struct Case {
    size_t value_size;
    size_t limit;
    bool fits;
  } cases[] = {
      {0, 0, false},                   // the kept text alone is past the limit
      {0, 3, true},   {4, 11, true},   // exactly at the limit
      {4, 10, false}, {5, 12, false},  // one past, rounded down per occurrence
  };
  for (const Case& c : cases) {
    std::string value(c.value_size, 'v');
    SCOPED_TRACE(::testing::Message() << c.value_size << " into " << c.limit);
    if (c.fits) {
      EXPECT_EQ(replace_markup(data, match, value, c.limit), "a" + value + "b" + value + "c");
    } else {
      EXPECT_THROW(replace_markup(data, match, value, c.limit), MarkupTooLargeError);
    }
  }
}

// The length counts what is still unread, so `grow` fails at its fourth markup: "x", four seeds
// and the last "%{seed}" would make 4 MiB + 8 bytes. The document is changed only once a whole
// string is resolved, so `ok` keeps its result and `grow` its old text.
TEST(MarkupResolveTest, AValueGrownPastTheBoundFailsNamingTheKeyAndTheBound) {
  const size_t mib = size_t{1} << 20;
  Value doc = Value::map({{"seed", std::string(mib, 's')},
                          {"ok", "%{seed}%{seed}%{seed}"},
                          {"grow", "x%{seed}%{seed}%{seed}%{seed}%{seed}"}});
  TestbedMarkupProcessor processor;
  try {
    processor.resolve(doc);
    FAIL() << "no MarkupTooLargeError";
  } catch (const MarkupTooLargeError& e) {
    EXPECT_EQ(doc["ok"].as_text().size(), 3 * mib);
    EXPECT_EQ(doc["grow"], Value("x%{seed}%{seed}%{seed}%{seed}%{seed}"));
    EXPECT_THAT(e.what(), ::testing::StartsWith("Markup '%{seed}' at 'grow' makes its value longer "
                                                "than 4 MiB (4194304 bytes)"));
  }
}

TEST(MarkupResolveTest, TheTextAddedToOneDocumentIsBoundedInAll) {
  // No single value passes its bound, but together they add more than the document's.
  const size_t mib = size_t{1} << 20;
  Value doc = Value::map({{"big", std::string(mib, 'b')}});
  size_t values = kMaxMarkupGrowthBytes / mib + 2;
  for (size_t i = 0; i < values; ++i) doc.as_map().set("k" + std::to_string(i), "%{big}");
  TestbedMarkupProcessor processor;
  try {
    processor.resolve(doc);
    FAIL() << "no MarkupTooLargeError";
  } catch (const MarkupTooLargeError& e) {
    // Each value adds 1 MiB less the 6 characters of "%{big}". The 64 values k0 to k63 thus stay
    // 384 bytes under 64 MiB, and k64 is the first to pass it.
    std::string key = "k" + std::to_string(kMaxMarkupGrowthBytes / mib);
    EXPECT_THAT(e.what(), ::testing::StartsWith("Markup '%{big}' at '" + key +
                                                "' takes the text that markups add to the "
                                                "document past 64 MiB (67108864 bytes)"));
  }
  // The budget is the document's: the next document starts afresh.
  Value small = Value::map({{"big", std::string(mib, 'b')}, {"k", "%{big}"}});
  // The same processor is used after its failure, so a growth count left over from the first
  // document would show here.
  processor.resolve(small);
  EXPECT_EQ(small["k"].as_text().size(), mib);
}

// A processor that records an interrupt while it resolves its first markup, as a Control-C
// arriving in the middle of a long resolution.
class InterruptedProcessor : public TestbedMarkupProcessor {
 public:
  std::optional<std::string> p_reference_markup(const MarkupMatch& match, const std::string& data,
                                                const MarkupIndex& index,
                                                const Map* locations) override {
    // The signal is handled before `raise` returns, so it is already recorded when this first call
    // goes on to resolve its markup.
    if (++calls == 1) ::raise(SIGINT);
    return TestbedMarkupProcessor::p_reference_markup(match, data, index, locations);
  }
  int calls = 0;
};

using MarkupResolveSignals = testing::ProcessTest;

// The first call finishes and `a` gets its value. The recorded signal is acted on at the markup of
// `b`, before that is handed over, so there is no second call and `b` stays as written.
TEST_F(MarkupResolveSignals, AnInterruptRecordedMidwayEndsTheResolutionAtTheNextMarkup) {
  Value doc = Value::map({{"v", "1"}, {"a", "%{v}"}, {"b", "%{v}"}});
  // Must come before `resolve`: without a handler, SIGINT would by default end the test process.
  install_signal_recorder(SIGINT);
  InterruptedProcessor processor;
  EXPECT_THROW(processor.resolve(doc), KeyboardInterrupt);
  EXPECT_EQ(processor.calls, 1);
  EXPECT_EQ(doc["b"], Value("%{v}"));
}

// An empty match is turned away before the document is looked at, so this works outside `resolve`.
TEST(MarkupResolveTest, AnEmptyMatchYieldsNothing) {
  TestbedMarkupProcessor processor;
  EXPECT_EQ(processor.p_reference_markup(MarkupMatch(), "x", {"a"}), std::nullopt);
}

}  // namespace
}  // namespace varnit
