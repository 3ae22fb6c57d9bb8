/*
 * Dumps values to YAML and compares the text literally, or loads it back and compares the value.
 * Plain values go through dump_yaml, handles also through pretty_dump_yaml, and the streaming test
 * holds the sink form against the form that returns a text. Failures are provoked as well: a
 * recorded signal, a throwing sink, invalid UTF-8, handles and a list that contains itself. Each
 * test builds its own values; only the signal test uses a fixture, as it changes how the process
 * handles SIGINT.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "varnit/process/signals.h"
#include "varnit/testing/fake_handles_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

using ::testing::HasSubstr;

// A large document takes a while to write: a recorded interrupt stops it on the way, both where it
// has many nodes and where it has few long texts.
using YamlWriteSignals = testing::ProcessTest;

TEST_F(YamlWriteSignals, ARecordedInterruptStopsTheDump) {
  // 10000 short items pass 4096 events with well under 1 MiB of text, while three texts of 2 MiB
  // take about a dozen events, so each list reaches a different one of the emitter's two checks.
  List many(10000, Value("item"));
  List long_texts(3, Value(std::string(size_t{2} << 20, 'x')));
  install_signal_recorder(SIGINT);
  for (const List& items : {many, long_texts}) {
    Value document = Value::map({{"items", Value(items)}, {"last", "end"}});
    ::raise(SIGINT);
    EXPECT_THROW(dump_yaml(document), KeyboardInterrupt);
    // The first dump used up the recorded interrupt, so the second one runs to its end.
    EXPECT_THAT(dump_yaml(document), HasSubstr("last: end"));
  }
}

TEST(YamlWriteTest, BlockLayoutKeepsKeyOrder) {
  // R2 stands before R1 so that a sorted output would fail. Empty collections come out as [] and
  // {}, and the key "on" is quoted while the bool true is not.
  Value v =
      Value::map({{"devices", Value::map({{"R2", Value::map({{"os", "iosxe"},
                                                             {"images", Value::list({"a.bin"})},
                                                             {"empty", Value::list()}})},
                                          {"R1", Value::map()}})},
                  {"count", 2},
                  {"ratio", 0.5},
                  {"on", true},
                  {"none", Value()},
                  {"rows", Value::list({Value::map({{"a", 1}, {"b", 2}}), Value::list({3})})}});
  EXPECT_EQ(dump_yaml(v),
            "devices:\n"
            "  R2:\n"
            "    os: iosxe\n"
            "    images:\n"
            "    - a.bin\n"
            "    empty: []\n"
            "  R1: {}\n"
            "count: 2\n"
            "ratio: 0.5\n"
            "'on': true\n"
            "none: null\n"
            "rows:\n"
            "- a: 1\n"
            "  b: 2\n"
            "- - 3\n");
  EXPECT_EQ(dump_yaml(Value("text")), "text\n");
  EXPECT_EQ(dump_yaml(Value::map()), "{}\n");
}

TEST(YamlWriteTest, TextsThatWouldReadAsAnotherTypeAreQuoted) {
  // YAML 1.1 takes these for something other than text: 017 is octal for 15, 1:30 is 90 in base
  // 60, and << is the merge key.
  for (const char* text : {"yes",    "No",  "on", "OFF", "y",     "n",    "true", "False", "null",
                           "~",      "",    "1",  "-1",  "+7",    "0x1F", "017",  "0b11",  "1:30",
                           "1:30.5", "1.5", "1.", ".5",  "1_000", ".nan", ".inf", "-.Inf", "<<"}) {
    std::string out = dump_yaml(Value::map({{"v", text}}));
    EXPECT_EQ(out, "v: '" + std::string(text) + "'\n") << text;
  }
  // Texts that only look numeric stay plain.
  for (const char* text : {"1e3", "0o17", "10.1.1.1", "1.2.3", "09", "R1", "2001-12-14", "="}) {
    // YAML 1.1 wants a point in a float, which 1e3 lacks, writes octal as 017 and not 0o17, and
    // has no digit 9 in octal, so 09 is no number.
    EXPECT_EQ(dump_yaml(Value(text)), std::string(text) + "\n") << text;
  }
}

TEST(YamlWriteTest, DumpThenLoadGivesTheSameValue) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Value> values = {
      "yes",
      "no",
      "on",
      "off",
      "y",
      "n",
      "true",
      "True",
      "null",
      "~",
      "",
      "1",
      "-1",
      "0x1F",
      "017",
      "1:30",
      "1.5",
      ".nan",
      ".inf",
      "1e3",
      "<<",
      "- a",
      "a: b",
      "a:b",
      "#x",
      "x #y",
      " lead",
      "trail ",
      "  ",
      "multi\nline",
      "multi\nline\n",
      "ends\n\n",
      "\nstarts",
      "  indented\nmore",
      "trailing space \nnext",
      "tab\there",
      "quote'in",
      "dq\"in",
      "back\\slash",
      "ünïcödé ✓",
      "@at",
      "%pct",
      "*star",
      "&amp",
      "!bang",
      "|pipe",
      ">gt",
      "[x]",
      "{x}",
      "?",
      "? q",
      "-",
      ":",
      "x:",
      "- ",
      ",",
      "`tick",
      "ctl\x01char",
      "del\x7f",
      "cr\rlf",
      "\xc2\x85nel",
      "very long text " + std::string(300, 'x'),
      0,
      -5,
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int64_t>::min(),
      0.0,
      0.1,
      1.0,
      -2.5,
      1e20,
      1e-7,
      123456789.123,
      1e16,
      5e-324,
      1.7976931348623157e308,
      inf,
      -inf,
      true,
      false,
      Value(),
      Value::list(),
      Value::map(),
      Value::map({{"1", "a"},
                  {"yes", "b"},
                  {"<<", "c"},
                  {"", "d"},
                  {"a b", "e"},
                  {"x: y", "f"},
                  {"multi\nline key", "g"}}),
      Value::map({{"nested", Value::list({Value::list({Value::map({{"k", Value::list()}})}),
                                          Value::map({{"deep", Value::map({{"er", 1.5}})}})})}}),
  };
  for (const Value& v : values) {
    std::string text = dump_yaml(v);
    Value back;
    // An ASSERT, since back would hold no result to compare if the load threw.
    ASSERT_NO_THROW(back = load_yaml_text(text)) << text;
    // Compared apart from equality, so that 1.0 read back as an int fails whatever == makes of the
    // two.
    EXPECT_EQ(back.kind(), v.kind()) << text;
    EXPECT_EQ(back, v) << text;
  }
  // These two need their own checks: -0.0 == 0.0 is true even when the sign is lost, and a NaN
  // never equals itself.
  Value negative_zero = load_yaml_text(dump_yaml(Value(-0.0)));
  EXPECT_TRUE(std::signbit(negative_zero.as_double()));
  Value nan = load_yaml_text(dump_yaml(Value(std::nan(""))));
  EXPECT_TRUE(std::isnan(nan.as_double()));
}

TEST(YamlWriteTest, DoublesAreWrittenShortestWithAPoint) {
  // 1e20 becomes 1.0e+20 because a reader of YAML 1.1 takes a number with an exponent but no point
  // for text. 1e15 and 1e16 straddle the change from plain digits to an exponent.
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.0, "1.0\n"},
               {0.1, "0.1\n"},
               {1e20, "1.0e+20\n"},
               {1.5e-7, "1.5e-07\n"},
               {-2.0, "-2.0\n"},
               {1e16, "1.0e+16\n"},
               {1e15, "1000000000000000.0\n"},
               {std::numeric_limits<double>::infinity(), ".inf\n"},
               {-std::numeric_limits<double>::infinity(), "-.inf\n"},
               {std::nan(""), ".nan\n"}};
  for (const auto& c : cases) EXPECT_EQ(dump_yaml(Value(c.d)), c.text) << c.text;
}

using testing::FakeClass;
using testing::FakeModule;

// Overrides type_name alone, the one thing a pretty dump writes of an object.
class FakeObject : public Object {
 public:
  std::string type_name() const override { return "Testbed"; }
};

TEST(YamlWriteTest, HandlesAreRefusedOrWrittenAsTheirNames) {
  Value cls = ClassRef(std::make_shared<FakeClass>());
  Value mod = ModuleRef(std::make_shared<FakeModule>());
  Value obj = ObjectRef(std::make_shared<FakeObject>());
  Value data = Value::map({{"class", cls}, {"module", mod}, {"tb", obj}, {"n", 1}});
  try {
    // The class sits two mappings deep, yet the message shows only the handle itself.
    dump_yaml(Value::map({{"bringup", Value::map({{"class", cls}})}}));
    ADD_FAILURE() << "no error";
  } catch (const WrongTypeError& e) {
    EXPECT_EQ(e.message(),
              "cannot write a value of type 'type' as YAML: <class 'oskera.clean.DeviceClean'>");
  }
  EXPECT_THROW(dump_yaml(Value::list({mod})), WrongTypeError);
  EXPECT_THROW(dump_yaml(obj), WrongTypeError);
  EXPECT_EQ(pretty_dump_yaml(data),
            "class: oskera.clean.DeviceClean\nmodule: oskera.clean\ntb: Testbed\n'n': 1\n");
}

// A streamed dump is the same text in pieces no larger than about 64 KiB beyond one scalar, and
// what the sink throws ends the dump (the piece is handed on outside libyaml's C frames).
TEST(YamlWriteTest, AStreamedDumpHandsOnTheSameTextInPieces) {
  Value cls = ClassRef(std::make_shared<FakeClass>());
  // Each entry takes 47 bytes, about 940 kB in all, so the text leaves in many pieces.
  List items(20000, Value::map({{"name", "item"}, {"class", cls}}));
  Value document = Value::map({{"items", Value(items)}, {"last", std::string(100000, 'z')}});
  std::string streamed;
  size_t pieces = 0;
  pretty_dump_yaml(document, [&](std::string_view piece) {
    streamed += piece;
    ++pieces;
  });
  EXPECT_EQ(streamed, pretty_dump_yaml(document));
  EXPECT_GT(pieces, 3u);

  size_t handed = 0;
  EXPECT_THROW(pretty_dump_yaml(document,
                                [&](std::string_view) {
                                  if (++handed == 2) throw OsError("the disk is full");
                                }),
               OsError);
  // Still 2: after its failure the sink is not called again, not even while the emitter is
  // destroyed.
  EXPECT_EQ(handed, 2u);
}

TEST(YamlWriteTest, UnwritableValuesAreRefused) {
  EXPECT_THROW(dump_yaml(Value("bad \xff byte")), InvalidValueError);
  Value loop = Value::list({1});
  // The element shares the list it is put into, which closes the cycle.
  loop.as_list().push_back(loop);
  try {
    dump_yaml(loop);
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_THAT(e.message(),
                HasSubstr(fmt::format("nested deeper than {} levels", kMaxNestingDepth)));
  }
  loop.as_list().clear();  // break the cycle
}

}  // namespace
}  // namespace varnit
