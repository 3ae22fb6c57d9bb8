/*
 * Checks how a Value shares, compares and converts its content, and how a Map keeps order and
 * stable entries. The Value tests are small fixed cases. The Map tests go past the size at which
 * look-ups switch from a linear search to the hash index, so both paths are used, and one test
 * replays random changes against a simple model.
 */
#include "varnit/core/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace varnit {
namespace {

TEST(ValueTest, CopiesShareListsAndMapsDeepCopyDoesNot) {
  Value a = Value::map({{"devices", Value::list({"R1"})}});
  Value shared = a;
  Value independent = a.deep_copy();
  // Changes the list in place through one holder: the plain copy sees two devices, the deep copy
  // still one.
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
  // The type name in the failure message helps to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.expected) << c.v.type_name();
}

TEST(ValueTest, AccessFailuresHaveTheirKinds) {
  Value m = Value::map({{"a", 1}});
  EXPECT_THROW(m["b"], MissingKeyError);
  EXPECT_THROW(Value(3)["a"], WrongTypeError);
  EXPECT_THROW(Value::list({1})[5], IndexError);
  EXPECT_THROW(m.as_text(), WrongTypeError);
  // A missing key yields the fallback here, while operator[] above throws for the same key.
  EXPECT_EQ(m.get("b", "dflt").as_text(), "dflt");
}

TEST(ValueTest, DeepEquality) {
  EXPECT_EQ(Value::map({{"a", Value::list({1, "x"})}}), Value::map({{"a", Value::list({1, "x"})}}));
  EXPECT_FALSE(Value::map({{"a", 1}}) == Value::map({{"a", 2}}));
  EXPECT_EQ(Value(1), Value(1.0));
  // Int and double compare by number, but a bool never equals an int, nor does nothing equal 0,
  // although truthy() treats both of the latter as false.
  EXPECT_FALSE(Value(true) == Value(1));
  EXPECT_FALSE(Value() == Value(0));
}

TEST(MapTest, KeepsInsertionOrderAndStableReferencesPastTheIndexThreshold) {
  Map m;
  // The reference is taken before 99 more keys arrive; writing through it afterwards shows that
  // growth did not move the entry.
  Value& first = m.set("k0", 0);
  for (int i = 1; i < 100; ++i) m.set("k" + std::to_string(i), i);
  first = "changed";
  EXPECT_EQ(m.at("k0").as_text(), "changed");
  EXPECT_EQ(m.entry_at(0).key, "k0");
  EXPECT_EQ(m.entry_at(99).key, "k99");
  EXPECT_EQ(m.at("k57").as_int(), 57);
  // Removal has to update the index as well as the order, or the look-up would still find the key.
  m.erase("k57");
  EXPECT_FALSE(m.contains("k57"));
  EXPECT_EQ(m.size(), 99u);
}

TEST(MapTest, RenameKeepsPositionAndRefusesOverwrite) {
  Map m{{"a", 1}, {"b", 2}, {"c", 3}};
  m.rename("b", "x");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "x", "c"}));
  EXPECT_THROW(m.rename("a", "c"), InvalidValueError);
  // The refused rename must leave the entry under its old name with its old value.
  EXPECT_EQ(m.at("a").as_int(), 1);
  EXPECT_THROW(m.rename("nope", "y"), MissingKeyError);
}

TEST(MapTest, SetOnExistingKeyKeepsPlaceInsertAtAndPop) {
  Map m{{"a", 1}, {"b", 2}};
  m.set("a", 10);
  // Position 0 shifts the others along, and "a" is still ahead of "b" because set() did not move
  // it.
  m.insert_at(0, "z", 0);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(m.pop("a").as_int(), 10);
  // With the key gone, the two overloads differ: one returns the fallback, the other throws.
  EXPECT_EQ(m.pop("a", -1).as_int(), -1);
  EXPECT_THROW(m.pop("a"), MissingKeyError);
}

// A long mixed run of changes (room reserved now and then), checked after each step against a plain
// ordered list of pairs: the order, every look-up (present and removed keys) and the stability of
// untouched entries.
TEST(MapTest, MatchesAnOrderedListThroughAddsRemovesRenamesAndInserts) {
  using Model = std::vector<std::pair<std::string, int>>;
  // Searches the model linearly, so its answers do not depend on the hashing under test.
  auto position_in = [](Model& model, const std::string& key) {
    return std::find_if(model.begin(), model.end(), [&](const auto& p) { return p.first == key; });
  };
  // The fixed seed gives the same numbers on each run, so a failing step can be reproduced.
  std::mt19937 random(7);
  Map m;
  Model model;
  // The name lies outside k0 to k59, so no step changes or removes this entry, though inserts may
  // shift its position.
  Value* watched = &m.set("watched", -1);
  model.emplace_back("watched", -1);
  for (int step = 0; step < 3000; ++step) {
    // Only sixty names over 3000 steps, so keys are removed and added again many times, which
    // exercises reused slots and index gaps.
    std::string key = "k" + std::to_string(random() % 60);
    auto found = position_in(model, key);
    switch (random() % 6) {
      case 0:
      case 1:
        m.set(key, step);
        if (found != model.end()) {
          found->second = step;
        } else {
          model.emplace_back(key, step);
        }
        break;
      case 2:
        EXPECT_EQ(m.erase(key), found != model.end());
        if (found != model.end()) model.erase(found);
        break;
      case 3: {
        std::string to = "k" + std::to_string(random() % 60);
        // Skips the renames that would throw. Renaming a key to itself is let through and must
        // change nothing.
        if (found == model.end() || (to != key && position_in(model, to) != model.end())) break;
        m.rename(key, to);
        found->first = to;
        break;
      }
      case 5:
        m.reserve(m.size() + random() % 20);  // room ahead of need changes nothing seen
        break;
      // Reached only by 4, as the other remainders have their own cases. A present key is skipped
      // because insert_at() refuses it.
      default:
        if (found != model.end()) break;
        // The + 1 allows the position just past the last entry, which appends.
        size_t at = random() % (model.size() + 1);
        m.insert_at(at, key, step);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), {key, step});
    }
    ASSERT_EQ(m.size(), model.size()) << "step " << step;
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(m.entry_at(i).key, model[i].first) << "step " << step;
      const Value* value = m.find(model[i].first);
      ASSERT_NE(value, nullptr) << model[i].first << " at step " << step;
      ASSERT_EQ(value->as_int(), model[i].second) << "step " << step;
    }
    // Probes all sixty names, so a removed key that is still found shows up at once.
    for (int k = 0; k < 60; ++k) {
      std::string probe = "k" + std::to_string(k);
      ASSERT_EQ(m.contains(probe), position_in(model, probe) != model.end()) << probe;
    }
  }
  EXPECT_EQ(watched->as_int(), -1);
  EXPECT_EQ(watched, m.find("watched"));
}

TEST(MapTest, CopiesMovesAndClearKeepLookUpsWorking) {
  Map big;
  for (int i = 0; i < 40; ++i) big.set("k" + std::to_string(i), Value::list({i}));
  Map shallow(big);
  Map deep = big.deep_copy();
  // Equal addresses prove that the shallow copy shares the nested list; the deep copy has its own.
  EXPECT_EQ(&shallow.at("k3").as_list(), &big.at("k3").as_list());
  EXPECT_NE(&deep.at("k3").as_list(), &big.at("k3").as_list());
  shallow.erase("k3");
  EXPECT_TRUE(big.contains("k3"));
  EXPECT_FALSE(shallow.contains("k3"));

  Value* entry = &deep.at("k39");
  Map moved(std::move(deep));
  EXPECT_EQ(entry, &moved.at("k39"));  // moving a map leaves its entries where they are
  // Adding after the move checks that the index and the free storage came along with the entries.
  moved.set("k40", 40);
  EXPECT_EQ(moved.at("k40").as_int(), 40);
  big = moved;
  // The 40 copied keys plus k40; the assignment replaces what big held before.
  EXPECT_EQ(big.size(), 41u);
  EXPECT_EQ(big.at("k0"), Value::list({0}));

  moved.clear();
  EXPECT_TRUE(moved.empty());
  // A stale index would still find k0 here, even with the order emptied.
  EXPECT_FALSE(moved.contains("k0"));
  moved.set("again", 1);
  EXPECT_EQ(moved.keys(), std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace varnit
