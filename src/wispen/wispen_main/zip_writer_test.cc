#include "wispen/wispen_main/zip_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rename_hook.h"
#include "varnit/core/error.h"
#include "varnit/host/replace_file.h"
#include "varnit/log/log_handlers.h"
#include "varnit/process/signals.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/report_test_support.h"
#include "wispen/wispen_main/results_archive.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen::wispen_main {
namespace {

namespace fs = std::filesystem;
using varnit::test_support::read_file;

constexpr time_t kTime = 1709647630;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The file every archive of these tests packs.
const fs::path& run_log() {
  static varnit::test_support::TempDir directory;
  static const fs::path path = [] {
    fs::path file = directory.path() / "run.log";
    write_file(file, std::string(5000, 'x') + "end\n");
    // Readable by all, whatever the umask of the test that makes it: an archive of it may be too.
    fs::permissions(file, fs::perms(0644));
    return file;
  }();
  return path;
}

// The entries every archive of these tests holds, deflated: the same entries give the same bytes.
void add_entries(ZipWriter& archive) {
  archive.add_directory("logs", kTime, 0755);
  archive.add_file("logs/run.log", run_log().string(), kTime, 0640);
}

std::string temporary_archive_bytes() {
  ZipWriter temporary = ZipWriter::to_temporary_file(ZipCompression::kDeflate);
  add_entries(temporary);
  varnit::UniqueFd file = temporary.finish();
  return testing::fd_content(file.get());
}

// A file archive is written beside its path and renamed over it when whole: the file at the path
// is the previous one or the new one, never a part, and no temporary file outlives the write.
class FileArchive : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dirs_.archive()); }

  // Writes the entries to `path` with `umask` in force.
  static void write_archive(const fs::path& path, mode_t mask) {
    mode_t old_mask = ::umask(mask);
    try {
      ZipWriter file = ZipWriter::to_file(path.string(), ZipCompression::kDeflate);
      add_entries(file);
      file.finish();
    } catch (...) {
      ::umask(old_mask);
      throw;
    }
    ::umask(old_mask);
  }

  testing::RunDirectories dirs_;
};

TEST_F(FileArchive, ANewFileGetsThePlainOpenModeAndNothingElseIsLeft) {
  fs::path path = dirs_.archive() / "new.zip";
  write_archive(path, 027);
  EXPECT_EQ(read_file(path), temporary_archive_bytes());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  EXPECT_EQ(dirs_.archive_files(), std::vector<fs::path>{path});
}

TEST_F(FileArchive, AnExistingFileIsReplacedWholeAndKeepsItsMode) {
  fs::path path = dirs_.archive() / "old.zip";
  write_file(path, std::string(100000, 'o'));  // longer than the new archive
  fs::permissions(path, fs::perms(0604));
  write_archive(path, 077);
  EXPECT_EQ(read_file(path), temporary_archive_bytes());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0604));
  EXPECT_EQ(dirs_.archive_files(), std::vector<fs::path>{path});
}

// An archive holding a file only its owner may read (the copy of a test bed with passwords) is no
// more readable than that file; one whose files others read follows the umask.
TEST_F(FileArchive, NoMoreReadableThanTheLeastReadableFileItHolds) {
  fs::path secret = dirs_.archive() / "testbed.static.yaml";
  write_file(secret, "devices: {R1: {password: pw}}\n");
  for (mode_t secret_mode : {0600, 0640, 0644}) {
    fs::permissions(secret, fs::perms(secret_mode));
    fs::path path = dirs_.archive() / "run.zip";
    fs::remove(path);
    mode_t old_mask = ::umask(022);
    {
      ZipWriter file = ZipWriter::to_file(path.string(), ZipCompression::kDeflate);
      add_entries(file);
      file.add_file("testbed.static.yaml", secret.string(), kTime, secret_mode);
      file.finish();
    }
    ::umask(old_mask);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(secret_mode)) << std::oct << secret_mode;
  }
}

TEST_F(FileArchive, AFailedWriteNamesThePathAndLeavesNothingBehind) {
  // A directory in the way: the whole archive is written before the rename fails.
  write_file(dirs_.archive() / "taken.zip" / "kept", "kept");
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {{dirs_.archive() / "missing" / "out.zip", "No such file or directory"},
                        {dirs_.archive() / "taken.zip", "Is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      write_archive(c.path, 022);
      ADD_FAILURE() << "written";
    } catch (const varnit::OsError& e) {
      std::string message = e.what();
      EXPECT_TRUE(message.starts_with("Cannot write in the archive '" + c.path.string() + "': "))
          << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    EXPECT_EQ(dirs_.archive_files(), std::vector<fs::path>{dirs_.archive() / "taken.zip" / "kept"});
  }
}

// What the seams saw while an archive was written: the names in the archive's directory at the
// rename, and the directories synced; a file sync or the rename fails with `failing_error` when
// `failing_step` names it.
std::vector<std::string> names_at_rename;
std::vector<std::string> directories_synced;
std::string failing_step;
int failing_error = 0;

int list_at_rename(const char* to) {
  for (const auto& entry : fs::directory_iterator(fs::path(to).parent_path())) {
    names_at_rename.push_back(entry.path().filename().string());
  }
  return failing_step == "rename" ? failing_error : 0;
}

int note_sync(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    std::error_code error;
    directories_synced.push_back(
        fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string());
    return 0;
  }
  return failing_step == "sync file" ? failing_error : 0;
}

// The archive file goes through the run's one whole-file writer, with or without entries: its
// temporary file is named as every other and recognised by the one test, the archive's directory
// is synced after the rename, and a failed sync or rename keeps the previous archive alone.
TEST_F(FileArchive, IsWrittenThroughTheOneWholeFileWriter) {
  struct Case {
    const char* step;  // what fails, "" for nothing
    int error;
  };
  const Case cases[] = {{"", 0}, {"sync file", EIO}, {"rename", ENOSPC}};
  const fs::path directory = fs::canonical(dirs_.archive());
  const fs::path path = directory / "out.zip";
  for (bool with_entries : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(with_entries ? "entries, " : "no entries, ") + "failing: " + c.step);
      write_file(path, "the previous archive");
      names_at_rename.clear();
      directories_synced.clear();
      failing_step = c.step;
      failing_error = c.error;
      wispen_test::set_rename_hook(list_at_rename);
      wispen_test::set_fsync_hook(note_sync);
      std::string failure;
      try {
        ZipWriter archive = ZipWriter::to_file(path.string(), ZipCompression::kDeflate);
        if (with_entries) add_entries(archive);
        archive.finish();
      } catch (const varnit::OsError& e) {
        failure = e.what();
      }
      wispen_test::set_rename_hook(nullptr);
      wispen_test::set_fsync_hook(nullptr);

      EXPECT_EQ(dirs_.archive_files(), std::vector<fs::path>{path}) << "something else is left";
      if (c.step != std::string()) {
        EXPECT_NE(failure.find(path.string()), std::string::npos) << failure;
        EXPECT_NE(failure.find(std::strerror(c.error)), std::string::npos) << failure;
        EXPECT_EQ(read_file(path), "the previous archive");
        continue;
      }
      EXPECT_EQ(failure, "");
      ASSERT_EQ(names_at_rename.size(), 2u);
      std::erase(names_at_rename, "out.zip");
      ASSERT_EQ(names_at_rename.size(), 1u);
      EXPECT_TRUE(varnit::is_replacement_temporary(names_at_rename.front(), "out.zip"))
          << names_at_rename.front();
      EXPECT_EQ(directories_synced, std::vector<std::string>{directory.string()});
      EXPECT_EQ(testing::read_zip_file(path.string()).size(), with_entries ? 2u : 0u);
    }
  }
}

// Writing an archive never waits, so an interrupt must reach it through libzip's cancel callback
// or the checks between entries; it ends the writing with KeyboardInterrupt, never with a write
// error that the archive step would log and swallow.
class InterruptedArchive : public varnit::testing::ProcessTest {
 protected:
  void SetUp() override {
    varnit::install_signal_recorder(SIGINT);
    dirs_.write("Wispen.log", std::string(1 << 20, 'l'));
    dirs_.write("reports/Wispen.report", std::string(1 << 20, 'r'));
  }

  testing::RunDirectories dirs_;
};

TEST_F(InterruptedArchive, AnInterruptDuringTheWriteCancelsItAndKeepsThePreviousFile) {
  for (ZipCompression compression : {ZipCompression::kDeflate, ZipCompression::kStore}) {
    fs::path path = dirs_.archive() / "out.zip";
    write_file(path, "the previous archive");
    std::optional<ZipWriter> file;
    file.emplace(ZipWriter::to_file(path.string(), compression));
    ZipWriter temporary = ZipWriter::to_temporary_file(compression);
    for (ZipWriter* archive : {&*file, &temporary}) {
      archive->add_file("Wispen.log", (dirs_.runinfo() / "Wispen.log").string(), 0, 0644);
    }
    // Recorded after the entries were added: only the write itself can notice it.
    ::raise(SIGINT);
    EXPECT_THROW(file->finish(), varnit::KeyboardInterrupt);
    ::raise(SIGINT);
    EXPECT_THROW(temporary.finish(), varnit::KeyboardInterrupt);
    file.reset();
    EXPECT_EQ(dirs_.archive_files(), std::vector<fs::path>{path}) << "nothing half-written is left";
    EXPECT_EQ(read_file(path), "the previous archive");
  }
}

// The results archive is held against one interrupt: the begun archive is finished and the
// interrupt stays for the next safe point. A further one stops it: no archive and no folder it
// made is left, one line says so, and the interrupt leaves. The upload content is not held.
TEST_F(InterruptedArchive, TheResultsArchiveIsFinishedUnlessInterruptedAgain) {
  varnit::test_support::ScopedLoggerState kept(kModuleLoggerName);
  auto capture = std::make_shared<varnit::CaptureHandler>();
  varnit::get_logger(kModuleLoggerName).set_level(varnit::kDebug);
  varnit::get_logger(kModuleLoggerName).propagate = false;
  varnit::get_logger(kModuleLoggerName).add_handler(capture);
  for (int interrupts : {1, 2}) {
    SCOPED_TRACE(interrupts);
    capture->clear();
    for (int i = 0; i < interrupts; ++i) ::raise(SIGINT);
    if (interrupts == 1) {
      std::optional<std::string> path = generate_archive_file(dirs_.state);
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(testing::by_name(testing::read_zip_file(*path)).count("reports/Wispen.report"), 1u);
      EXPECT_THROW(varnit::check_signals(), varnit::KeyboardInterrupt);
      EXPECT_EQ(capture->messages(), std::vector<std::string>{});
      fs::remove_all(dirs_.archive());
    } else {
      EXPECT_THROW(generate_archive_file(dirs_.state), varnit::KeyboardInterrupt);
      EXPECT_FALSE(fs::exists(dirs_.archive())) << "no directory the archive made is left";
      EXPECT_EQ(capture->messages(),
                std::vector<std::string>{
                    "Failed to create archive file: interrupted while it was written (the run's "
                    "information is in '" +
                    dirs_.runinfo().string() + "')"});
    }
  }
  ::raise(SIGINT);
  EXPECT_THROW(get_results_zipfile_content(dirs_.state), varnit::KeyboardInterrupt);
}

}  // namespace
}  // namespace wispen::wispen_main
