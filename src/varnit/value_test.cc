/*
 * Pins down what callers can rely on in values and maps: what copies share, what counts as true,
 * which error each failed access throws, how kinds compare, and how a map keeps its order and
 * references as it grows.
 */
#include "varnit/value.h"

#include <gtest/gtest.h>

namespace varnit {
namespace {

TEST(ValueTest, CopiesShareListsAndMapsDeepCopyDoesNot) {
  Value a = Value::map({{"devices", Value::list({"R1"})}});
  Value shared = a;
  Value independent = a.deep_copy();
  // Both a and shared hold the same map and so the same list, which now has 2 items; the deep copy
  // keeps its 1.
  a["devices"].as_list().push_back("R2");
  EXPECT_EQ(shared["devices"].size(), 2u);
  EXPECT_EQ(independent["devices"].size(), 1u);
}

TEST(ValueTest, TruthinessTable) {
  struct Case {
    Value v;
    bool expected;
  } cases[] = {{Value(), false},
               {false, false},
               {true, true},
               {0, false},
               {7, true},
               {0.0, false},
               {"", false},
               {"x", true},
               {Value::list(), false},
               {Value::list({1}), true},
               {Value::map(), false},
               {Value::map({{"a", 1}}), true}};
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.expected) << c.v.type_name();
}

TEST(ValueTest, AccessFailuresHaveTheirKinds) {
  Value m = Value::map({{"a", 1}});
  EXPECT_THROW(m["b"], MissingKeyError);
  EXPECT_THROW(Value(3)["a"], WrongTypeError);
  EXPECT_THROW(Value::list({1})[5], IndexError);
  EXPECT_THROW(m.as_text(), WrongTypeError);
  EXPECT_EQ(m.get("b", "dflt").as_text(), "dflt");
}

TEST(ValueTest, DeepEquality) {
  EXPECT_EQ(Value::map({{"a", Value::list({1, "x"})}}), Value::map({{"a", Value::list({1, "x"})}}));
  EXPECT_FALSE(Value::map({{"a", 1}}) == Value::map({{"a", 2}}));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_FALSE(Value(true) == Value(1));
  EXPECT_FALSE(Value() == Value(0));
}

TEST(MapTest, KeepsInsertionOrderAndStableReferencesPastTheIndexThreshold) {
  Map m;
  // Taken while the map has one entry. The loop then grows the vector and builds the index at k8,
  // the ninth entry, and this reference must still reach k0.
  Value& first = m.set("k0", 0);
  for (int i = 1; i < 100; ++i) m.set("k" + std::to_string(i), i);
  first = "changed";
  EXPECT_EQ(m.at("k0").as_text(), "changed");
  EXPECT_EQ(m.entry_at(0).key, "k0");
  EXPECT_EQ(m.entry_at(99).key, "k99");
  EXPECT_EQ(m.at("k57").as_int(), 57);
  // The map is indexed by now, so the key has to leave the index as well as the entries.
  m.erase("k57");
  EXPECT_FALSE(m.contains("k57"));
  EXPECT_EQ(m.size(), 99u);
}

TEST(MapTest, RenameKeepsPositionAndRefusesOverwrite) {
  Map m{{"a", 1}, {"b", 2}, {"c", 3}};
  m.rename("b", "x");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "x", "c"}));
  // A refused rename must change nothing: a still holds 1 afterwards.
  EXPECT_THROW(m.rename("a", "c"), InvalidValueError);
  EXPECT_EQ(m.at("a").as_int(), 1);
  EXPECT_THROW(m.rename("nope", "y"), MissingKeyError);
}

TEST(MapTest, SetOnExistingKeyKeepsPlaceInsertAtAndPop) {
  Map m{{"a", 1}, {"b", 2}};
  m.set("a", 10);
  // Since set left a in first place, inserting z at 0 gives z, a, b.
  m.insert_at(0, "z", 0);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(m.pop("a").as_int(), 10);
  // The first pop removed a, so this form returns its fallback where the next one throws.
  EXPECT_EQ(m.pop("a", -1).as_int(), -1);
  EXPECT_THROW(m.pop("a"), MissingKeyError);
}

}  // namespace
}  // namespace varnit
