#include "varnit/host/replace_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "rename_hook.h"
#include "varnit/core/error.h"
#include "varnit/process/fork.h"
#include "varnit/testing/log_test_support.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

fs::perms permissions(const fs::path& path) { return fs::status(path).permissions(); }

TEST(ReplaceFile, WritesANewFileWithThePlainOpenMode) {
  test_support::TempDir dir;
  mode_t old_mask = umask(027);
  replace_file((dir.path() / "new.yaml").string(), "a: 1\n");
  umask(old_mask);
  EXPECT_EQ(read_file(dir.path() / "new.yaml"), "a: 1\n");
  EXPECT_EQ(permissions(dir.path() / "new.yaml"),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, ReplacesAnExistingFileKeepingItsModeAndWritesThroughALink) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "actual.yaml";
  { std::ofstream(target) << "old content that is longer\n"; }
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink("actual.yaml", dir.path() / "link.yaml");

  replace_file((dir.path() / "link.yaml").string(), "new\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.yaml"));
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(permissions(target),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
}

TEST(ReplaceFile, AFailedWriteLeavesNothingBehind) {
  test_support::TempDir dir;
  EXPECT_THROW(replace_file((dir.path() / "missing" / "x.yaml").string(), "a"), OsError);
  fs::create_directory(dir.path() / "taken");
  EXPECT_THROW(replace_file((dir.path() / "taken").string(), "a"), OsError);
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// What `dir` holds: name and content per file.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

TEST(WholeFileWriter, MidwayTheOldFileIsWholeBesideARecognisedTemporaryFile) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "results.yaml";
  { std::ofstream(target) << "old\n"; }
  WholeFileWriter writer(target.string());
  writer.write("01234");
  std::map<std::string, std::string> midway = files_in(dir.path());
  writer.write("56789");
  writer.commit();

  ASSERT_EQ(midway.size(), 2u);
  EXPECT_EQ(midway["results.yaml"], "old\n");
  midway.erase("results.yaml");
  EXPECT_TRUE(is_replacement_temporary(midway.begin()->first, "results.yaml"))
      << midway.begin()->first;
  EXPECT_EQ(midway.begin()->second, "01234");
  EXPECT_EQ(files_in(dir.path()),
            (std::map<std::string, std::string>{{"results.yaml", "0123456789"}}));
  EXPECT_TRUE(writer.temporary_path().empty());
}

// A writer given up before commit (a failure or an interrupt in what makes the content) leaves
// the former file, or none, and no temporary file.
TEST(WholeFileWriter, AWriterNotCommittedLeavesTheFormerFileOrNone) {
  test_support::TempDir dir;
  { std::ofstream(dir.path() / "kept.txt") << "former\n"; }
  for (const char* name : {"kept.txt", "new.txt"}) {
    WholeFileWriter writer((dir.path() / name).string());
    writer.write("part of it");
  }
  EXPECT_EQ(files_in(dir.path()), (std::map<std::string, std::string>{{"kept.txt", "former\n"}}));
}

// Each way a write fails: the failure names the file and the system's reason, the former file is
// whole (or there is none) and nothing else is left; a writer that failed writes nothing more.
// Run in a child, where the file-size limit applies.
TEST(WholeFileWriter, EveryFailureNamesTheFileAndTheReasonAndLeavesTheFormerFile) {
  struct Case {
    const char* name;
    const char* file;  // under the directory
    size_t limit;      // the file-size limit, 0 for none
    std::function<void(WholeFileWriter&)> write;
    const char* reason;
  };
  const std::string large(64 << 10, 'x');
  const Case cases[] = {
      {"past the file-size limit at once", "kept.txt", 4096,
       [&](WholeFileWriter& w) { w.write(large); }, "File too large"},
      {"past the file-size limit in the second piece", "new.txt", 4096,
       [&](WholeFileWriter& w) {
         w.write(large.substr(0, 4000));
         w.write(large.substr(0, 4000));
       },
       "File too large"},
      {"in a folder that is not there", "missing/new.txt", 0, [](WholeFileWriter&) {},
       "No such file or directory"},
      {"over a folder", "folder", 0, [](WholeFileWriter& w) { w.commit(); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    { std::ofstream(dir.path() / "kept.txt") << "former\n"; }
    fs::create_directory(dir.path() / "folder");
    std::string path = (dir.path() / c.file).string();
    std::string expected = "Cannot write " + path + ": " + c.reason;
    ChildProcess child = fork_child([&] {
      struct rlimit limit = {.rlim_cur = c.limit, .rlim_max = c.limit};
      if (c.limit != 0 && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      ::signal(SIGXFSZ, SIG_IGN);  // as the programs run: a write past the limit fails
      std::optional<WholeFileWriter> writer;
      try {
        writer.emplace(path);
        c.write(*writer);
        writer->commit();
      } catch (const OsError& e) {
        if (e.what() != expected) {
          std::fprintf(stderr, "said: %s\n", e.what());
          return 4;
        }
        if (!writer) return 0;
        try {
          writer->write("more");
        } catch (const OsError&) {
          return writer->temporary_path().empty() ? 0 : 6;
        }
        return 7;
      }
      return 5;
    });
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_EQ(child.exit_code(), 0)
        << "3: no limit, 4: another message, 5: no failure, 6: a temporary file kept, 7: wrote on";
    EXPECT_EQ(read_file(dir.path() / "kept.txt"), "former\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "kept.txt"}));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  }
}

// What the seams saw, in order: "sync <path>" for each fsync (the path the descriptor is open on)
// and "rename <new name>" for each rename; the step named by `failing_step` ("sync file",
// "rename", "sync directory") fails with `failing_error`.
std::vector<std::string> replacement_steps;
std::string failing_step;
int failing_error = 0;

std::string path_of(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

int watch_sync(int fd) {
  struct stat status {};
  bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  replacement_steps.push_back("sync " + path_of(fd));
  return failing_step == (directory ? "sync directory" : "sync file") ? failing_error : 0;
}

int watch_rename(const char* to) {
  replacement_steps.push_back(std::string("rename ") + to);
  return failing_step == "rename" ? failing_error : 0;
}

// Watches every sync and rename while it lives.
class WatchedReplacement {
 public:
  explicit WatchedReplacement(std::string step = "", int error = 0) {
    replacement_steps.clear();
    failing_step = std::move(step);
    failing_error = error;
    wispen_test::set_fsync_hook(watch_sync);
    wispen_test::set_rename_hook(watch_rename);
  }
  WatchedReplacement(const WatchedReplacement&) = delete;
  WatchedReplacement& operator=(const WatchedReplacement&) = delete;
  ~WatchedReplacement() {
    wispen_test::set_fsync_hook(nullptr);
    wispen_test::set_rename_hook(nullptr);
  }
};

// The new content is synced, renamed over the file the path names (a link's target), and then
// the directory that holds it is synced, so that the rename itself outlives a crash.
TEST(WholeFileWriter, CommitSyncsTheFileRenamesItAndThenSyncsItsDirectory) {
  test_support::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directory(base / "elsewhere");
  { std::ofstream(base / "kept.txt") << "former\n"; }
  fs::create_symlink(base / "elsewhere" / "linked.txt", base / "link.txt");
  struct Case {
    const char* name;
    fs::path target;  // the file replaced
  };
  const Case cases[] = {{"new.txt", base / "new.txt"},
                        {"kept.txt", base / "kept.txt"},
                        {"link.txt", base / "elsewhere" / "linked.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedReplacement watched;
    WholeFileWriter writer((base / c.name).string());
    writer.write("new\n");
    std::string temporary = writer.temporary_path();
    EXPECT_EQ(fs::path(temporary).parent_path(), c.target.parent_path());
    EXPECT_TRUE(is_replacement_temporary(fs::path(temporary).filename().string(),
                                         c.target.filename().string()))
        << temporary;
    writer.commit();
    EXPECT_EQ(replacement_steps,
              (std::vector<std::string>{"sync " + temporary, "rename " + c.target.string(),
                                        "sync " + c.target.parent_path().string()}));
    EXPECT_EQ(read_file(c.target), "new\n");
  }
}

// A sync or rename that fails leaves the former file, or none, and no temporary file; the failure
// names the file and the reason. A directory sync that fails comes after the rename: the new file
// is in place and the failure says it may not outlive a crash. A file system that cannot sync a
// directory at all (EINVAL) fails nothing.
TEST(WholeFileWriter, AFailedSyncOrRenameLeavesTheFormerFileOrNone) {
  struct Case {
    const char* step;
    int error;
    bool replaced;  // whether the new content is in place afterwards
    bool fails;
  };
  const Case cases[] = {
      {"sync file", EIO, false, true},     {"sync file", ENOSPC, false, true},
      {"rename", EIO, false, true},        {"rename", EXDEV, false, true},
      {"sync directory", EIO, true, true}, {"sync directory", EINVAL, true, false},
  };
  for (const Case& c : cases) {
    for (bool former : {true, false}) {
      SCOPED_TRACE(std::string(c.step) + ": " + std::strerror(c.error) +
                   (former ? ", over a former file" : ", a new file"));
      test_support::TempDir dir;
      fs::path path = dir.path() / "results.yaml";
      if (former) std::ofstream(path) << "former\n";
      {
        WatchedReplacement watched(c.step, c.error);
        WholeFileWriter writer(path.string());
        writer.write("new\n");
        try {
          writer.commit();
          EXPECT_FALSE(c.fails) << "no failure";
        } catch (const FileWriteError& e) {
          EXPECT_TRUE(c.fails) << e.what();
          EXPECT_EQ(std::string(e.what()),
                    "Cannot write " + path.string() + ": " + std::strerror(c.error));
          EXPECT_EQ(e.error_number(), c.error);
        }
        EXPECT_TRUE(writer.temporary_path().empty());
      }
      std::map<std::string, std::string> expected;
      if (c.replaced) {
        expected["results.yaml"] = "new\n";
      } else if (former) {
        expected["results.yaml"] = "former\n";
      }
      EXPECT_EQ(files_in(dir.path()), expected);
    }
  }
}

// A directory the writer may write into but not read (a drop box): the file is written whole all
// the same, though the directory cannot be opened to sync it. Tried by an unprivileged user, for
// whom the permission holds.
TEST(WholeFileWriter, ADirectoryThatMayBeWrittenButNotReadStillTakesTheFile) {
  constexpr uid_t kUnprivileged = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to try as another user whose directory it is";
  test_support::TempDir dir;
  fs::path box = dir.path() / "box";
  fs::create_directory(box);
  ASSERT_EQ(::chown(box.c_str(), kUnprivileged, kUnprivileged), 0);
  fs::permissions(box, fs::perms(0300));
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  std::string path = (box / "dropped.txt").string();
  ChildProcess child = fork_child([&] {
    if (::setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0 ||
        ::setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0) {
      return 3;
    }
    if (::access(box.c_str(), W_OK | X_OK) != 0) return 6;  // a folder above it is closed
    if (::access(box.c_str(), R_OK) == 0) return 4;         // the permission does not hold
    try {
      replace_file(path, "dropped\n");
    } catch (const OsError& e) {
      std::fprintf(stderr, "said: %s\n", e.what());
      return 5;
    }
    return 0;
  });
  ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
  if (child.exit_code() == 6) {
    GTEST_SKIP() << "a folder above " << dir.path() << " is closed to other users";
  }
  EXPECT_EQ(child.exit_code(), 0) << "3: no other user, 4: the box is readable, 5: not written";
  EXPECT_EQ(read_file(path), "dropped\n");
  EXPECT_EQ(files_in(box), (std::map<std::string, std::string>{{"dropped.txt", "dropped\n"}}));
}

// A mode given to the writer is the file's, whatever the umask and the former file's mode.
TEST(WholeFileWriter, AGivenModeIsTheModeOfTheNewFileOrTheReplacedOne) {
  test_support::TempDir dir;
  { std::ofstream(dir.path() / "kept.txt") << "former\n"; }
  fs::permissions(dir.path() / "kept.txt", fs::perms(0666));
  mode_t old_mask = umask(077);
  for (mode_t mode : {0600, 0640, 0444}) {
    for (std::string name : {std::string("kept.txt"), "new" + std::to_string(mode) + ".txt"}) {
      SCOPED_TRACE(name);
      WholeFileWriter writer((dir.path() / name).string(), mode);
      writer.write("x");
      writer.commit();
      EXPECT_EQ(permissions(dir.path() / name), fs::perms(mode));
    }
  }
  umask(old_mask);
}

// Two writers of one name, as two runs of one time stamp: neither file is lost; the second takes
// the next free name, whatever holds the first (a file, a directory, a link to nowhere).
TEST(WholeFileWriter, ANewFileNeverReplacesAnotherAndTakesTheNextFreeName) {
  test_support::TempDir dir;
  const std::string archive = (dir.path() / "Wispen_2026Dec18_12:00:00.000000.zip").string();
  const std::string stem = (dir.path() / "Wispen_2026Dec18_12:00:00.000000").string();
  WholeFileWriter first(archive);
  WholeFileWriter second(archive);
  first.write("run 1");
  second.write("run 2");
  EXPECT_EQ(first.commit_new(), archive);
  EXPECT_EQ(second.commit_new(), stem + "_2.zip");
  fs::create_directory(stem + "_3.zip");
  fs::create_symlink("nowhere", stem + "_4.zip");
  WholeFileWriter third(archive);
  third.write("run 3");
  EXPECT_EQ(third.commit_new(), stem + "_5.zip");
  EXPECT_EQ(read_file(archive), "run 1");
  EXPECT_EQ(read_file(stem + "_2.zip"), "run 2");
  EXPECT_EQ(read_file(stem + "_5.zip"), "run 3");
  // Nothing else: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);

  // A name without an extension, and one whose only dot starts it.
  for (const char* name : {"report", ".hidden"}) {
    const std::string path = (dir.path() / name).string();
    for (int n = 1; n <= 2; ++n) {
      WholeFileWriter writer(path);
      writer.write(name);
      EXPECT_EQ(writer.commit_new(), n == 1 ? path : path + "_2");
    }
  }
}

// A copy holds what its source holds: group and others read it only where they read the source,
// whatever the umask would give; the umask still takes what it takes.
TEST(WriteCopy, TheCopyIsNoMoreReadableThanItsSource) {
  struct Case {
    mode_t source, umask, copy;
  } cases[] = {
      {0600, 022, 0600}, {0640, 022, 0640}, {0644, 022, 0644}, {0604, 022, 0604},
      {0400, 022, 0600}, {0644, 077, 0600}, {0755, 022, 0644}, {0200, 000, 0622},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    fs::path source = dir.path() / "testbed.yaml";
    { std::ofstream(source) << "devices: {R1: {password: pw}}\n"; }
    fs::permissions(source, fs::perms(c.source));
    mode_t old_mask = ::umask(c.umask);
    if ((c.source & S_IRUSR) != 0 || ::geteuid() == 0) {
      write_copy(source.string(), (dir.path() / "copy.yaml").string(), read_file(source));
      EXPECT_EQ(permissions(dir.path() / "copy.yaml"), fs::perms(c.copy)) << std::oct << c.source;
    }
    // A copy over a file keeps that file's mode, but no more readable than the source.
    { std::ofstream(dir.path() / "old.yaml") << "old\n"; }
    fs::permissions(dir.path() / "old.yaml", fs::perms(0644));
    if ((c.source & S_IRUSR) != 0 || ::geteuid() == 0) {
      write_copy(source.string(), (dir.path() / "old.yaml").string(), read_file(source));
      EXPECT_EQ(permissions(dir.path() / "old.yaml") & fs::perms(0044), fs::perms(c.source & 0044))
          << std::oct << c.source;
    }
    ::umask(old_mask);
  }
}

TEST(WriteCopy, AnotherGroupReadsOnlyWhatEveryoneMayRead) {
  struct stat source {};
  source.st_gid = 1000;
  const std::tuple<mode_t, gid_t, mode_t> cases[] = {
      {0640, 1000, S_IRUSR | S_IRGRP},
      {0640, 2000, S_IRUSR},
      {0644, 2000, S_IRUSR | S_IRGRP | S_IROTH},
      {0604, 1000, S_IRUSR | S_IROTH},
      {0600, 1000, S_IRUSR},
      {0004, 2000, S_IRUSR | S_IROTH},
  };
  for (const auto& [mode, group, allowed] : cases) {
    source.st_mode = S_IFREG | mode;
    EXPECT_EQ(read_bits_allowed_by(source, group), allowed) << std::oct << mode << " " << group;
    EXPECT_EQ(readable_no_more_than(0666, allowed), (0222 | allowed) & 0666) << std::oct << mode;
  }
}

TEST(ReplaceFile, OnlyItsOwnTemporaryNamesAreRecognised) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".results.yaml.Ab3xYz", true},  {".results.yaml.000000", true},
      {"results.yaml", false},         {"results.yaml.Ab3xYz", false},
      {".results.yaml.Ab3xY", false},  {".results.yaml.Ab3xYz1", false},
      {".results.yaml.Ab3x-z", false}, {".results.yamlxAb3xYz", false},
      {".Wispen.log.Ab3xYz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_replacement_temporary(c.name, "results.yaml"), c.temporary) << c.name;
  }
  // An archive's temporary file is named as any other's.
  const std::string archive = "Wispen_20240305_140710.zip";
  EXPECT_TRUE(is_replacement_temporary("." + archive + ".Ab3xYz", archive));
  EXPECT_FALSE(is_replacement_temporary(archive + ".Ab3xYz", archive));
  EXPECT_FALSE(is_replacement_temporary("." + archive + ".Ab3xYz", "results.yaml"));
}

}  // namespace
}  // namespace varnit
