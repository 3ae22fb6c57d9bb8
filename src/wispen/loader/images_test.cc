// Image loading: existence checks, role mappings and the expansion of image directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "varnit/testing/ftp_test_server.h"
#include "wispen/loader/loader_test_support.h"

namespace wispen::loader {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::UnorderedElementsAre;
using varnit::kWarning;
using varnit::List;
using varnit::Map;
using varnit::Value;
using wispen_test::failure_message;
using wispen_test::ScopedCwd;
using wispen_test::TempDir;

// This and the next helper repeat the warnings of the image steps word for word, since the tests
// compare whole messages.
std::string no_image(const std::string& device, const std::string& role) {
  return "No clean image provided for device " + device + " role " + role;
}
std::string cannot_verify(const std::string& image, const std::string& device) {
  return "Cannot verify existence of image '" + image + "' for device '" + device + "'";
}

// An image directory set1 holding a.bin, b.txt, link.bin (a link to a.bin), broken.bin (a link to
// nothing) and c.bin (a directory).
class ImageLoadingTest : public ::testing::Test {
 protected:
  ImageLoadingTest() {
    tmp.write("set1/a.bin", "a");
    tmp.write("set1/b.txt", "b");
    // This entry and the two links end in .bin like a.bin, so a name pattern alone cannot tell
    // them apart. The check for regular files follows links: link.bin counts as a file, while
    // c.bin and broken.bin are dropped.
    fs::create_directory(set1() / "c.bin");
    fs::create_symlink(set1() / "a.bin", set1() / "link.bin");
    fs::create_symlink(set1() / "missing", set1() / "broken.bin");
  }
  fs::path set1() const { return tmp.path / "set1"; }
  std::string url(const std::string& name) const { return "file://" + (set1() / name).string(); }

  // Runs the role step on `spec` for device d1, role system.
  bool load_role(BaseWispenFileLoader& loader, const Value& spec, bool done_loading = true) {
    // The step edits the role's map through the Value it is given, so callers find the result in
    // the `spec` they passed in.
    return loader._load_role_based_image_dict("d1", Value::map({{"images", spec}}), "system", spec,
                                              done_loading);
  }

  TempDir tmp;
  LogCapture log;
  BaseWispenFileLoader loader;
};

TEST_F(ImageLoadingTest, BaseDirSelectsRegularFilesByIncludeAndExclude) {
  // A none include or exclude means that the key is left out of the specification.
  struct Case {
    const char* name;
    Value include, exclude;
    std::vector<std::string> selected;
  } cases[] = {
      {"include only", ".*\\.bin", Value(), {url("a.bin"), url("link.bin")}},
      {"include and exclude", ".*\\.bin", ".*link", {url("a.bin")}},
      {"exclude wins", ".*\\.bin", ".*\\.bin", {}},
      {"no include selects nothing", Value(), ".*\\.txt", {}},
      {"include matching none", ".*\\.iso", Value(), {}},
      {"match starts at the scheme", "a.bin", Value(), {}},
      {"match need not reach the end", url("a"), Value(), {url("a.bin")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value spec = Value::map({{"base_dir", set1().string()}, {"cardinality", 1}});
    if (!c.include.is_none()) spec.as_map().set("include", c.include);
    if (!c.exclude.is_none()) spec.as_map().set("exclude", c.exclude);
    // Copied deeply because the step changes spec itself. With base_dir taken out, the copy is
    // what must be left apart from `file`.
    Value before = spec.deep_copy();
    before.as_map().erase("base_dir");

    // False asks for another pass, even when nothing was selected and although the call passes
    // true in.
    EXPECT_FALSE(load_role(loader, spec));
    const Value* file = spec.as_map().find("file");
    if (c.selected.empty()) {
      EXPECT_EQ(file, nullptr);  // not created when nothing is selected
      EXPECT_EQ(spec, before);
    } else {
      ASSERT_NE(file, nullptr);
      std::vector<std::string> got;
      for (const Value& entry : file->as_list()) got.push_back(entry.as_text());
      EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(c.selected));
      spec.as_map().erase("file");
      EXPECT_EQ(spec, before);  // base_dir gone; include, exclude, cardinality kept
    }
  }
  EXPECT_THAT(log.at(kWarning), IsEmpty());  // an expansion checks and warns about nothing
}

TEST_F(ImageLoadingTest, BaseDirAsPathFileUrlOrRelativePathNamesTheSameFiles) {
  // The include picks a.bin alone, so a difference between two results can come just from how
  // base_dir was written.
  auto expand = [&](const std::string& base_dir) {
    Value spec = Value::map({{"base_dir", base_dir}, {"include", ".*a\\.bin"}});
    load_role(loader, spec);
    return spec["file"];
  };
  Value expected = Value::list({url("a.bin")});
  EXPECT_EQ(expand(set1().string()), expected);
  EXPECT_EQ(expand("file://" + set1().string()), expected);
  ScopedCwd cwd(tmp.path);
  EXPECT_EQ(expand("set1"), expected);  // absolute, so the URL names the file listed
  // The path is made absolute but not tidied: the `./` stays in the URL, so the text differs from
  // `expected` although it names the same file.
  EXPECT_EQ(expand("./set1/"), Value::list({"file://" + (tmp.path / "./set1/a.bin").string()}));
}

TEST_F(ImageLoadingTest, SelectedEntriesFollowTheImagesTheRoleAlreadyHad) {
  Value spec = Value::map(
      {{"base_dir", set1().string()}, {"include", ".*\\.bin"}, {"file", Value::list({"/x.bin"})}});
  // A second handle on the role's own list, taken before the step: it grows from one item to three
  // when entries are appended in place, and would stay at one if a new list replaced it.
  Value file = spec["file"];
  load_role(loader, spec);
  ASSERT_EQ(file.size(), 3u);  // extended in place
  EXPECT_EQ(file[0], Value("/x.bin"));
  EXPECT_THAT((std::vector<Value>{file[1], file[2]}),
              UnorderedElementsAre(Value(url("a.bin")), Value(url("link.bin"))));

  // A single image under `file` stays the first image of the list.
  Value single =
      Value::map({{"base_dir", set1().string()}, {"include", ".*a\\.bin"}, {"file", "/y.bin"}});
  load_role(loader, single);
  EXPECT_EQ(single["file"], Value::list({"/y.bin", url("a.bin")}));

  // An empty text under `file` holds no image: the selected entries are the whole list.
  Value empty = Value::map({{"base_dir", set1().string()}, {"include", ".*a\\.bin"}, {"file", ""}});
  load_role(loader, empty);
  EXPECT_EQ(empty["file"], Value::list({url("a.bin")}));
}

TEST_F(ImageLoadingTest, EmptyBaseDirIsRemovedAndTheRoleChecked) {
  for (Value base_dir : {Value(), Value("")}) {
    Value spec = Value::map({{"base_dir", base_dir}, {"transfer_options", Value::map()}});
    // The first call removes base_dir, and the second runs on a role that no longer has one. Each
    // hands back the flag it was given, false and then true, because nothing was expanded.
    EXPECT_FALSE(load_role(loader, spec, false));
    EXPECT_TRUE(load_role(loader, spec, true));
    EXPECT_EQ(spec, Value::map());  // base_dir and the empty transfer_options removed
  }
  // Two base_dir values with two calls each make four warnings, as no call finds a file in the
  // role.
  EXPECT_EQ(log.count(kWarning, no_image("d1", "system")), 4u);
}

TEST_F(ImageLoadingTest, RoleWithoutBaseDirChecksItsFiles) {
  std::string missing = (tmp.path / "missing.bin").string();
  // One location of each kind: an existing file, a missing one, a directory, a file URL and a
  // remote file. Just missing.bin and the directory are reported, since remote locations and those
  // with a colon are passed over.
  Value spec =
      Value::map({{"file", Value::list({(set1() / "a.bin").string(), missing, set1().string(),
                                        url("gone.bin"), "ftp://server/x.bin"})},
                  {"transfer_options", Value::map({{"timeout", 5}})}});
  Value before = spec.deep_copy();
  EXPECT_TRUE(load_role(loader, spec));
  EXPECT_EQ(spec, before);  // a non-empty transfer_options stays
  EXPECT_THAT(log.at(kWarning),
              ElementsAre(cannot_verify(missing, "d1"), cannot_verify(set1().string(), "d1")));

  // One text under `file` is one image, not a list of characters.
  log.clear();
  Value single = Value::map({{"file", missing}});
  load_role(loader, single);
  EXPECT_THAT(log.at(kWarning), ElementsAre(cannot_verify(missing, "d1")));
  EXPECT_EQ(single["file"], Value(missing));

  // An empty text is no image at all: the role is reported as empty, and nothing is checked.
  log.clear();
  load_role(loader, Value::map({{"file", ""}}));
  EXPECT_THAT(log.at(kWarning), ElementsAre(no_image("d1", "system")));
}

TEST_F(ImageLoadingTest, ImageListsAreCheckedAndLeftAlone) {
  std::string missing = (tmp.path / "missing.bin").string();
  // broken.bin exists as a link but leads nowhere, so it is reported. rel:missing.bin has a colon
  // and is passed over, although no such file was made.
  Value images = Value::list({(set1() / "a.bin").string(), (set1() / "link.bin").string(),
                              (set1() / "broken.bin").string(), missing, "rel:missing.bin",
                              "file:///nowhere/x.bin", "tftp://server/x.bin"});
  Value device = Value::map({{"images", images}});
  Value before = device.deep_copy();
  loader._load_image_list("d1", device);
  EXPECT_EQ(device, before);
  EXPECT_THAT(log.at(kWarning), ElementsAre(cannot_verify((set1() / "broken.bin").string(), "d1"),
                                            cannot_verify(missing, "d1")));

  log.clear();
  loader._load_image_list("d1", Value::map({{"images", missing}}));  // one image, not characters
  EXPECT_THAT(log.at(kWarning), ElementsAre(cannot_verify(missing, "d1")));
  // A device without the images key is an error, not an empty list: the lookup of the key throws.
  EXPECT_THROW(loader._load_image_list("d1", Value::map()), varnit::MissingKeyError);
}

TEST_F(ImageLoadingTest, RoleMappingWalksEveryRole) {
  std::string missing = (tmp.path / "missing.bin").string();
  // One role for each kind of value: maps go to the role step, lists and single texts are checked,
  // and a number or none is passed over without a warning.
  Value images = Value::map(
      {{"expanded", Value::map({{"base_dir", set1().string()}, {"include", ".*a\\.bin"}})},
       {"plain", Value::map({{"file", Value::list({missing})}})},
       {"empty", Value::list()},
       {"one", missing},
       {"number", 3},
       {"nothing", Value()}});
  Value device = Value::map({{"images", images}});
  // The first role's false is passed on by the roles after it.
  EXPECT_FALSE(loader._load_image_dict("d1", device, true));
  EXPECT_EQ(images["expanded"]["file"], Value::list({url("a.bin")}));
  EXPECT_EQ(images["one"], Value(missing));  // tested as a list, kept as the text
  EXPECT_EQ(images["number"], Value(3));
  // One warning each from plain, empty and one, in the order of the roles. expanded adds none, as
  // an expansion leaves the checking to the next pass.
  EXPECT_THAT(log.at(kWarning), ElementsAre(cannot_verify(missing, "d1"), no_image("d1", "empty"),
                                            cannot_verify(missing, "d1")));

  // Without role specifications the flag passes through unchanged.
  Value lists = Value::map({{"images", Value::map({{"one", missing}})}});
  EXPECT_FALSE(loader._load_image_dict("d1", lists, false));
  EXPECT_TRUE(loader._load_image_dict("d1", lists, true));
}

TEST_F(ImageLoadingTest, InvokeCleanFalseSilencesOnlyTheMissingImageWarning) {
  BaseWispenFileLoader quiet({.invoke_clean = false});
  std::string missing = (tmp.path / "missing.bin").string();
  // With the default options, empty and spec would each bring a missing image warning. The file of
  // one is looked for whatever the option says.
  Value device = Value::map(
      {{"images",
        Value::map({{"empty", Value::list()}, {"spec", Value::map()}, {"one", missing}})}});
  quiet._load_image_dict("d1", device, true);
  EXPECT_THAT(log.at(kWarning), ElementsAre(cannot_verify(missing, "d1")));
}

// The include `.*` is needed in the last two cases: exclude is looked at once an include has
// matched, and `file` once an entry has been selected. Without it both bad values would go
// unnoticed.
TEST_F(ImageLoadingTest, BadRoleSpecificationsAreClearErrors) {
  std::string missing_dir = (tmp.path / "nope").string();
  EXPECT_THAT(failure_message<varnit::OsError>([&] {
                load_role(loader, Value::map({{"base_dir", missing_dir}, {"include", ".*"}}));
              }),
              HasSubstr(missing_dir));
  EXPECT_THAT(
      failure_message<varnit::InvalidValueError>([&] {
        load_role(loader, Value::map({{"base_dir", set1().string()}, {"include", "a(b"}}));
      }),
      AllOf(HasSubstr("include"), HasSubstr("device 'd1' role 'system'"), HasSubstr("'a(b'")));
  EXPECT_THAT(failure_message<varnit::WrongTypeError>([&] {
                load_role(
                    loader,
                    Value::map({{"base_dir", set1().string()}, {"include", ".*"}, {"exclude", 5}}));
              }),
              HasSubstr("exclude of device 'd1' role 'system'"));
  EXPECT_THAT(failure_message<varnit::MissingAttributeError>([&] {
                load_role(
                    loader,
                    Value::map({{"base_dir", set1().string()}, {"include", ".*"}, {"file", 7}}));
              }),
              HasSubstr("file of device 'd1' role 'system'"));
}

// A pattern is compiled where an entry is matched against it: one that is never used fails
// nothing, and the directory is still expanded as far as the usable patterns go.
TEST_F(ImageLoadingTest, PatternsThatAreNeverUsedAreNeverCompiled) {
  tmp.write("no_files/sub/x.bin", "");  // a directory that holds only a directory
  // `a(b` and `c(d` do not compile. In the first case the missing include skips each entry before
  // exclude is reached, in the second no entry gets past the include, and in the third the lone
  // subdirectory is dropped before any matching.
  struct Case {
    const char* name;
    std::string base_dir;
    Value include, exclude;
  } cases[] = {
      {"a bad exclude without include", set1().string(), Value(), "a(b"},
      {"a bad exclude after an include matching nothing", set1().string(), ".*\\.iso", "a(b"},
      {"bad patterns over a directory without files", (tmp.path / "no_files").string(), "a(b",
       "c(d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value spec = Value::map({{"base_dir", c.base_dir}});
    if (!c.include.is_none()) spec.as_map().set("include", c.include);
    if (!c.exclude.is_none()) spec.as_map().set("exclude", c.exclude);
    EXPECT_FALSE(load_role(loader, spec));
    EXPECT_FALSE(spec.contains("file"));
  }
}

using BaseCountingLoader = testing::FrameworkLoadCounter<BaseWispenFileLoader>;

// Runs full loads instead of single steps, to see how the flag returned by the image steps decides
// on another pass.
class ImagePassesTest : public ImageLoadingTest {
 protected:
  ImagePassesTest() { testing::register_test_classes(); }

  // A clean file cleaning R1 and R2 with MyCleaner, R1's role `system` as given and R2's images a
  // list holding one missing file.
  Value clean_file(const Value& system) const {
    // R2's missing file acts as a counter: its list is checked in each pass, so the number of its
    // warnings tells how many passes ran.
    return Value::map(
        {{"cleaners",
          Value::map({{"MyCleaner", Value::map({{"module", "wispen_test.cleaners"},
                                                {"devices", Value::list({"R1", "R2"})}})}})},
         {"devices", Value::map({{"R1", Value::map({{"images", Value::map({{"system", system}})}})},
                                 {"R2", Value::map({{"images", Value::list({missing()})}})}})}});
  }
  std::string missing() const { return (tmp.path / "missing.bin").string(); }
};

// The first pass turns base_dir into `file` and returns false. The second finds a role without
// base_dir and leaves the flag true, so no third pass follows.
TEST_F(ImagePassesTest, AnExpandedDirectoryRunsTheSecondPassExactlyOnce) {
  BaseCountingLoader counting;
  Value info = counting.load(
      {clean_file(Value::map({{"base_dir", set1().string()}, {"include", ".*\\.bin"}}))});
  EXPECT_EQ(counting.framework_loads, 2);
  Value system = info["devices"]["R1"]["images"]["system"];
  EXPECT_FALSE(system.contains("base_dir"));
  EXPECT_THAT(system["file"].as_list(),
              UnorderedElementsAre(Value(url("a.bin")), Value(url("link.bin"))));
  // `module` is back in every cleaner, as the text of its class's module.
  EXPECT_EQ(info["cleaners"]["MyCleaner"]["module"], Value("wispen_test.cleaners"));
  EXPECT_TRUE(info["cleaners"]["MyCleaner"]["class"].is_class());
  // Lists are checked in every pass; the expanded file URLs are not.
  EXPECT_THAT(log.at(kWarning),
              ElementsAre(cannot_verify(missing(), "R2"), cannot_verify(missing(), "R2")));
}

TEST_F(ImagePassesTest, ADirectoryThatSelectsNothingIsReportedByTheSecondPass) {
  BaseCountingLoader counting;
  // Both patterns match each entry, so the first pass leaves neither base_dir nor `file`, and it
  // warns about nothing itself. The second pass sees a role without images and reports it, which
  // is why the warning is counted once.
  Value info = counting.load({clean_file(
      Value::map({{"base_dir", set1().string()}, {"include", ".*"}, {"exclude", ".*"}}))});
  EXPECT_EQ(counting.framework_loads, 2);
  EXPECT_EQ(info["devices"]["R1"]["images"]["system"],
            Value::map({{"include", ".*"}, {"exclude", ".*"}}));
  EXPECT_EQ(log.count(kWarning, no_image("R1", "system")), 1u);
}

TEST_F(ImagePassesTest, ImagesWithoutDirectoriesLoadOnce) {
  BaseCountingLoader counting;
  Value info = counting.load({clean_file(Value::list({(set1() / "a.bin").string()}))});
  EXPECT_EQ(counting.framework_loads, 1);
  // module is absent after a single pass, whereas a load that ran a second pass has it back.
  EXPECT_FALSE(info["cleaners"]["MyCleaner"].contains("module"));
  EXPECT_THAT(log.at(kWarning), ElementsAre(cannot_verify(missing(), "R2")));
}

TEST_F(ImagePassesTest, AnImageSharedByDevicesIsReportedForEachAndLookedAtAfreshByTheNextLoad) {
  BaseWispenFileLoader loader;
  // R1 and R2 name the same file. The result of the check may be remembered within a load, but the
  // warning is given for each device, so both appear.
  loader.load({clean_file(Value::list({missing()}))});
  EXPECT_THAT(log.at(kWarning),
              ElementsAre(cannot_verify(missing(), "R1"), cannot_verify(missing(), "R2")));

  log.clear();
  // Created between two loads by the same loader: a result remembered from the first load would
  // still call the file missing.
  tmp.write("missing.bin", "now here");
  loader.load({clean_file(Value::list({missing()}))});
  EXPECT_THAT(log.at(kWarning), IsEmpty());
}

class RemoteImageDirTest : public ImageLoadingTest {
 protected:
  RemoteImageDirTest() {
    tmp.write("ftp/images/a.bin", "a");
    tmp.write("ftp/images/b.txt", "b");
    fs::create_directory(tmp.path / "private");
    server.emplace((tmp.path / "ftp").string(), (tmp.path / "private").string());
  }
  // An optional, because the server is made in the constructor body, after the directories it is
  // given exist. As a member of the derived fixture it is destroyed before tmp, so the server goes
  // before those directories.
  std::optional<wispen_test::FtpTestServer> server;
};

TEST_F(RemoteImageDirTest, RemoteEntriesAreMatchedAndStoredAsListed) {
  // The include is matched against the full remote URL, hence the leading `.*`.
  Value spec = Value::map({{"base_dir", server->url("/images/")},
                           {"include", ".*\\.bin"},
                           {"transfer_options", Value::map({{"timeout", 10}})}});
  EXPECT_FALSE(load_role(loader, spec));
  EXPECT_EQ(spec["file"], Value::list({server->url("/images/a.bin")}));
  EXPECT_EQ(spec["transfer_options"], Value::map({{"timeout", 10}}));

  // The second pass passes over remote entries: no existence warning.
  EXPECT_TRUE(load_role(loader, spec));
  EXPECT_THAT(log.at(kWarning), IsEmpty());

  // The default empty map stands in for a missing key alone. A key written with no value comes
  // through as none and is refused, because the remote listing takes a mapping; a local base_dir
  // would not look at it.
  Value no_options = Value::map(
      {{"base_dir", server->url("/images")}, {"include", ".*"}, {"transfer_options", Value()}});
  EXPECT_THAT(failure_message<varnit::WrongTypeError>([&] { load_role(loader, no_options); }),
              HasSubstr("transfer_options of device 'd1' role 'system'"));
}

}  // namespace
}  // namespace wispen::loader
