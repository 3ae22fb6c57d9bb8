/*
 * Checks the merges, path look-ups, renames, location maps and attribute access on small nested
 * values written inline. Tables of cases pin the results, and separate tests pin what a table
 * cannot show: which containers are shared, which are copies, and which marks and locations travel
 * along. Values share their containers when copied, so a change made through one handle and read
 * through another tells sharing from copying. Failure tests compare whole messages, so a change of
 * wording in the code shows up here.
 */
#include "varnit/core/dicts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace varnit {
namespace {

using Keys = std::vector<std::string>;

// M and L build nested mappings and lists inline, so a case reads much like the content it stands
// for. Entries made this way carry no mark; tests that need marks use Map::set with mark_at.
Value M(std::initializer_list<std::pair<std::string, Value>> items) { return Value::map(items); }
Value L(std::initializer_list<Value> items) { return Value::list(items); }

// Several marks may point to one file name, which is held by a shared pointer.
Mark mark_at(const std::shared_ptr<const std::string>& file, int line, int column) {
  return Mark{file, line, column};
}

// Each case gives both sides and the whole expected result, so keys that should have been left
// alone are checked along with the changed ones.
TEST(RecursiveUpdateTest, MergesAsTheTableSays) {
  struct Case {
    const char* what;
    Value target;
    Value source;
    bool list_extend;
    Value expected;
  } cases[] = {
      {"nested maps merge; keys only in the target stay",
       M({{"images", M({{"a", "x"}, {"b", "y"}})}, {"keep", 1}}),
       M({{"images", M({{"b", "z"}, {"c", "w"}})}}), false,
       M({{"images", M({{"a", "x"}, {"b", "z"}, {"c", "w"}})}, {"keep", 1}})},
      {"a list is replaced, not extended", M({{"i", M({{"r", L({"old"})}})}}),
       M({{"i", M({{"r", L({"new"})}})}}), false, M({{"i", M({{"r", L({"new"})}})}})},
      {"with list_extend a list is extended, at any depth", M({{"i", M({{"r", L({"old"})}})}}),
       M({{"i", M({{"r", L({"new"})}})}}), true, M({{"i", M({{"r", L({"old", "new"})}})}})},
      {"list_extend leaves a list over a scalar replaced", M({{"r", "one"}}),
       M({{"r", L({"two"})}}), true, M({{"r", L({"two"})}})},
      {"a map replaces a scalar and a scalar a map", M({{"a", 1}, {"b", M({{"x", 1}})}}),
       M({{"a", M({{"y", 2}})}, {"b", "flat"}}), false, M({{"a", M({{"y", 2}})}, {"b", "flat"}})},
      {"nothing in the source replaces a value", M({{"a", 1}}), M({{"a", Value()}}), false,
       M({{"a", Value()}})},
      {"an empty source changes nothing", M({{"a", 1}}), M({}), false, M({{"a", 1}})},
  };
  // The update works in place, so the result is read from c.target itself and the cases cannot be
  // const.
  for (auto& c : cases) {
    recursive_update(c.target.as_map(), c.source.as_map(), c.list_extend);
    EXPECT_EQ(c.target, c.expected) << c.what;
  }
}

// "first" has a value on both sides and "third" only in the source, so replacing and adding are
// both checked for the mark they take over.
TEST(RecursiveUpdateTest, KeepsOrderCarriesMarksAndSharesNothingWithTheSource) {
  auto file = std::make_shared<const std::string>("over.yaml");
  Map target{{"first", 1}, {"second", M({{"x", 1}})}};
  Map source;
  source.set("first", 10, mark_at(file, 3, 1));
  source.set("third", M({{"deep", L({1})}}), mark_at(file, 4, 1));
  recursive_update(target, source);

  // "second" is missing from the source and keeps its place, and the new key goes to the end.
  EXPECT_EQ(target.keys(), (Keys{"first", "second", "third"}));
  EXPECT_EQ(target.find_entry("first")->mark.str(), "over.yaml:3:1");
  EXPECT_EQ(target.find_entry("third")->mark.str(), "over.yaml:4:1");

  // Changes are made on both sides after the merge: the source list grows to two items while the
  // target's stays at one, and the key added to the target's map does not appear in the source.
  source.at("third")["deep"].as_list().push_back(2);
  target.at("third").as_map().set("extra", true);
  EXPECT_EQ(target.at("third")["deep"].size(), 1u);
  EXPECT_FALSE(source.at("third").contains("extra"));
}

// Target and source are the same map, so the list would grow while it is being read if its items
// were not copied first. The copy holds 1 and 2, and appending it gives four items.
TEST(RecursiveUpdateTest, ExtendingAListWithItselfDoublesItOnce) {
  Value m = M({{"r", L({1, 2})}});
  recursive_update(m.as_map(), m.as_map(), true);
  EXPECT_EQ(m, M({{"r", L({1, 2, 1, 2})}}));
}

// These cases mirror those of the update with the priority reversed: here the target wins on a
// conflict, even when what it holds is nothing.
TEST(RecursiveSetdefaultTest, FillsWhatIsMissingAndTheTargetWins) {
  struct Case {
    const char* what;
    Value target;
    Value defaults;
    Value expected;
  } cases[] = {
      {"own values win at every depth; missing keys are filled at every depth",
       M({{"images", M({{"a", "mine"}})}, {"timeout", 5}}),
       M({{"images", M({{"a", "theirs"}, {"b", "theirs"}})}, {"timeout", 9}, {"retry", 2}}),
       M({{"images", M({{"a", "mine"}, {"b", "theirs"}})}, {"timeout", 5}, {"retry", 2}})},
      {"a key the target holds as nothing is kept", M({{"a", Value()}}), M({{"a", M({{"x", 1}})}}),
       M({{"a", Value()}})},
      {"a list is not merged", M({{"r", L({1})}}), M({{"r", L({2})}}), M({{"r", L({1})}})},
      {"a scalar over a map stays", M({{"a", "flat"}}), M({{"a", M({{"x", 1}})}}),
       M({{"a", "flat"}})},
      {"nothing as target becomes the defaults", Value(), M({{"images", L({"i"})}}),
       M({{"images", L({"i"})}})},
      {"nothing over nothing stays nothing", Value(), Value(), Value()},
      {"a non-map target stays", L({"x"}), M({{"a", 1}}), L({"x"})},
      {"defaults that are nothing change nothing", M({{"a", 1}}), Value(), M({{"a", 1}})},
  };
  for (auto& c : cases) EXPECT_EQ(recursive_setdefault(c.target, c.defaults), c.expected) << c.what;
}

// Two targets are filled from the same defaults, as when several devices take their settings from
// one platform; none of the three may end up sharing a list.
TEST(RecursiveSetdefaultTest, ReturnsTheTargetItselfAndGivesEachItsOwnCopy) {
  Value platform = M({{"images", M({{"system", L({"a.bin"})}})}});
  Value r1 = M({{"timeout", 1}});
  Value r2 = M({});
  Value merged = recursive_setdefault(r1, platform);
  // The same map pointer shows that the fill happened inside r1's map and not in a copy of it.
  EXPECT_EQ(merged.map_ptr(), r1.map_ptr());
  // The result can be dropped because r2 shares the map that is filled.
  recursive_setdefault(r2, platform);

  // The push reaches the list that was filled into r1; r2 and the platform still have one item
  // each, so each merge made its own copy.
  r1["images"]["system"].as_list().push_back("b.bin");
  EXPECT_EQ(r2["images"]["system"].size(), 1u);
  EXPECT_EQ(platform["images"]["system"].size(), 1u);

  // A target of nothing takes another way through the code, so its independence from the defaults
  // is checked separately.
  Value from_nothing = recursive_setdefault(Value(), platform);
  from_nothing["images"]["system"].as_list().clear();
  EXPECT_EQ(platform["images"]["system"].size(), 1u);
}

// The device has its own "system" and "timeout", and the platform supplies "kick", "retry" and
// "settings". Only the locations of those three may be carried over.
TEST(RecursiveLocationSetdefaultTest, CarriesTheLocationsOfWhatItFillsIn) {
  Value device = M({{"images", M({{"system", L({"own.bin"})}})}, {"timeout", 5}});
  Value platform = M({{"images", M({{"system", L({"p.bin"})}, {"kick", L({"k.bin"})}})},
                      {"timeout", 9},
                      {"retry", 2},
                      {"settings", M({{"x", 1}})}});
  Map device_locations{{"images", M({{"system", "dev.yaml:4:7"}})}, {"timeout", "dev.yaml:5:5"}};
  Map platform_locations{{"images", M({{"system", "p.yaml:3:7"}, {"kick", "p.yaml:4:7"}})},
                         {"timeout", "p.yaml:5:5"},
                         {"retry", "p.yaml:6:5"},
                         {"settings", M({{"x", "p.yaml:8:7"}})}};

  // The plain merge runs on a deep copy because the next call fills `device` in place; without the
  // copy the second merge would find nothing left to fill in and no locations would be carried.
  Value expected = recursive_setdefault(device.deep_copy(), platform);
  Value result =
      recursive_location_setdefault(device, platform, device_locations, platform_locations);

  EXPECT_EQ(result, expected);
  EXPECT_EQ(result.map_ptr(), device.map_ptr());
  // "images" mixes both files: "system" keeps its place in dev.yaml, while the filled-in "kick"
  // points to p.yaml. "settings" was missing as a whole, so its nested location map is copied as
  // one piece.
  Map wanted{{"images", M({{"system", "dev.yaml:4:7"}, {"kick", "p.yaml:4:7"}})},
             {"timeout", "dev.yaml:5:5"},
             {"retry", "p.yaml:6:5"},
             {"settings", M({{"x", "p.yaml:8:7"}})}};
  EXPECT_EQ(device_locations, wanted);

  // The carried locations are copies.
  device_locations.at("settings")["x"] = "changed";
  EXPECT_EQ(platform_locations.at("settings")["x"].as_text(), "p.yaml:8:7");
}

// Under "images" the key "kick" is filled in, so a nested location map appears. Under "other" the
// device already has "k", so nothing is filled in and the key must not show up with an empty map.
TEST(RecursiveLocationSetdefaultTest, MakesNestedLocationsOnlyWhereSomethingIsFilledIn) {
  Value device = M({{"images", M({{"system", "own"}})}, {"other", M({{"k", 1}})}});
  Value platform = M({{"images", M({{"kick", "k"}})}, {"other", M({{"k", 2}})}});
  Map device_locations;  // the device had none of its own
  Map platform_locations{{"images", M({{"kick", "p.yaml:2:3"}})}, {"other", M({{"k", "p:1:1"}})}};
  recursive_location_setdefault(device, platform, device_locations, platform_locations);
  EXPECT_EQ(device_locations, (Map{{"images", M({{"kick", "p.yaml:2:3"}})}}));
}

// "t" is filled in too, but the defaults have no location for it, so only "images" gets one.
TEST(RecursiveLocationSetdefaultTest, NothingAsTargetTakesAllDefaultLocations) {
  Map device_locations;
  Map platform_locations{{"images", "p.yaml:2:3"}};
  Value result = recursive_location_setdefault(Value(), M({{"images", L({"i"})}, {"t", 1}}),
                                               device_locations, platform_locations);
  EXPECT_EQ(result, M({{"images", L({"i"})}, {"t", 1}}));
  EXPECT_EQ(device_locations, (Map{{"images", "p.yaml:2:3"}}));
}

// "devices" and "R1" have known marks, yet they hold mappings and so appear as nested maps;
// "images" holds a list and gets the only leaf.
TEST(LocationMapTest, BuiltFromMarksAndDeepCopiedIndependently) {
  auto file = std::make_shared<const std::string>("clean.yaml");
  Map device;
  device.set("images", L({"a"}), mark_at(file, 3, 5));
  device.set("unknown", 1);  // read from nowhere: no leaf
  Map devices;
  devices.set("R1", Value(device), mark_at(file, 2, 3));
  Map content;
  content.set("devices", Value(devices), mark_at(file, 1, 1));

  Value locations = Value(build_location_map(content));
  EXPECT_EQ(locations, M({{"devices", M({{"R1", M({{"images", "clean.yaml:3:5"}})}})}}));

  // Only one entry of the location map is copied; changing it must leave the leaf in `locations`
  // as it was.
  Value copy = location_deepcopy(locations["devices"]);
  copy["R1"]["images"] = "elsewhere:1:1";
  EXPECT_EQ(locations["devices"]["R1"]["images"].as_text(), "clean.yaml:3:5");
}

// The key "a.b" contains a dot, so it can be reached only by a path given as a list of keys. In
// "devices.R1.ifs.0.name" the "0" is a position in a list.
TEST(ChaingetTest, FollowsKeysAndListPositions) {
  Value root = M({{"devices", M({{"R1", M({{"a.b", 7}, {"ifs", L({M({{"name", "e0"}})})}})}})}});
  struct Case {
    KeyPath path;
    Value expected;
  } cases[] = {
      {KeyPath{"devices", "R1", "a.b"}, 7},
      {"devices.R1.ifs.0.name", "e0"},
      {std::string("devices.R1.ifs.0"), M({{"name", "e0"}})},
      {KeyPath(Keys{}), root},
  };
  for (const auto& c : cases) EXPECT_EQ(chainget(root, c.path), c.expected) << c.path.str();
  // Maps come back live.
  chainget(root, "devices.R1").as_map().set("added", 1);
  EXPECT_EQ(root["devices"]["R1"]["added"].as_int(), 1);
  // This goes through the overload that takes a Map, which looks up the first key itself. It also
  // finds the entry just added through the returned handle.
  EXPECT_EQ(chainget(root.as_map(), {"devices", "R1", "added"}).as_int(), 1);
}

// The cases cover a missing key below the top and at it, a position past the end, text that is no
// position, and a scalar in the middle of a path. Each message names the full path, the reason
// and, below the top, the part that was reached.
TEST(ChaingetTest, AnUnreachablePathIsAMissingKeyNamingIt) {
  Value root = M({{"devices", M({{"R1", M({{"os", "nxos"}, {"ifs", L({1, 2})}})}})}});
  struct Case {
    KeyPath path;
    const char* message;
  } cases[] = {
      {"devices.R9.os", "'devices.R9.os': no key 'R9' under 'devices'"},
      {"nothing", "'nothing': no key 'nothing'"},
      {"devices.R1.ifs.2", "'devices.R1.ifs.2': no item 2 in a list of 2 under 'devices.R1.ifs'"},
      {"devices.R1.ifs.x",
       "'devices.R1.ifs.x': 'x' is not a position in a list under "
       "'devices.R1.ifs'"},
      {"devices.R1.ifs.-1",
       "'devices.R1.ifs.-1': '-1' is not a position in a list under "
       "'devices.R1.ifs'"},
      {"devices.R1.os.deeper",
       "'devices.R1.os.deeper': a str holds no 'deeper' under "
       "'devices.R1.os'"},
  };
  for (const auto& c : cases) {
    try {
      chainget(root, c.path);
      // Reached only when the look-up succeeds; without it a case that throws nothing would pass
      // unnoticed.
      ADD_FAILURE() << "no failure for " << c.path.str();
    } catch (const MissingKeyError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The top of `root` holds only "devices", so the Map overload fails on its own first look-up.
  EXPECT_THROW(chainget(root.as_map(), {"R1"}), MissingKeyError);
}

// Empty pieces count as keys, so "" is a path of one empty key. Keys given as a list are not
// split, so "a.b" stays one key there.
TEST(KeyPathTest, SplitsDottedTextAtEveryDot) {
  EXPECT_EQ(KeyPath("a.b.c").keys(), (Keys{"a", "b", "c"}));
  EXPECT_EQ(KeyPath("a..b").keys(), (Keys{"a", "", "b"}));
  EXPECT_EQ(KeyPath("").keys(), (Keys{""}));
  EXPECT_EQ(KeyPath({"a.b"}).keys(), (Keys{"a.b"}));
}

// The clean-file shape, with the aliases the loader replaces.
Value clean_content() {
  // The old names also stand where they must not be touched: "x" holds "alias1" away from the
  // paths. The 3 among the devices is an item that is not text, and "alias1" sits between two
  // other keys so that a change of order would show.
  return M({{"clean_devices", L({L({"alias1", "b"}), L({"c"})})},
            {"cleaners", M({{"Cleaner", M({{"devices", L({"alias1", "c", 3})}, {"x", "alias1"}})},
                            {"Empty", M({})}})},
            {"groups", M({{"g", M({{"devices", L({"alias2"})}})}})},
            {"devices", M({{"b", M({{"images", L({"i"})}})},
                           {"alias1", M({{"images", L({"j"})}})},
                           {"c", M({})}})}});
}

// std::nullopt stands for each inner list of "clean_devices" and for each entry of "cleaners" and
// "groups". The last path ends at the mapping "devices" itself, so there the keys are renamed.
// "Empty" has no "devices", so the second path ends early for it.
const std::vector<KeyPattern> kLoaderPaths = {{"clean_devices", std::nullopt},
                                              {"cleaners", std::nullopt, "devices"},
                                              {"groups", std::nullopt, "devices"},
                                              {"devices"}};

// One content value takes all four loader paths in a single call. Renaming "b" to itself must not
// count as a clash, since each key claims its new name only once.
TEST(YamlApplyMapToPathsTest, RenamesKeysItemsAndTextsAtThePaths) {
  Value content = clean_content();
  Map renames{{"alias1", "a"}, {"alias2", "z"}, {"b", "b"}};
  yaml_apply_map_to_paths(content, kLoaderPaths, renames);
  EXPECT_EQ(content["clean_devices"], L({L({"a", "b"}), L({"c"})}));
  EXPECT_EQ(content["cleaners"]["Cleaner"]["devices"], L({"a", "c", 3}));
  EXPECT_EQ(content["cleaners"]["Cleaner"]["x"].as_text(), "alias1");  // not on a path
  EXPECT_EQ(content["groups"]["g"]["devices"], L({"z"}));
  // "alias1" becomes "a" in second place, so the keys keep their order.
  EXPECT_EQ(content["devices"].as_map().keys(), (Keys{"b", "a", "c"}));
  EXPECT_EQ(content["devices"]["a"], M({{"images", L({"j"})}}));

  Value flat = M({{"clean_devices", L({"alias1", "b"})}, {"name", "alias1"}});
  // Here the paths end directly at a list and at a text value, and the third leads nowhere and is
  // passed over.
  yaml_apply_map_to_paths(flat, {{"clean_devices"}, {"name"}, {"no", "such"}}, renames);
  EXPECT_EQ(flat, M({{"clean_devices", L({"a", "b"})}, {"name", "a"}}));
}

// New names are worked out from the old keys before anything is replaced: x claims "y" and y
// claims "z", so the claims do not collide although "y" is also an old key.
TEST(YamlApplyMapToPathsTest, KeepsMarksAndRenamesAllKeysAtOnce) {
  auto file = std::make_shared<const std::string>("clean.yaml");
  Map devices;
  devices.set("x", 1, mark_at(file, 2, 3));
  devices.set("y", 2, mark_at(file, 3, 3));
  Value content = M({{"devices", Value(devices)}});
  // y becomes z while x takes the name y gives up: no clash.
  yaml_apply_map_to_paths(content, {{"devices"}}, Map{{"x", "y"}, {"y", "z"}});
  const Map& renamed = content["devices"].as_map();
  EXPECT_EQ(renamed.keys(), (Keys{"y", "z"}));
  EXPECT_EQ(renamed.at("y").as_int(), 1);
  EXPECT_EQ(renamed.find_entry("y")->mark.str(), "clean.yaml:2:3");
}

// "dev1" is not renamed but claims its own name first, so "alias1" collides with it, and the
// message names them in that order.
TEST(YamlApplyMapToPathsTest, ARenameOntoAnExistingKeyFailsNamingBoth) {
  Value content = M({{"devices", M({{"dev1", 1}, {"alias1", 2}})}});
  try {
    yaml_apply_map_to_paths(content, {{"devices"}}, Map{{"alias1", "dev1"}});
    ADD_FAILURE() << "no failure";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "at 'devices': 'dev1' and 'alias1' would both be renamed to 'dev1'");
  }
  // Names are checked before entries are moved, so the failed call leaves the content as it was.
  EXPECT_EQ(content, M({{"devices", M({{"dev1", 1}, {"alias1", 2}})}}));
  // The new name 5 is not text; it is read when the key "alias1" is reached, which is what raises
  // the error.
  EXPECT_THROW(yaml_apply_map_to_paths(content, {{"devices"}}, Map{{"alias1", 5}}), WrongTypeError);
}

// An AttrDict made from a pointer works on the caller's map, while copy_of makes a new outer map
// whose nested values are still shared.
TEST(AttrDictTest, ReadsEntriesAsAttributes) {
  auto settings = std::make_shared<Map>(Map{{"images", L({"a"})}, {"timeout", 3}});
  AttrDict shared(settings);
  EXPECT_EQ(shared.attr("timeout").as_int(), 3);
  // attr returns a reference into the wrapped map, so the assignment shows in `settings` as well.
  shared.attr("timeout") = 4;
  EXPECT_EQ(settings->at("timeout").as_int(), 4);
  EXPECT_THROW(shared.attr("missing"), MissingAttributeError);

  AttrDict copy = AttrDict::copy_of(*settings);
  copy.set_attr("extra", 1);
  EXPECT_TRUE(copy.has_attr("extra"));
  EXPECT_FALSE(settings->contains("extra"));
  // Equal list pointers show that the copy stops at the outer map: a new key stays in the copy,
  // but a change to the "images" list would reach both.
  EXPECT_EQ(copy.attr("images").list_ptr(), settings->at("images").list_ptr());  // one level deep
  // Without a map to wrap, the object makes an empty one, so map() can be used at once.
  EXPECT_TRUE(AttrDict().map().empty());
}

}  // namespace
}  // namespace varnit
