#include "varnit/host/replace_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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

TEST(CopyFileWhole, CopiesEveryByteAndNamesTheFileThatFailed) {
  test_support::TempDir dir;
  std::string binary;
  for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>(i * 7));
  { std::ofstream(dir.path() / "source.bin", std::ios::binary) << binary; }
  copy_file_whole((dir.path() / "source.bin").string(), (dir.path() / "copy.bin").string());
  EXPECT_EQ(read_file(dir.path() / "copy.bin"), binary);

  std::string missing = (dir.path() / "missing.bin").string();
  try {
    copy_file_whole(missing, (dir.path() / "copy.bin").string());
    ADD_FAILURE() << "no failure";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read " + missing + ": No such file or directory");
  }
  EXPECT_EQ(read_file(dir.path() / "copy.bin"), binary);

  // Past the file-size limit: no part of the copy is left.
  std::string target = (dir.path() / "limited.bin").string();
  ChildProcess child = fork_child([&] {
    struct rlimit limit = {.rlim_cur = 65536, .rlim_max = 65536};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    ::signal(SIGXFSZ, SIG_IGN);
    try {
      copy_file_whole((dir.path() / "source.bin").string(), target);
    } catch (const OsError& e) {
      return std::string(e.what()) == "Cannot write " + target + ": File too large" ? 0 : 4;
    }
    return 5;
  });
  ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
  EXPECT_EQ(child.exit_code(), 0) << "3: no limit, 4: another message, 5: no failure";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A copy holds what its source holds: group and others read it only where they read the source,
// whatever the umask would give; the umask still takes what it takes.
TEST(CopyFileWhole, TheCopyIsNoMoreReadableThanItsSource) {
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
      copy_file_whole(source.string(), (dir.path() / "copy.yaml").string());
      EXPECT_EQ(permissions(dir.path() / "copy.yaml"), fs::perms(c.copy)) << std::oct << c.source;
    }
    // A copy over a file keeps that file's mode, but no more readable than the source.
    { std::ofstream(dir.path() / "old.yaml") << "old\n"; }
    fs::permissions(dir.path() / "old.yaml", fs::perms(0644));
    if ((c.source & S_IRUSR) != 0 || ::geteuid() == 0) {
      copy_file_whole(source.string(), (dir.path() / "old.yaml").string());
      EXPECT_EQ(permissions(dir.path() / "old.yaml") & fs::perms(0044), fs::perms(c.source & 0044))
          << std::oct << c.source;
    }
    ::umask(old_mask);
  }
}

TEST(CopyFileWhole, AnotherGroupReadsOnlyWhatEveryoneMayRead) {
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
}

}  // namespace
}  // namespace varnit
