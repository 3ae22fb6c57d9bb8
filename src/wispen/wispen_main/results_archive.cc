#include "wispen/wispen_main/results_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "varnit/core/clock.h"
#include "varnit/core/error.h"
#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/core/directory_listing.h"
#include "varnit/host/replace_file.h"
#include "varnit/log/logging.h"
#include "varnit/process/signals.h"
#include "varnit/report/report_model.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/zip_writer.h"

namespace wispen::wispen_main {

namespace fs = std::filesystem;

namespace {

bool has_runinfo_dir(const RunReportState& state) {
  return !state.no_logdir && state.runinfo_dir && !state.runinfo_dir->empty();
}

// The entries of one directory as a top-down walk lists them: subdirectories (links to
// directories among them) and everything else, each in the order the directory lists them.
// A directory that cannot be listed gives nothing.
struct Listing {
  struct Entry {
    std::string name;
    fs::path path;
    bool is_link = false;
  };
  std::vector<Entry> directories;
  std::vector<Entry> others;
};

// A directory that cannot be read lists nothing. Read with the system's calls: the run's end
// lists while memory may be running out (see varnit/core/directory_listing.h).
Listing list_directory(const fs::path& directory) {
  Listing listing;
  std::vector<varnit::DirectoryEntry> entries;
  try {
    entries = varnit::list_directory_entries(directory.string());
  } catch (const varnit::OsError&) {
    return listing;
  }
  for (varnit::DirectoryEntry& found : entries) {
    fs::path path = directory / found.name;
    bool is_directory = found.is_directory;
    if (found.is_symlink) {
      struct stat status {};
      is_directory = ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    Listing::Entry entry{std::move(found.name), std::move(path), found.is_symlink};
    (is_directory ? listing.directories : listing.others).push_back(std::move(entry));
  }
  return listing;
}

// A temporary file the report writer left beside the report (it was killed while writing): a
// part of a report, which must not pass for the run's results.
bool is_report_writer_leftover(const std::string& prefix, const std::string& name) {
  return prefix.empty() && varnit::is_replacement_temporary(name, varnit::kResultsFileName);
}

std::string entry_name(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// The results archive: per directory, its subdirectories' entries in sorted order, then its
// regular files; then the subdirectories' own trees. Links to directories are not descended.
void add_tree_to_file_archive(ZipWriter& archive, const fs::path& directory,
                              const std::string& prefix) {
  Listing listing = list_directory(directory);
  auto by_name = [](const Listing::Entry& a, const Listing::Entry& b) { return a.name < b.name; };
  std::sort(listing.directories.begin(), listing.directories.end(), by_name);
  std::sort(listing.others.begin(), listing.others.end(), by_name);
  for (const Listing::Entry& sub : listing.directories) {
    struct stat status {};
    if (::stat(sub.path.c_str(), &status) != 0) continue;
    archive.add_directory(entry_name(prefix, sub.name), status.st_mtime, status.st_mode);
  }
  for (const Listing::Entry& file : listing.others) {
    if (is_report_writer_leftover(prefix, file.name)) continue;
    struct stat status {};
    // Gone since the listing, a dangling link, a socket, a FIFO: not a file to keep.
    if (::stat(file.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    archive.add_file(entry_name(prefix, file.name), file.path.string(), status.st_mtime,
                     status.st_mode);
  }
  for (const Listing::Entry& sub : listing.directories) {
    if (!sub.is_link) add_tree_to_file_archive(archive, sub.path, entry_name(prefix, sub.name));
  }
}

// Fails naming `path` unless the file can be opened for reading; the archive reads it later.
void check_readable(const fs::path& path) {
  varnit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) varnit::raise_os_error("Cannot open '" + path.string() + "'");
}

// The upload content: every regular file of the tree (links followed), in listing order.
void add_tree_to_upload_content(ZipWriter& archive, const fs::path& directory,
                                const std::string& prefix) {
  Listing listing = list_directory(directory);
  for (const Listing::Entry& file : listing.others) {
    if (is_report_writer_leftover(prefix, file.name)) continue;
    struct stat status {};
    if (::stat(file.path.c_str(), &status) != 0) {
      varnit::raise_os_error("Cannot examine '" + file.path.string() + "'");
    }
    // Sockets, FIFOs and devices hold no results, and reading a FIFO could block the run.
    if (!S_ISREG(status.st_mode)) continue;
    check_readable(file.path);
    archive.add_file(entry_name(prefix, file.name), file.path.string(), status.st_mtime,
                     status.st_mode);
  }
  for (const Listing::Entry& sub : listing.directories) {
    if (!sub.is_link) add_tree_to_upload_content(archive, sub.path, entry_name(prefix, sub.name));
  }
}

// The directories an archive's path makes, removed again (when still empty) unless the archive
// was kept: a failed or interrupted archive leaves no empty year-month folder behind.
class CreatedDirectories {
 public:
  explicit CreatedDirectories(const fs::path& directory) {
    std::error_code error;
    for (fs::path at = directory; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
      missing_.push_back(at);
      if (at == at.parent_path()) break;
    }
  }
  CreatedDirectories(const CreatedDirectories&) = delete;
  CreatedDirectories& operator=(const CreatedDirectories&) = delete;
  ~CreatedDirectories() {
    if (kept_) return;
    std::error_code error;  // a directory that is not empty, or is gone, stays as it is
    for (const fs::path& directory : missing_) fs::remove(directory, error);
  }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> missing_;  // deepest first
  bool kept_ = false;
};

}  // namespace

std::optional<std::string> generate_archive_file(const RunReportState& state) {
  if (!has_runinfo_dir(state) || !state.archive_dir || state.archive_dir->empty()) {
    return std::nullopt;
  }
  fs::path directory = *state.archive_dir;
  if (!state.no_archive_subdir) {
    directory /= varnit::format_time(varnit::get_time(), ARCHIVE_TIME_FMT);
  }
  // An archive never replaces another run's: on a clash it takes the next free name.
  fs::path path =
      directory / (varnit::format_time(varnit::get_time(), DEFAULT_DIR_FORMAT) + ".zip");
  // A run without its archive says so in one line, with where its information still is.
  auto say_missing = [&state](const std::string& reason) {
    varnit::get_logger(kModuleLoggerName)
        .info(fmt::format("Failed to create archive file: {} (the run's information is in '{}')",
                          reason, *state.runinfo_dir));
  };
  CreatedDirectories created(directory);
  try {
    // A begun archive is finished before an interrupt is acted on: cut short, it would be lost.
    varnit::SignalActionsHeld held("the results archive to be written");
    fs::create_directories(directory);
    ZipWriter archive = ZipWriter::to_new_file(path.string(), ZipCompression::kDeflate);
    add_tree_to_file_archive(archive, *state.runinfo_dir, "");
    archive.finish();
    path = archive.written_path();
    created.keep();
  } catch (const std::exception& e) {
    say_missing(e.what());
    return std::nullopt;
  } catch (const varnit::KeyboardInterrupt&) {
    say_missing("interrupted while it was written");
    throw;
  } catch (const varnit::ExitRequest&) {
    say_missing("the run was asked to end while it was written");
    throw;
  }
  return path.string();
}

std::optional<varnit::UniqueFd> get_results_zipfile_content(const RunReportState& state) {
  if (!has_runinfo_dir(state)) return std::nullopt;
  ZipWriter archive = ZipWriter::to_temporary_file(ZipCompression::kStore);
  add_tree_to_upload_content(archive, *state.runinfo_dir, "");
  return archive.finish();
}

}  // namespace wispen::wispen_main
