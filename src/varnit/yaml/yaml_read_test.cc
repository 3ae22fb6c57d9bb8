#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

#include "varnit/core/byte_size.h"
#include "varnit/core/repr.h"
#include "varnit/log/log_handlers.h"
#include "varnit/log/logging.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/testing/yaml_test_support.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using wispen_test::alias_levels_of;
using wispen_test::alias_list;
using wispen_test::char_at;
using wispen_test::deep_mapping;
using wispen_test::filler_then_aliases;
using wispen_test::flow_mapping;
using wispen_test::merging_mappings;

std::string error_of(std::string_view text, std::string_view source = "bad.yaml",
                     AmplificationBudget* budget = nullptr) {
  try {
    load_yaml_text(text, source, budget);
  } catch (const YamlError& e) {
    return e.message();
  }
  return "<no error>";
}

// A large document takes a while to read: a recorded interrupt stops it on the way.
using YamlReadSignals = testing::ProcessTest;

TEST_F(YamlReadSignals, ARecordedInterruptStopsTheParse) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "- item " + std::to_string(i) + "\n";
  install_signal_recorder(SIGINT);
  ::raise(SIGINT);
  EXPECT_THROW(load_yaml_text(text), KeyboardInterrupt);
  EXPECT_EQ(load_yaml_text(text).size(), 10000u);
}

TEST(YamlReadTest, PlainScalarsResolveAsYaml11) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      // booleans in their case forms; other spellings stay text
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"no", false},
      {"NO", false},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"off", false},
      {"Off", false},
      {"y", true},
      {"Y", true},
      {"n", false},
      {"N", false},
      {"tRUE", "tRUE"},
      {"yES", "yES"},
      {"nope", "nope"},
      {"onion", "onion"},
      // nothing
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"~", Value()},
      {"", Value()},
      {"nULL", "nULL"},
      {"~~", "~~"},
      // integers
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"-12", -12},
      {"1_000", 1000},
      {"0b1010", 10},
      {"-0b1_0", -2},
      {"017", 15},
      {"0_17", 15},
      {"0x1F", 31},
      {"0x_1f", 31},
      {"-0x10", -16},
      {"1:30", 90},
      {"-1:30", -90},
      {"190:20:30", 685230},
      {"12:3", 723},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0o17", "0o17"},
      {"09", "09"},
      {"0x", "0x"},
      {"0b", "0b"},
      {"0b12", "0b12"},
      {"0:30", "0:30"},
      {"1:60", "1:60"},
      {"00:11:22:33:44:55", "00:11:22:33:44:55"},
      {"1_", 1},
      {"_1", "_1"},
      {"--1", "--1"},
      {"+", "+"},
      {"1-2", "1-2"},
      {"10.1.1.1", "10.1.1.1"},
      // floats
      {"1.5", 1.5},
      {"1_000.5", 1000.5},
      {"-1.5e+3", -1500.0},
      {"1.0e-2", 0.01},
      {"1.e+2", 100.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1:30.5", 90.5},
      {"-1:30.5", -90.5},
      {"0:30.5", 30.5},
      {".inf", inf},
      {".Inf", inf},
      {".INF", inf},
      {"-.inf", -inf},
      {"+.inf", inf},
      {"1e999.0", "1e999.0"},
      {"1.0e+999", inf},
      {"1.0e999", "1.0e999"},
      {"1e3", "1e3"},
      {"1.5e3", "1.5e3"},
      {".", "."},
      {"1.2.3", "1.2.3"},
      {".nAn", ".nAn"},
      {".infinity", ".infinity"},
      {"-.nan", "-.nan"},
      // other texts
      {"<<", "<<"},
      {"=", "="},
      {"2001-12-14", "2001-12-14"},
      {"R1", "R1"},
  };
  for (const auto& c : cases) {
    Value got = load_yaml_text(std::string("v: ") + c.text)["v"];
    EXPECT_EQ(got.kind(), c.expected.kind()) << c.text << " -> " << repr(got);
    EXPECT_EQ(got, c.expected) << c.text << " -> " << repr(got);
  }
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    Value got = load_yaml_text(std::string("v: ") + nan)["v"];
    EXPECT_TRUE(got.is_double() && std::isnan(got.as_double())) << nan;
  }
}

TEST(YamlReadTest, QuotedScalarsAreTextAndTagsAreHonoured) {
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      {"'yes'", "yes"},
      {"\"1\"", "1"},
      {"'~'", "~"},
      {"''", ""},
      {"!!str 1", "1"},
      {"!!str yes", "yes"},
      {"!!int '12'", 12},
      {"!!int 0x10", 16},
      {"!!float 1", 1.0},
      {"!!float '2.5'", 2.5},
      {"!!bool 'yes'", true},
      {"!!bool Off", false},
      {"!!null ''", Value()},
      {"!!null ~", Value()},
      {"! 12", "12"},
      {"|\n  a\n  b\n", "a\nb\n"},
      {">\n  a\n  b\n", "a b\n"},
  };
  for (const auto& c : cases) {
    Value got = load_yaml_text(std::string("v: ") + c.text)["v"];
    EXPECT_EQ(got.kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(got, c.expected) << c.text;
  }
  Value tagged = load_yaml_text("a: !!map {x: 1}\nb: !!seq [1]");
  EXPECT_EQ(tagged, Value::map({{"a", Value::map({{"x", 1}})}, {"b", Value::list({1})}}));
}

TEST(YamlReadTest, RefusedScalarsNameTheirPosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a: 9223372036854775808", "bad.yaml:1:4: integer out of range: '9223372036854775808'"},
      {"a: -0x8000000000000001", "bad.yaml:1:4: integer out of range"},
      {"a:\n  - !!int abc", "bad.yaml:2:5: invalid value for !!int: 'abc'"},
      {"a: !!bool maybe", "bad.yaml:1:4: invalid value for !!bool: 'maybe'"},
      {"a: !!null x", "bad.yaml:1:4: invalid value for !!null: 'x'"},
      {"a: !custom x", "bad.yaml:1:4: unknown tag '!custom'"},
      {"a: !!binary aGk=", "bad.yaml:1:4: unknown tag '!!binary' for a scalar"},
      {"a: !!set {x: 1}", "bad.yaml:1:4: unknown tag 'tag:yaml.org,2002:set' for a mapping"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.text), StartsWith(c.message)) << c.text;
}

TEST(YamlReadTest, KeysAreTextsAsWritten) {
  Value m = load_yaml_text("1: a\nyes: b\n~: c\n1.50: d\n'q': e\n0x1F: f\n");
  EXPECT_EQ(m.as_map().keys(), (std::vector<std::string>{"1", "yes", "~", "1.50", "q", "0x1F"}));
  Value aliased = load_yaml_text("x: &k name\n*k : v\n");
  EXPECT_EQ(aliased["name"].as_text(), "v");
  EXPECT_THAT(error_of("? [a, b]\n: c\n"),
              StartsWith("bad.yaml:1:3: a mapping or list cannot be a mapping key"));
  EXPECT_THAT(error_of("? {a: 1}\n: c\n"), HasSubstr("cannot be a mapping key"));
  EXPECT_THAT(error_of("l: &l [1]\n*l : c\n"),
              StartsWith("bad.yaml:2:1: a mapping or list cannot"));
}

TEST(YamlReadTest, RepeatedKeyKeepsLastValueInFirstPlace) {
  Value m = load_yaml_text("a: 1\nb: 2\na: 3\n");
  EXPECT_EQ(m.as_map().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m["a"], Value(3));
  EXPECT_EQ(m.as_map().find_entry("a")->mark.line, 3);
}

// A repeated key keeps the later value (stored files rely on it) and is said once, naming the key
// where it sits, the file and both lines: at the top, inside a device, inside a clean step.
struct RepeatedKeyCase {
  const char* name;
  const char* document;
  const char* key;
  int first_line;
  int later_line;
  std::vector<std::string> kept_at;  // where the kept value is
  const char* kept;
};

class RepeatedKeyTest : public ::testing::TestWithParam<RepeatedKeyCase> {};

TEST_P(RepeatedKeyTest, KeepsTheLaterValueAndWarnsOnceNamingTheKeyTheFileAndBothLines) {
  const RepeatedKeyCase& c = GetParam();
  auto capture = std::make_shared<CaptureHandler>();
  get_logger("varnit.yaml").add_handler(capture);
  const std::string source = std::string("inputs/") + c.name + ".yaml";
  Value document = load_yaml_text(c.document, source);
  load_yaml_text(c.document, source);  // a run loads a file more than once
  get_logger("varnit.yaml").remove_handler(capture);
  Value kept = document;
  for (const std::string& key : c.kept_at) kept = kept.is_list() ? kept[std::stoi(key)] : kept[key];
  EXPECT_EQ(kept, Value(c.kept));
  EXPECT_EQ(capture->messages(),
            std::vector<std::string>{fmt::format(
                "{}: the key '{}' is given twice, at line {} and at line {}: the value of line {} "
                "is used",
                source, c.key, c.first_line, c.later_line, c.later_line)});
}

INSTANTIATE_TEST_SUITE_P(
    EveryLevel, RepeatedKeyTest,
    ::testing::Values(
        RepeatedKeyCase{"top",
                        "devices:\n  R1: {os: a}\ntestbed: {}\ndevices:\n  R2: {os: b}\n",
                        "devices",
                        1,
                        4,
                        {"devices", "R2", "os"},
                        "b"},
        RepeatedKeyCase{"device",
                        "devices:\n  R1:\n    os: a\n    type: t\n    os: b\n",
                        "devices.R1.os",
                        3,
                        5,
                        {"devices", "R1", "os"},
                        "b"},
        RepeatedKeyCase{"clean_step",
                        "cleaners:\n  c:\n    module: m\n    steps:\n      - name: x\n"
                        "        image: one\n      - name: y\n        image: two\n"
                        "        image: three\n",
                        "cleaners.c.steps[1].image",
                        8,
                        9,
                        {"cleaners", "c", "steps", "1", "image"},
                        "three"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YamlReadTest, MergeKeys) {
  Value m = load_yaml_text(R"(
base: &base {a: 1, b: 2}
other: &other {b: 20, c: 30, d: 40}
single:
  <<: *base
  a: 10
several:
  x: 0
  <<: [*base, *other]
  c: 3
inline:
  <<: {k: v}
  z: 1
quoted:
  '<<': *base
repeated:
  x: 0
  x: 1
  y: 2
  <<: *other
  z: 3
)");
  EXPECT_EQ(m["single"], Value::map({{"a", 10}, {"b", 2}}));
  EXPECT_EQ(m["single"].as_map().keys(), (std::vector<std::string>{"a", "b"}));
  // explicit keys win, earlier merged mappings win over later ones, merged keys sit at the '<<'
  EXPECT_EQ(m["several"], Value::map({{"x", 0}, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 40}}));
  EXPECT_EQ(m["several"].as_map().keys(), (std::vector<std::string>{"x", "a", "b", "c", "d"}));
  EXPECT_EQ(m["inline"].as_map().keys(), (std::vector<std::string>{"k", "z"}));
  EXPECT_TRUE(m["quoted"].contains("<<"));
  // a repeated key before the '<<' counts once for where the merged keys go
  EXPECT_EQ(m["repeated"].as_map().keys(),
            (std::vector<std::string>{"x", "y", "b", "c", "d", "z"}));
  // entries keep the place their value was read
  EXPECT_EQ(m["single"].as_map().find_entry("b")->mark.line, 2);
  EXPECT_EQ(m["single"].as_map().find_entry("a")->mark.line, 6);
  EXPECT_EQ(m["base"].as_map().size(), 2u);  // the merged mapping itself is untouched

  EXPECT_THAT(error_of("a:\n  <<: 1\n"),
              StartsWith("bad.yaml:2:3: merge key '<<' expects a mapping or a list of mappings"));
  EXPECT_THAT(error_of("b: &b {x: 1}\na:\n  <<: [*b, [1]]\n"), HasSubstr("expects a mapping"));
  EXPECT_THAT(error_of("a:\n  <<:\n"), HasSubstr("expects a mapping"));
}

TEST(YamlReadTest, AliasesShareTheAnchoredValue) {
  Value m = load_yaml_text(R"(
common: &c {x: [1]}
a: *c
b: *c
list: &l [1, 2]
again: *l
scalar: &s hello
copy: *s
)");
  EXPECT_EQ(m["a"].map_ptr(), m["common"].map_ptr());
  EXPECT_EQ(m["b"].map_ptr(), m["common"].map_ptr());
  EXPECT_EQ(m["again"].list_ptr(), m["list"].list_ptr());
  m["a"].as_map().set("y", 2);
  EXPECT_EQ(m["b"]["y"], Value(2));
  EXPECT_EQ(m["copy"], Value("hello"));

  EXPECT_THAT(error_of("a: *nowhere\n"),
              StartsWith("bad.yaml:1:4: found undefined alias 'nowhere'"));
  EXPECT_THAT(error_of("a: &a [1, *a]\n"),
              StartsWith("bad.yaml:1:11: alias 'a' refers to a node that contains it"));
  EXPECT_THAT(error_of("a: &a {b: {c: *a}}\n"), HasSubstr("contains it"));
  // an anchor redefined inside the node that first carried it names the inner node
  Value redefined = load_yaml_text("a: &x [&x 1, *x]\nb: *x\n");
  EXPECT_EQ(redefined["a"], Value::list({1, 1}));
  EXPECT_EQ(redefined["b"], Value(1));
}

TEST(YamlReadTest, EntriesRecordWhereTheirKeysWereRead) {
  Value m = load_yaml_text("devices:\n  R1:\n    os: iosxe\n    list: [{k: v}]\n", "clean.yaml");
  const Map::Entry* devices = m.as_map().find_entry("devices");
  const Map::Entry* r1 = m["devices"].as_map().find_entry("R1");
  const Map::Entry* os = m["devices"]["R1"].as_map().find_entry("os");
  const Map::Entry* k = m["devices"]["R1"]["list"][0].as_map().find_entry("k");
  EXPECT_EQ(devices->mark.str(), "clean.yaml:1:1");
  EXPECT_EQ(r1->mark.str(), "clean.yaml:2:3");
  EXPECT_EQ(os->mark.str(), "clean.yaml:3:5");
  EXPECT_EQ(k->mark.str(), "clean.yaml:4:13");
  EXPECT_EQ(devices->mark.file.get(), os->mark.file.get());  // one file name per document
}

TEST(YamlReadTest, SyntaxErrorsNameFileLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a: b: c\n", "bad.yaml:1:5: mapping values are not allowed in this context"},
      {"a: 1\n b: 2\n", "bad.yaml:2:3: mapping values are not allowed in this context"},
      {"a: [1, 2\nb: 3\n", "bad.yaml:2:2: did not find expected ',' or ']'"},
      {"a: 'open\n", "bad.yaml:2:1: found unexpected end of stream"},
      {"a: 1\n---\nb: 2\n", "bad.yaml:2:1: expected a single document, but found another"},
      {"a: \"\xff\"\n", "bad.yaml:1:5: invalid leading UTF-8 octet (byte 0xff)"},
      {"a:\n\tb: 1\n", "bad.yaml:2:1: found character that cannot start any token"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.text), StartsWith(c.message)) << c.text;
  // the context of the problem follows it
  EXPECT_THAT(error_of("a: [1, 2\nb: 3\n"),
              HasSubstr("while parsing a flow sequence at line 1, column 4"));
}

TEST(YamlReadTest, EmptyDocumentsAreNothing) {
  for (const char* text : {"", "# only a comment\n", "---\n", "--- \n...\n"}) {
    EXPECT_TRUE(load_yaml_text(text).is_none()) << text;
  }
  EXPECT_EQ(load_yaml_text("--- 5\n"), Value(5));
  EXPECT_EQ(load_yaml_text("- a\n- {}\n- []\n"), Value::list({"a", Value::map(), Value::list()}));
}

// Documents whose aliases stand for more than they take, each made from a count of aliases (or
// of levels): a few of them load, many are refused at the alias that passes the bound.
struct AliasShape {
  const char* what;
  std::function<std::string(int)> text;
  int loads;         // a count whose document loads
  int refused;       // a count whose document is refused
  int refused_line;  // where, for `refused`
  bool merges;       // merge keys copy entries, so the measure only bounds what they add
};

std::string long_text(size_t bytes) { return std::string(bytes, 't'); }

const std::vector<AliasShape>& alias_shapes() {
  static const std::vector<AliasShape> shapes = {
      {"aliases to a list of texts",
       [](int n) {
         std::string items = "[" + long_text(1000);
         for (int i = 1; i < 40; ++i) items += ", " + long_text(1000);
         return "s: &s " + items + "]\n" + alias_list("l", "s", n);
       },
       20, 400, 2, false},
      {"aliases to a mapping, as mapping values",
       [](int n) {
         std::string text = "m: &m " + flow_mapping(40, 1000) + "\nl: {";
         for (int i = 0; i < n; ++i) text += fmt::format("{}e{}: *m", i ? ", " : "", i);
         return text + "}\n";
       },
       20, 400, 2, false},
      {"levels of a hundred aliases to {}",
       [](int levels) { return alias_levels_of("{}", levels, 100); }, 2, 3, 4, false},
      {"levels of ten aliases to a list of ten {}",
       [](int levels) {
         return alias_levels_of("[{}, {}, {}, {}, {}, {}, {}, {}, {}, {}]", levels, 10);
       },
       3, 8, 5, false},
      {"a doubling chain",
       [](int levels) { return alias_levels_of("[" + long_text(64) + "]", levels, 2); }, 10, 40, 15,
       false},
      {"aliases to a long text, past a hundred times it",
       [](int n) { return "s: &s " + long_text(100'000) + "\n" + alias_list("l", "s", n); }, 90,
       110, 2, false},
      {"a long text as the key of many mappings",
       [](int n) {
         std::string text = "k: &k " + long_text(100'000) + "\nl: [";
         for (int i = 0; i < n; ++i) text += fmt::format("{}{{*k : {}}}", i ? ", " : "", i);
         return text + "]\n";
       },
       50, 1000, 2, false},
      {"aliases to a deep mapping",
       [](int n) { return deep_mapping("d", "d", 50) + alias_list("l", "d", n); }, 10, 4900, 2,
       false},
      {"aliases written deep",
       [](int n) {
         std::string text = "s: &s [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\ndeep: ";
         for (int i = 0; i < 50; ++i) text += "{a: ";
         text += alias_list("", "s", n).substr(2, std::string::npos);
         text.pop_back();  // the line end, before the closing braces
         return text + std::string(50, '}') + "\n";
       },
       10, 10000, 2, false},
      {"merge keys", [](int n) { return merging_mappings(n, "<<: *b, own: 1"); }, 20, 400, 2, true},
      {"merge keys taking a list of aliases",
       [](int n) { return merging_mappings(n, "<<: [*b, *b, *b]"); }, 10, 200, 2, true},
  };
  return shapes;
}

// Every shape: what a document read is at most what it holds, and with what its aliases added at
// least what it expands to (so none escapes the measure), exactly that without merge keys; a
// document expanding far past both bounds is refused at an alias, before anything is expanded.
TEST(YamlReadTest, AliasShapesAreMeasuredInFullAndRefusedAtTheAliasThatPassesTheBound) {
  for (const AliasShape& shape : alias_shapes()) {
    SCOPED_TRACE(shape.what);
    // The measure itself, its credit for what was read not capped by the length of the text.
    AmplificationBudget budget(
        "it", {.max_read_credit_per_character = std::numeric_limits<uint64_t>::max()});
    Value loaded = load_yaml_text(shape.text(shape.loads), "ok.yaml", &budget);
    // Never more read than the document holds (which would raise its own bound), never less
    // counted than it expands to.
    EXPECT_LE(budget.read(), held_footprint(loaded));
    if (shape.merges) {
      EXPECT_GE(budget.read() + budget.added(), value_footprint(loaded));
    } else {
      EXPECT_EQ(budget.read() + budget.added(), value_footprint(loaded));
    }
    EXPECT_GT(budget.added(), 0u);

    const std::string refused = shape.text(shape.refused);
    const std::string message = error_of(refused);
    int line = 0, column = 0;
    ASSERT_EQ(std::sscanf(message.c_str(), "bad.yaml:%d:%d:", &line, &column), 2) << message;
    EXPECT_EQ(line, shape.refused_line) << message;
    EXPECT_EQ(char_at(refused, line, column), '*') << message;  // an alias
    EXPECT_THAT(message, HasSubstr(": document refused: its aliases expand it past both 8 MiB "
                                   "(8388608 bytes) and 100 times the "));
  }
}

// What is read and what aliases add, at the values' depth: an alias counts what it names as a copy
// at its own place would take.
TEST(YamlReadTest, AnAliasCountsWhatItNamesAtItsOwnDepth) {
  struct Case {
    const char* text;
    const char* path;  // of the alias, dotted
    size_t depth;
  } cases[] = {
      {"s: &s [a, [b, c]]\nl: [*s]\n", "l.0", 2},
      {"s: &s {a: [b, {c: d}]}\nd: {e: {f: *s}}\n", "d.e.f", 3},
      {"s: &s [1]\nd: [[[[*s]]]]\n", "d.0.0.0.0", 5},
      {"d: [[[[&s [1, {a: b}]]]]]\nl: *s\n", "l", 1},
      {"s: &s text\nl: [[*s]]\n", "l.0.0", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AmplificationBudget budget;
    Value loaded = load_yaml_text(c.text, "ok.yaml", &budget);
    Value aliased = loaded;
    std::string path = c.path;
    for (size_t start = 0; start <= path.size();) {
      size_t dot = std::min(path.find('.', start), path.size());
      std::string step = path.substr(start, dot - start);
      aliased = aliased.is_list() ? Value(aliased[std::stoi(step)]) : Value(aliased[step]);
      start = dot + 1;
    }
    EXPECT_EQ(budget.added(), value_footprint(aliased, c.depth));
  }
}

// The documents read for one load share its budget: what their aliases add together is bounded,
// by what they read together.
TEST(YamlReadTest, DocumentsOfOneLoadShareItsBudget) {
  // 800 aliases to 10 KB of text: within 8 MiB alone, not twice
  const std::string eight_mb = "s: &s [" + long_text(10'000) + "]\n" + alias_list("l", "s", 800);
  // 5,000 aliases to it: far past a hundred times itself
  const std::string fifty_mb = "s: &s [" + long_text(10'000) + "]\n" + alias_list("l", "s", 5000);
  const std::string plain_mib = "notes: " + long_text(size_t{1} << 20) + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> documents;
    bool refused;  // the last document
  } cases[] = {
      {"one document within the threshold", {eight_mb}, false},
      {"two documents past it together", {eight_mb, eight_mb}, true},
      {"past a hundred times what it read", {fifty_mb}, true},
      {"within a hundred times what the load read", {plain_mib, fifty_mb}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AmplificationBudget budget("the clean information");
    std::string outcome;
    for (const std::string& document : c.documents) outcome = error_of(document, "b.yaml", &budget);
    if (!c.refused) {
      EXPECT_EQ(outcome, "<no error>");
      continue;
    }
    EXPECT_THAT(outcome, StartsWith("b.yaml:2:"));
    EXPECT_THAT(outcome, HasSubstr("document refused: its aliases expand the clean information "
                                   "past both 8 MiB (8388608 bytes) and 100 times the "));
  }
}

// A text is credited as read no more than 8 times its length, however much its values hold: filler
// of small nodes first (some 20 to 40 times its text in memory) buys no allowance for the aliases
// after it. Each shape's aliases add half as much again as the capped credit allows, and less than
// what the filler would have bought uncapped.
TEST(YamlReadTest, FillerOfSmallNodesBuysNoAllowance) {
  constexpr size_t kAliasedTextBytes = 10'000;
  const char* fillers[] = {"{}", "[]", "{a: {}}", "[[[[[]]]]]", "{a: [], b: {}}"};
  for (const char* filler : fillers) {
    SCOPED_TRACE(filler);
    // 25 KB of filler: the capped credit allows some 28 MB, past the threshold.
    const int count = static_cast<int>(25'000 / (std::strlen(filler) + 2));
    const size_t text_bytes = filler_then_aliases(filler, count, kAliasedTextBytes, 0).size();
    const int aliases = static_cast<int>(3 * kMaxAmplification * kMaxReadCreditPerCharacter *
                                         text_bytes / 2 / kAliasedTextBytes);
    const std::string text = filler_then_aliases(filler, count, kAliasedTextBytes, aliases);

    AmplificationBudget uncapped(
        "it", {.max_read_credit_per_character = std::numeric_limits<uint64_t>::max()});
    EXPECT_EQ(error_of(text, "bad.yaml", &uncapped), "<no error>");
    AmplificationBudget capped;
    const std::string message = error_of(text, "bad.yaml", &capped);
    int line = 0, column = 0;
    ASSERT_EQ(std::sscanf(message.c_str(), "bad.yaml:%d:%d:", &line, &column), 2) << message;
    EXPECT_EQ(line, 3) << message;
    EXPECT_EQ(char_at(text, line, column), '*') << message;
    EXPECT_THAT(message, HasSubstr("document refused: its aliases expand it past both 8 MiB"));
    EXPECT_LE(capped.read(), kMaxReadCreditPerCharacter * text_bytes);
  }
}

// Each shape of input nests `depth` levels deep (the document's own mapping or list counted), and
// says where the level past kMaxInputNestingDepth starts when it nests one deeper.
struct NestingShape {
  const char* name;
  std::function<std::string(size_t depth)> text;
  std::function<std::string(size_t depth)> where;
};

std::string repeated(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(InputNesting, TheBoundHoldsForEveryShapeAndAliasesCountAsDeepAsWhatTheyName) {
  const size_t half = kMaxInputNestingDepth / 2;
  const NestingShape shapes[] = {
      {"flow lists", [](size_t d) { return repeated("[", d) + repeated("]", d); },
       [](size_t) { return fmt::format("1:{}", kMaxInputNestingDepth + 1); }},
      {"flow mappings", [](size_t d) { return repeated("{a: ", d) + "x" + repeated("}", d); },
       [](size_t) { return fmt::format("1:{}", 4 * kMaxInputNestingDepth + 1); }},
      {"block lists", [](size_t d) { return repeated("- ", d) + "x\n"; },
       [](size_t) { return fmt::format("1:{}", 2 * kMaxInputNestingDepth + 1); }},
      {"block mappings",
       [](size_t d) {
         std::string text;
         for (size_t i = 0; i + 1 < d; ++i) text += std::string(i, ' ') + "a:\n";
         return text + std::string(d - 1, ' ') + "a: x\n";
       },
       [](size_t) {
         return fmt::format("{}:{}", kMaxInputNestingDepth + 1, kMaxInputNestingDepth + 1);
       }},
      // The anchored list is `half` deep; the alias stands inside the document's mapping and
      // d - half - 1 lists.
      {"alias to a deep list",
       [=](size_t d) {
         size_t around = d - half - 1;
         return "a: &d " + repeated("[", half) + repeated("]", half) +
                "\nb: " + repeated("[", around) + "*d" + repeated("]", around) + "\n";
       },
       [=](size_t d) { return fmt::format("2:{}", 4 + d - half - 1); }},
      // An anchored mapping holding an alias to a deep list is as deep as both together.
      {"alias to a node holding an alias",
       [=](size_t d) {
         size_t around = d - half - 2;
         return "a: &d " + repeated("[", half) + repeated("]", half) +
                "\nc: &c {k: *d}\nb: " + repeated("[", around) + "*c" + repeated("]", around) +
                "\n";
       },
       [=](size_t d) { return fmt::format("3:{}", 4 + d - half - 2); }},
      // A merge key's value counts where it is written: the mapping `m` and its `<<` alias to
      // `base`, which is one mapping around a list of d - 3 levels.
      {"merge key",
       [](size_t d) {
         return "base: &b {x: " + repeated("[", d - 3) + repeated("]", d - 3) + "}\nm: {<<: *b}\n";
       },
       [](size_t) { return std::string("2:9"); }},
  };
  for (const NestingShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_NO_THROW(load_yaml_text(shape.text(kMaxInputNestingDepth)));
    EXPECT_THAT(
        error_of(shape.text(kMaxInputNestingDepth + 1)),
        StartsWith(fmt::format("bad.yaml:{}: lists and mappings nested deeper than {} "
                               "levels",
                               shape.where(kMaxInputNestingDepth + 1), kMaxInputNestingDepth)));
  }
}

TEST(InputNesting, AValueAtTheBoundIsReadWhole) {
  std::string text =
      repeated("[", kMaxInputNestingDepth - 1) + "[x]" + repeated("]", kMaxInputNestingDepth - 1);
  Value v = load_yaml_text(text);
  for (size_t level = 1; level < kMaxInputNestingDepth; ++level) v = v[0];
  EXPECT_EQ(v, Value::list({"x"}));
}

TEST(YamlReadTest, FilesAreReadWithTheirPathAsSource) {
  const wispen_test::TempDir dir;  // of this test's own: runs side by side share no file
  std::string path = (dir.path / "yaml_read_test.yaml").string();
  std::ofstream(path) << "devices:\n  R1: {os: iosxe}\n";
  Value m = load_yaml_file(path);
  EXPECT_EQ(m["devices"]["R1"]["os"], Value("iosxe"));
  EXPECT_EQ(m.as_map().find_entry("devices")->mark.str(), path + ":1:1");
  std::ofstream(path) << "a: [\n";
  try {
    load_yaml_file(path);
    ADD_FAILURE() << "no error";
  } catch (const YamlError& e) {
    EXPECT_THAT(e.message(), StartsWith(path + ":2:1:"));
  }
  std::remove(path.c_str());
  try {
    load_yaml_file(path);
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.message(), "cannot read '" + path + "': No such file or directory");
  }
  EXPECT_THROW(load_yaml_file(dir.path.string()), OsError);  // a directory
}

}  // namespace
}  // namespace varnit
