/*
 * Writes manifests into temporary directories and checks what the parser accepts, the order it
 * gives and the messages it raises. The first test goes through the environment's plug-in path and
 * then loads entries from a registry of its own; the second passes a directory straight to
 * entry_points_in.
 */
#include "varnit/core/entry_points.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

using ::testing::HasSubstr;
using wispen_test::failure_message;
using wispen_test::TempDir;

class Widget : public Object {
 public:
  explicit Widget(const Map&) {}
  std::string type_name() const override { return "Widget"; }
};

std::vector<std::string> names_of(const std::vector<EntryPoint>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

TEST(EntryPointsTest, ReadsTheGroupFromManifestsInAStableOrderAndLoadsEntries) {
  TempDir first, second;
  // b.ini is written before a.ini, so a listing in creation order would not pass.
  first.write("entry_points/b.ini",
              "[varnit.wispen.defaults]\n"
              "b1 = ep_test.widgets:Widget\n");
  // Covers comments, a blank line, another group and stray spaces: "  a1 =ep_test.widgets : Widget
  // " must give the name "a1", the module "ep_test.widgets" and the attribute "Widget".
  first.write("entry_points/a.ini",
              "# the defaults\n"
              "[other.group]\n"
              "ignored = ep_test.widgets:Widget\n"
              "\n"
              "[ varnit.wispen.defaults ]\n"
              "  a1 =ep_test.widgets : Widget  \n"
              "; a module itself\n"
              "a2 = ep_test.widgets\n");
  // The extension keeps this file out; read as a manifest, it would add an entry called "not".
  first.write("entry_points/notes.txt", "[varnit.wispen.defaults]\nnot = read:Here\n");
  second.write("entry_points/0.ini",
               "[varnit.wispen.defaults]\nmissing = ep_test.absent:Nothing\n");
  wispen_test::ScopedEnv env("WISPEN_PLUGIN_PATH",
                             first.path.string() + ":" + second.path.string());

  std::vector<EntryPoint> entries = entry_points("varnit.wispen.defaults");
  // "missing" comes last although 0.ini sorts before a.ini: names are sorted within a directory,
  // while directories keep their order in the path.
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"a1", "a2", "b1", "missing"}));
  EXPECT_EQ(entries[0].module, "ep_test.widgets");
  EXPECT_EQ(entries[0].attribute, "Widget");
  EXPECT_EQ(entries[0].manifest, (first.path / "entry_points/a.ini").string());
  EXPECT_EQ(names_of(entry_points("other.group")), std::vector<std::string>{"ignored"});
  EXPECT_TRUE(entry_points("no.such.group").empty());

  Registry registry;
  ClassRef widget = registry.add_class<Widget>("ep_test.widgets", "Widget", "");
  EXPECT_EQ(entries[0].load(registry).as_class(), widget);
  EXPECT_EQ(entries[1].load(registry).as_module(), registry.find_module("ep_test.widgets"));
  // Listing this entry succeeded above; its absent module fails only on load.
  EXPECT_THROW(entries[3].load(registry), ClassNotFoundError);
}

TEST(EntryPointsTest, MalformedManifestNamesFileAndLine) {
  // Each case pairs a manifest with a fragment its message must contain, either the rule broken or
  // the offending text.
  struct Case {
    const char* content;
    const char* why;
  } cases[] = {
      {"orphan = a.b:C\n", "before the first"},
      {"[g]\nno equals sign\n", "name = module:attribute"},
      {"[g\n", "[group]"},
      {"[g]\n = a.b:C\n", "without a name"},
      {"[g]\nx = ../evil:C\n", "../evil"},
      {"[g]\nx = a.b:C.D\n", "C.D"},
      {"[g]\nx = a.b:\n", "attribute name"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("entry_points/m.ini", c.content);
    std::string message =
        failure_message<InvalidValueError>([&] { entry_points_in({dir.path.string()}, "g"); });
    EXPECT_THAT(message, HasSubstr((dir.path / "entry_points/m.ini").string() + ":")) << c.content;
    EXPECT_THAT(message, HasSubstr(c.why)) << c.content;
  }
}

}  // namespace
}  // namespace varnit
