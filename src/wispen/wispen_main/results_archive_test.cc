/*
 * Builds run-information directories out of real files, packs them through both entry points and
 * reads the resulting ZIPs back to compare names, data, times, modes and compression. The fixture
 * fills its tree in SetUp and the fixture tests share that content, while the plain tests start
 * from a bare RunDirectories and write just what they need. Options are changed through the
 * directories' state before a call, since both functions take their settings from it. Failing
 * cases check how the two forms differ: the kept archive logs a line and returns nothing, the
 * upload content throws.
 */
#include "wispen/wispen_main/results_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <regex>

#include "varnit/core/clock.h"
#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/wispen_main/report_test_support.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen::wispen_main {
namespace {

namespace fs = std::filesystem;
using testing::by_name;
using testing::fd_content;
using testing::read_zip_bytes;
using testing::read_zip_file;
using testing::ZipEntry;

constexpr time_t kLogTime = 1709647630;  // an even second: ZIP times have two-second steps

// Sets access and modification time alike, with zero nanoseconds. A failed assertion leaves only
// this helper: the test is marked as failed but its caller goes on.
void set_mtime(const fs::path& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A run-information directory with files, a nested file, an empty subdirectory, a link to a
// file, a link to a directory, a socket and a FIFO.
class ResultsArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_.write("Wispen.log", "log line\n");
    dirs_.write("env.txt", "USER=alice\n");
    dirs_.write("reports/Wispen.report", std::string(10000, 'r'));
    fs::create_directory(dirs_.runinfo() / "empty");
    fs::permissions(dirs_.runinfo() / "Wispen.log", fs::perms(0640));
    // The time is set after the content is written, because a later write would move it to the
    // current time.
    set_mtime(dirs_.runinfo() / "Wispen.log", kLogTime);
    // The relative target is resolved from the link's own directory, so it reaches the log file
    // beside it.
    fs::create_symlink("Wispen.log", dirs_.runinfo() / "link.txt");
    fs::create_directory_symlink("reports", dirs_.runinfo() / "reports_link");
    ASSERT_EQ(::mkfifo((dirs_.runinfo() / "fifo").c_str(), 0600), 0);
    socket_ = varnit::UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = (dirs_.runinfo() / "server.sock").string();
    // The path must be strictly shorter than the field: copy() writes no terminating null, so the
    // last one comes from the zero-initialised address.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding is what creates the socket's entry in the directory; socket() alone would leave
    // nothing there for the walk to pass over.
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

  testing::RunDirectories dirs_;
  testing::ModuleLogCapture log_;
  varnit::UniqueFd socket_;
};

TEST_F(ResultsArchiveTest, FileArchiveHoldsSubdirectoriesAndRegularFilesDeflated) {
  std::optional<std::string> path = generate_archive_file(dirs_.state);
  ASSERT_TRUE(path);
  std::string month = varnit::format_time(varnit::get_time(), "%y-%m");
  // The whole path has to match, so a name altered to avoid a clash would fail here. The stamp is
  // a four-digit year, a month such as "Jan", the day, and a time with six fractional digits.
  std::regex name(dirs_.archive().string() + "/" + month +
                  R"(/Wispen_\d{4}[A-Z][a-z]{2}\d{2}_\d{2}:\d{2}:\d{2}\.\d{6}\.zip)");
  EXPECT_TRUE(std::regex_match(*path, name)) << *path;
  EXPECT_EQ(dirs_.archive_files(), std::vector<fs::path>{*path});

  std::vector<ZipEntry> entries = read_zip_file(*path);
  std::vector<std::string> names;
  for (const ZipEntry& entry : entries) names.push_back(entry.name);
  // Directories come first, then files, each sorted by byte value, which puts "Wispen.log" before
  // "env.txt". "reports_link/" has an entry but nothing below it, because linked directories are
  // not descended. The FIFO and the socket are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"empty/", "reports/", "reports_link/", "Wispen.log",
                                             "env.txt", "link.txt", "reports/Wispen.report"}));
  auto named = by_name(entries);
  EXPECT_EQ(named["Wispen.log"].data, "log line\n");
  EXPECT_EQ(named["Wispen.log"].mtime, kLogTime);
  EXPECT_EQ(named["Wispen.log"].mode, S_IFREG | 0640);
  EXPECT_EQ(named["link.txt"].data, "log line\n");
  // The mode comes from stat(), which follows the link, so the entry is a regular file with the
  // target's 0640 and not a symbolic link.
  EXPECT_EQ(named["link.txt"].mode, S_IFREG | 0640);
  EXPECT_EQ(named["reports/Wispen.report"].data, std::string(10000, 'r'));
  EXPECT_TRUE(S_ISDIR(named["empty/"].mode));
  for (const ZipEntry& entry : entries) {
    if (!entry.name.ends_with("/")) {
      EXPECT_EQ(entry.compression, ZIP_CM_DEFLATE) << entry.name;
    }
  }
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ResultsArchiveTest, WithoutTheMonthSubdirectoryTheArchiveLiesInTheArchiveDirectory) {
  dirs_.state.no_archive_subdir = true;
  std::optional<std::string> path = generate_archive_file(dirs_.state);
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), dirs_.archive());
  EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(ResultsArchiveTest, UploadContentHoldsOnlyRegularFilesStored) {
  std::optional<varnit::UniqueFd> content = get_results_zipfile_content(dirs_.state);
  ASSERT_TRUE(content);
  // The upload walk keeps the directory's listing order, which is not fixed, so names are compared
  // as by_name orders them and not as the archive holds them.
  auto named = by_name(read_zip_bytes(fd_content(content->get())));
  std::vector<std::string> names;
  for (const auto& [name, entry] : named) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Wispen.log", "env.txt", "link.txt",
                                             "reports/Wispen.report"}));
  for (const auto& [name, entry] : named) EXPECT_EQ(entry.compression, ZIP_CM_STORE) << name;
  EXPECT_EQ(named["Wispen.log"].mtime, kLogTime);
  EXPECT_EQ(named["Wispen.log"].mode, S_IFREG | 0640);
  EXPECT_EQ(named["link.txt"].data, "log line\n");
  EXPECT_EQ(named["reports/Wispen.report"].data, std::string(10000, 'r'));
  EXPECT_TRUE(dirs_.archive_files().empty());
}

// The upload content takes room on disk, not in memory: a file in the temporary area that has no
// name there, so nothing of it outlives its descriptor.
TEST_F(ResultsArchiveTest, UploadContentIsAnUnnamedFileInTheTemporaryArea) {
  varnit::test_support::TempDir area;
  // Must be in place before the call, which picks its temporary area then. Declared after the
  // directory, it is destroyed before it.
  wispen_test::ScopedEnv tmpdir("TMPDIR", area.path().string());
  std::optional<varnit::UniqueFd> content = get_results_zipfile_content(dirs_.state);
  ASSERT_TRUE(content);
  struct stat status {};
  ASSERT_EQ(::fstat(content->get(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // A link count of zero means no directory names the file, so its space is freed once the last
  // descriptor closes.
  EXPECT_EQ(status.st_nlink, 0u);
  EXPECT_EQ(static_cast<size_t>(status.st_size), fd_content(content->get()).size());
  EXPECT_TRUE(fs::is_empty(area.path()));
}

// A temporary area that cannot take the upload content (here: past the file size limit) fails it
// with the system's reason and the area's name, and keeps nothing there.
TEST_F(ResultsArchiveTest, UploadContentTheTemporaryAreaCannotTakeFailsNamingIt) {
  varnit::test_support::TempDir area;
  wispen_test::ScopedEnv tmpdir("TMPDIR", area.path().string());
  // 256 KiB passes the 64 KiB limit below only because upload content is stored: deflated, a run
  // of one letter would fit. It is written before the limit is lowered, which would stop this
  // write too.
  dirs_.write("big.bin", std::string(256 * 1024, 'b'));
  struct sigaction ignore {
  }, before{};
  // By default this signal ends the process. Ignored, it lets the write fail with EFBIG, whose
  // text is the "File too large" expected below.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  rlimit small = limit;
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The text is kept so that the checks run after the limit and the signal action are restored. If
  // nothing is thrown, this initial value fails them.
  std::string message = "no failure";
  try {
    get_results_zipfile_content(dirs_.state);
  } catch (const std::exception& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_NE(message.find("'" + area.path().string() + "'"), std::string::npos) << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(area.path()));
}

TEST_F(ResultsArchiveTest, ALinkThatPointsNowhereFailsTheUploadContentOnly) {
  // stat() fails on such a link: the upload walk raises an error with the path, while the archive
  // walk skips the entry.
  fs::create_symlink("gone", dirs_.runinfo() / "dangling");
  try {
    get_results_zipfile_content(dirs_.state);
    FAIL() << "no failure";
  } catch (const varnit::OsError& e) {
    EXPECT_NE(std::string(e.what()).find("dangling"), std::string::npos) << e.what();
  }
  std::optional<std::string> path = generate_archive_file(dirs_.state);
  ASSERT_TRUE(path);
  EXPECT_FALSE(by_name(read_zip_file(*path)).contains("dangling"));
}

TEST_F(ResultsArchiveTest, AnArchiveThatCannotBeWrittenIsLoggedAndGivesNothing) {
  // A regular file used as a parent directory makes creating the folder fail whatever the user's
  // permissions, even for root.
  dirs_.state.archive_dir = (dirs_.runinfo() / "env.txt" / "archive").string();
  EXPECT_EQ(generate_archive_file(dirs_.state), std::nullopt);
  std::vector<std::string> info = log_.at(varnit::kInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("Failed to create archive file: ")) << info[0];
  EXPECT_NE(info[0].find("Not a directory"), std::string::npos) << info[0];
}

// The report writer's temporary file, left when the writer was killed midway, holds part of a
// report: neither form takes it. A file named alike in a subdirectory is not the report writer's.
TEST(ResultsArchive, BothFormsLeaveOutALeftTemporaryFileOfTheReportWriter) {
  testing::RunDirectories dirs;
  dirs.write("results.yaml", "testsuites: []\n");
  dirs.write(".results.yaml.Ab3xYz", "testsuites:\n- id: Wis");
  dirs.write("device/.results.yaml.Ab3xYz", "a device's own file");
  // In sorted order, to match the names gathered through by_name.
  const std::vector<std::string> kept = {"device/.results.yaml.Ab3xYz", "results.yaml"};

  std::optional<std::string> path = generate_archive_file(dirs.state);
  ASSERT_TRUE(path);
  std::vector<std::string> archived;
  for (const auto& [name, entry] : by_name(read_zip_file(*path))) {
    // The kept archive also has an entry for "device/", which is dropped before comparing. The
    // upload loop below filters nothing, so a directory entry there would fail the test.
    if (!name.ends_with("/")) archived.push_back(name);
  }
  EXPECT_EQ(archived, kept);

  std::optional<varnit::UniqueFd> content = get_results_zipfile_content(dirs.state);
  ASSERT_TRUE(content);
  std::vector<std::string> uploaded;
  for (const auto& [name, entry] : by_name(read_zip_bytes(fd_content(content->get())))) {
    uploaded.push_back(name);
  }
  EXPECT_EQ(uploaded, kept);
}

TEST(ResultsArchive, NothingIsPackedWithoutARunInformationDirectory) {
  testing::RunDirectories dirs;
  dirs.write("Wispen.log", "x");
  testing::ModuleLogCapture log;
  struct Case {
    bool no_logdir;
    std::optional<std::string> runinfo_dir;
  };
  // Each case fails one condition of has_runinfo_dir: the first has a usable directory and is
  // stopped by no_logdir alone, the others have an unset and an empty path.
  const Case cases[] = {{true, dirs.runinfo().string()}, {false, std::nullopt}, {false, ""}};
  for (const Case& c : cases) {
    RunReportState state = dirs.state;
    state.no_logdir = c.no_logdir;
    state.runinfo_dir = c.runinfo_dir;
    EXPECT_EQ(generate_archive_file(state), std::nullopt);
    EXPECT_FALSE(get_results_zipfile_content(state).has_value());
  }
  // The return comes before any folder is made, and having nothing to pack is not logged as a
  // failure.
  EXPECT_FALSE(fs::exists(dirs.archive()));
  EXPECT_TRUE(log.messages().empty());
}

TEST(ResultsArchive, WithoutAnArchiveDirectoryOnlyTheUploadContentIsMade) {
  testing::RunDirectories dirs;
  dirs.write("Wispen.log", "x");
  // An unset and an empty archive directory must act alike, and neither may affect the upload
  // content, which does not read that field.
  for (std::optional<std::string> archive_dir :
       {std::optional<std::string>(), std::optional(std::string())}) {
    dirs.state.archive_dir = archive_dir;
    EXPECT_EQ(generate_archive_file(dirs.state), std::nullopt);
    std::optional<varnit::UniqueFd> content = get_results_zipfile_content(dirs.state);
    ASSERT_TRUE(content);
    EXPECT_EQ(read_zip_bytes(fd_content(content->get())).size(), 1u);
  }
}

TEST(ResultsArchive, AnEmptyDirectoryGivesValidEmptyArchives) {
  testing::RunDirectories dirs;
  std::optional<std::string> path = generate_archive_file(dirs.state);
  ASSERT_TRUE(path);
  // The top directory gets no entry of its own, so an empty tree gives a readable ZIP with no
  // entries, which is distinct from returning nothing.
  EXPECT_TRUE(read_zip_file(*path).empty());
  std::optional<varnit::UniqueFd> content = get_results_zipfile_content(dirs.state);
  ASSERT_TRUE(content);
  EXPECT_TRUE(read_zip_bytes(fd_content(content->get())).empty());
}

}  // namespace
}  // namespace wispen::wispen_main
