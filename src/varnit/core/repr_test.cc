/*
 * Compares the exact text of repr and pformat with tables of values and expected strings. The
 * first test covers one-line forms, then a map that holds itself, which both functions must cut
 * short to finish at all. The second covers how pformat sorts keys and breaks lines at a given
 * width. The rows don't depend on each other, so a new case is one more row.
 */
#include "varnit/core/repr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "varnit/testing/fake_handles_test_support.h"

namespace varnit {
namespace {

using testing::FakeClass;
using testing::FakeModule;

// The number rows sit on both sides of the switch to exponent form: 1e15 and 0.0001 are written
// out, 1e16 and 1e-5 are not. The text rows fix the quoting: a single quote alone turns the outer
// quotes double, but when both kinds occur the outer ones stay single and the inner single one is
// escaped.
TEST(ReprTest, Table) {
  struct Case {
    Value v;
    // A C++ hex escape takes in every hex digit that follows it, so a row whose next letter is a
    // to f needs its literal split there.
    const char* text;
  } cases[] = {
      {Value(), "None"},
      {true, "True"},
      {false, "False"},
      {-3, "-3"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"back\\slash", "'back\\\\slash'"},
      {"l1\nl2\r\t", "'l1\\nl2\\r\\t'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"ünï ✓", "'ünï ✓'"},
      {"nb\xc2\xa0sp", "'nb\\xa0sp'"},
      {"ls\xe2\x80\xa8", "'ls\\u2028'"},
      {"bad\xff", "'bad\\xff'"},
      {Value::list({1, "a", Value()}), "[1, 'a', None]"},
      {Value::list(), "[]"},
      {Value::map(), "{}"},
      {Value::map({{"b", 1}, {"a", Value::list({true})}}), "{'b': 1, 'a': [True]}"},
      {ClassRef(std::make_shared<FakeClass>()), "<class 'oskera.clean.DeviceClean'>"},
      {ModuleRef(std::make_shared<FakeModule>()), "<module 'oskera.clean'>"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.v), c.text);

  Value loop = Value::map({{"a", 1}});
  // The value set here leads back to its own container, so a printer that followed it without
  // noting where it had been would never end.
  loop.as_map().set("self", loop);
  EXPECT_EQ(repr(loop), "{'a': 1, 'self': {...}}");
  EXPECT_EQ(pformat(loop), "{'a': 1, 'self': {...}}");
  loop.as_map().clear();  // break the cycle
}

// Expected layouts are those of Python's pprint.pformat for the same data.
TEST(PformatTest, Table) {
  // Keys stand out of alphabetical order at several depths ('devices' before 'cleaners', 'os'
  // before 'images'), so the expected text also proves the sorting.
  Value clean = Value::map(
      {{"devices",
        Value::map(
            {{"R1", Value::map({{"images", Value::list({"/very/long/path/to/image/one.bin",
                                                        "/very/long/path/to/image/two.bin"})},
                                {"os", "iosxe"},
                                {"timeout", 600}})},
             {"R2", Value::map({{"os", "nxos"}, {"images", Value::list()}, {"flag", Value()}})}})},
       {"cleaners",
        Value::map({{"DeviceClean", Value::map({{"module", "oskera.clean"},
                                                {"devices", Value::list({"R1", "R2"})}})}})}});
  // The line break inside the text ends a piece even where more would fit. At top level the pieces
  // are wrapped in parentheses; as a map value they are not.
  std::string message =
      "This is a long message that will not fit on one line of eighty columns, so it is "
      "split.\nSecond line here";
  // Thirty words make 150 characters. At width 40, "{'z': " takes 6 columns and six words with
  // their quotes 32, which gives 38; a seventh word would reach 43, so the text falls into five
  // pieces of six.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  struct Case {
    Value v;
    // A limit that pformat can pass: at width 20 the last line of the nested list row is 21
    // columns, as its text has no blank to break at.
    int width;
    const char* text;
  } cases[] = {
      {Value::map({{"b", 1}, {"a", 2}}), 80, "{'a': 2, 'b': 1}"},
      {clean, 80,
       "{'cleaners': {'DeviceClean': {'devices': ['R1', 'R2'],\n"
       "                              'module': 'oskera.clean'}},\n"
       " 'devices': {'R1': {'images': ['/very/long/path/to/image/one.bin',\n"
       "                               '/very/long/path/to/image/two.bin'],\n"
       "                    'os': 'iosxe',\n"
       "                    'timeout': 600},\n"
       "             'R2': {'flag': None, 'images': [], 'os': 'nxos'}}}"},
      {message, 80,
       "('This is a long message that will not fit on one line of eighty columns, so '\n"
       " 'it is split.\\n'\n"
       " 'Second line here')"},
      {Value::map({{"msg", message}, {"n", Value::list({1.5, true, Value()})}}), 80,
       "{'msg': 'This is a long message that will not fit on one line of eighty '\n"
       "        'columns, so it is split.\\n'\n"
       "        'Second line here',\n"
       " 'n': [1.5, True, None]}"},
      {Value::list(
           {Value::list({1, 2, 3}), Value::list({4, 5, 6}), Value::map({{"k", "vvvvvvvvvv"}})}),
       20, "[[1, 2, 3],\n [4, 5, 6],\n {'k': 'vvvvvvvvvv'}]"},
      {Value::map({{"z", words}}), 40,
       "{'z': 'word word word word word word '\n"
       "      'word word word word word word '\n"
       "      'word word word word word word '\n"
       "      'word word word word word word '\n"
       "      'word word word word word word '}"},
  };
  for (const auto& c : cases) EXPECT_EQ(pformat(c.v, c.width), c.text);
}

}  // namespace
}  // namespace varnit
