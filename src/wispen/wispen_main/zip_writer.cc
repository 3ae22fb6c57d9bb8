#include "wispen/wispen_main/zip_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/lazy_library.h"
#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/host/replace_file.h"
#include "varnit/host/temp_directory.h"
#include "varnit/host/temp_file.h"
#include "varnit/process/signals.h"

namespace wispen::wispen_main {

namespace {

// The libzip functions the writer calls. libzip (with the crypto library it links) is not linked
// into every process that links this module: a run opens it ahead (open_zip_library_ahead).
struct ZipApi {
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_set) error_set;
  decltype(&::zip_error_to_data) error_to_data;
  decltype(&::zip_source_function_create) source_function_create;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_discard) discard;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_file_add) file_add;
  decltype(&::zip_set_file_compression) set_file_compression;
  decltype(&::zip_file_set_mtime) file_set_mtime;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes;
  decltype(&::zip_dir_add) dir_add;
  decltype(&::zip_source_file) source_file;
  decltype(&::zip_close) close;
  decltype(&::zip_register_cancel_callback_with_state) register_cancel_callback_with_state;
};

const ZipApi& libzip() {
  static const ZipApi api = [] {
    static varnit::LazyLibrary library(WISPEN_ZIP_SONAME);
#define VARNIT_ZIP_FUNCTION(name) .name = library.function<decltype(&::zip_##name)>("zip_" #name)
    ZipApi loaded{
        VARNIT_ZIP_FUNCTION(error_strerror),
        VARNIT_ZIP_FUNCTION(error_fini),
        VARNIT_ZIP_FUNCTION(error_init),
        VARNIT_ZIP_FUNCTION(error_set),
        VARNIT_ZIP_FUNCTION(error_to_data),
        VARNIT_ZIP_FUNCTION(source_function_create),
        VARNIT_ZIP_FUNCTION(open_from_source),
        VARNIT_ZIP_FUNCTION(source_free),
        VARNIT_ZIP_FUNCTION(discard),
        VARNIT_ZIP_FUNCTION(strerror),
        VARNIT_ZIP_FUNCTION(file_add),
        VARNIT_ZIP_FUNCTION(set_file_compression),
        VARNIT_ZIP_FUNCTION(file_set_mtime),
        VARNIT_ZIP_FUNCTION(file_set_external_attributes),
        VARNIT_ZIP_FUNCTION(dir_add),
        VARNIT_ZIP_FUNCTION(source_file),
        VARNIT_ZIP_FUNCTION(close),
        VARNIT_ZIP_FUNCTION(register_cancel_callback_with_state),
    };
#undef VARNIT_ZIP_FUNCTION
    return loaded;
  }();
  return api;
}

// An archive without entries: its end-of-central-directory record alone. (libzip writes nothing
// at all for an archive without entries.)
const std::string kEmptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

std::string error_text(zip_error_t* error) { return libzip().error_strerror(error); }

// Writing a large archive never waits, so libzip asks between blocks whether to go on: a signal
// whose action is due (none held, see SignalActionsHeld) stops it, and finish() hands the signal
// on instead of a write error.
int cancel_on_signal(zip_t*, void*) { return varnit::signal_actions_due() ? 1 : 0; }

void write_whole_file(int fd, const std::string& content, const std::string& what) {
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    varnit::raise_os_error("Cannot write " + what);
  }
}

// The archive file as libzip writes it: through the run's one whole-file writer (a temporary
// file beside it, synced and renamed over it once whole, its directory synced), so that a failed
// or cancelled write leaves the previous file and nothing else. (libzip's own file source does the
// same but names its temporary file with OpenSSL's random bytes, and starting OpenSSL costs more
// than writing a small archive.) An archive without a path is written straight into the open
// temporary file it is given, from its start. The archive is always written anew: the source
// reports no previous archive to read.
class ArchiveFileSource {
 public:
  // Writes the archive to `path`; with `written`, never over another file: `written` is given
  // the path the archive took (see WholeFileWriter::commit_new). The archive is no more readable
  // than the files `held` (varnit::mode_for_copy_of).
  ArchiveFileSource(std::string path, std::shared_ptr<std::string> written,
                    std::shared_ptr<const std::vector<std::string>> held)
      : path_(std::move(path)), written_(std::move(written)), held_(std::move(held)) {
    libzip().error_init(&error_);
  }
  // Writes into `temporary_fd`, which its caller keeps open for longer than the source lives.
  explicit ArchiveFileSource(int temporary_fd) : temporary_fd_(temporary_fd) {
    libzip().error_init(&error_);
  }
  ArchiveFileSource(const ArchiveFileSource&) = delete;
  ArchiveFileSource& operator=(const ArchiveFileSource&) = delete;
  ~ArchiveFileSource() {
    discard_temporary();
    libzip().error_fini(&error_);
  }

  // The source callback; `state` is the ArchiveFileSource, deleted when libzip frees the source.
  static zip_int64_t call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<ArchiveFileSource*>(state);
    if (command == ZIP_SOURCE_FREE) {
      delete self;
      return 0;
    }
    return self->handle(data, length, command);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_ERROR:
        return libzip().error_to_data(&error_, data, length);
      case ZIP_SOURCE_STAT:
        return refused(ZIP_ER_READ, ENOENT);  // libzip's sign for "start a new archive"
      case ZIP_SOURCE_BEGIN_WRITE:
        return begin_write();
      case ZIP_SOURCE_WRITE:
        if (out_ == nullptr) return failed(ZIP_ER_INTERNAL, 0);
        if (std::fwrite(data, 1, length, out_) != length) return failed(ZIP_ER_WRITE, errno);
        return static_cast<zip_int64_t>(length);
      case ZIP_SOURCE_SEEK_WRITE: {
        if (out_ == nullptr || length < sizeof(zip_source_args_seek_t)) {
          return failed(ZIP_ER_INVAL, 0);
        }
        auto* seek = static_cast<const zip_source_args_seek_t*>(data);
        if (::fseeko(out_, seek->offset, seek->whence) != 0) return failed(ZIP_ER_SEEK, errno);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: {
        off_t offset = out_ == nullptr ? -1 : ::ftello(out_);
        return offset < 0 ? failed(ZIP_ER_TELL, errno) : offset;
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        return commit_write();
      case ZIP_SOURCE_ROLLBACK_WRITE:
        discard_temporary();
        return 0;
      case ZIP_SOURCE_REMOVE:
        discard_temporary();
        if (path_.empty()) return 0;
        return ::unlink(path_.c_str()) == 0 ? 0 : failed(ZIP_ER_REMOVE, errno);
      default:  // reading: there is no previous archive to read
        return refused(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  zip_int64_t begin_write() {
    discard_temporary();
    if (path_.empty()) return begin_write_to_temporary_fd();
    try {
      file_.emplace(path_);
    } catch (const varnit::FileWriteError& e) {
      return failed(ZIP_ER_TMPOPEN, e.error_number());
    } catch (const std::bad_alloc&) {
      return failed(ZIP_ER_MEMORY, 0);
    }
    // A stream of its own over the writer's file: libzip writes small pieces, and seeks.
    int fd = ::fcntl(file_->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || (out_ = ::fdopen(fd, "wb")) == nullptr) {
      int error = errno;
      if (fd >= 0) ::close(fd);
      return failed(ZIP_ER_TMPOPEN, error);
    }
    return 0;
  }

  zip_int64_t begin_write_to_temporary_fd() {
    int fd = ::fcntl(temporary_fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return failed(ZIP_ER_TMPOPEN, errno);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 ||
        (out_ = ::fdopen(fd, "wb")) == nullptr) {
      int error = errno;
      ::close(fd);
      return failed(ZIP_ER_TMPOPEN, error);
    }
    return 0;
  }

  // Gives the archive the mode a file written at its path gets, no more readable than the least
  // readable file it holds, and hands it to its writer, which puts it in place.
  zip_int64_t commit_write() {
    if (out_ == nullptr) return failed(ZIP_ER_INTERNAL, 0);
    if (!path_.empty()) {
      const mode_t mode =
          varnit::mode_for_copy_of(held_ ? *held_ : std::vector<std::string>(), path_);
      if (std::fflush(out_) != 0 || ::fchmod(::fileno(out_), mode) != 0) {
        return failed(ZIP_ER_WRITE, errno);
      }
    }
    if (std::fclose(std::exchange(out_, nullptr)) != 0) return failed(ZIP_ER_WRITE, errno);
    if (path_.empty()) return 0;
    try {
      if (written_) {
        *written_ = file_->commit_new();
      } else {
        file_->commit();
      }
      file_.reset();
    } catch (const varnit::FileWriteError& e) {
      return failed(ZIP_ER_WRITE, e.error_number());
    } catch (const std::bad_alloc&) {  // making the failure's message
      return failed(ZIP_ER_MEMORY, 0);
    }
    return 0;
  }

  // Records the error for ZIP_SOURCE_ERROR and drops the temporary file: libzip writes no further.
  zip_int64_t failed(int zip_code, int system_code) {
    refused(zip_code, system_code);
    discard_temporary();
    return -1;
  }

  // Records the error for ZIP_SOURCE_ERROR; a write under way is not touched by a refused read.
  zip_int64_t refused(int zip_code, int system_code) {
    libzip().error_set(&error_, zip_code, system_code);
    return -1;
  }

  void discard_temporary() {
    if (out_ != nullptr) std::fclose(std::exchange(out_, nullptr));
    file_.reset();
  }

  std::string path_;                      // "" when writing into temporary_fd_
  std::shared_ptr<std::string> written_;  // the path taken, for an archive that replaces nothing
  std::shared_ptr<const std::vector<std::string>> held_;  // the files the archive holds
  int temporary_fd_ = -1;  // the unnamed file written to when there is no path
  std::optional<varnit::WholeFileWriter> file_;  // the archive file being written, when one is
  FILE* out_ = nullptr;  // open on the file being written while a write is under way
  zip_error_t error_;    // the last failure
};

// A new archive written to `source`, which it takes (and frees when the archive cannot start; a
// null source is one that could not be made, `error` says why). Throws OsError "<what>: <reason>".
zip* start_archive(zip_source* source, zip_error_t* error, const std::string& what) {
  zip* archive = source == nullptr
                     ? nullptr
                     : libzip().open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, error);
  if (archive == nullptr) {
    std::string text = error_text(error);
    libzip().error_fini(error);
    if (source != nullptr) libzip().source_free(source);
    throw varnit::OsError(what + ": " + text);
  }
  libzip().error_fini(error);
  return archive;
}

}  // namespace

// A new archive written by `file`, which it takes. Throws OsError "<what>: <reason>".
zip* start_archive_file(ArchiveFileSource* file, const std::string& what) {
  zip_error_t error;
  libzip().error_init(&error);
  zip_source* source = libzip().source_function_create(&ArchiveFileSource::call, file, &error);
  if (source == nullptr) delete file;
  return start_archive(source, &error, what);
}

ZipWriter ZipWriter::to_file(const std::string& path, ZipCompression compression) {
  return to_path(path, nullptr, compression);
}

ZipWriter ZipWriter::to_new_file(const std::string& path, ZipCompression compression) {
  return to_path(path, std::make_shared<std::string>(path), compression);
}

ZipWriter ZipWriter::to_path(const std::string& path, std::shared_ptr<std::string> written,
                             ZipCompression compression) {
  auto held = std::make_shared<std::vector<std::string>>();
  zip* archive = start_archive_file(new ArchiveFileSource(path, written, held),
                                    "Cannot write the archive '" + path + "'");
  ZipWriter writer(archive, varnit::UniqueFd(), path, compression);
  writer.written_ = std::move(written);
  writer.held_ = std::move(held);
  return writer;
}

ZipWriter ZipWriter::to_temporary_file(ZipCompression compression) {
  varnit::UniqueFd temporary = varnit::open_anonymous_temporary_file();
  zip* archive = start_archive_file(new ArchiveFileSource(temporary.get()),
                                    "Cannot start a temporary archive");
  return ZipWriter(archive, std::move(temporary), "", compression);
}

ZipWriter::ZipWriter(zip* archive, varnit::UniqueFd temporary, std::string path,
                     ZipCompression compression)
    : archive_(archive),
      temporary_(std::move(temporary)),
      path_(std::move(path)),
      compression_(compression) {
  libzip().register_cancel_callback_with_state(archive_, cancel_on_signal, nullptr, nullptr);
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      temporary_(std::move(other.temporary_)),
      path_(std::move(other.path_)),
      written_(std::move(other.written_)),
      compression_(other.compression_),
      entries_(other.entries_),
      held_(std::move(other.held_)) {}

ZipWriter::~ZipWriter() {
  // The archive goes before the temporary file its source writes into.
  if (archive_ != nullptr) libzip().discard(archive_);
}

void ZipWriter::fail(const std::string& what) const {
  throw varnit::OsError(
      fmt::format("{} in {}: {}", what, description(), libzip().strerror(archive_)));
}

std::string ZipWriter::description() const {
  if (path_.empty()) return "the temporary archive in '" + varnit::temporary_area() + "'";
  return "the archive '" + path_ + "'";
}

void ZipWriter::add_source(const std::string& name, zip_source* source, time_t mtime, mode_t mode) {
  if (source == nullptr) fail("Cannot add '" + name + "'");
  if (varnit::signal_actions_due()) {
    try {
      varnit::check_signals();
    } catch (...) {
      libzip().source_free(source);
      throw;
    }
  }
  zip_int64_t index = libzip().file_add(archive_, name.c_str(), source, ZIP_FL_OVERWRITE);
  if (index < 0) {
    libzip().source_free(source);
    fail("Cannot add '" + name + "'");
  }
  auto entry = static_cast<zip_uint64_t>(index);
  zip_int32_t method = compression_ == ZipCompression::kDeflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
  if (libzip().set_file_compression(archive_, entry, method, 0) != 0 ||
      libzip().file_set_mtime(archive_, entry, mtime, 0) != 0 ||
      libzip().file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX,
                                            static_cast<zip_uint32_t>(mode & 0xFFFF) << 16) != 0) {
    fail("Cannot describe '" + name + "'");
  }
  ++entries_;
}

void ZipWriter::add_directory(const std::string& name, time_t mtime, mode_t mode) {
  zip_int64_t index = libzip().dir_add(archive_, name.c_str(), 0);
  if (index < 0) fail("Cannot add the directory '" + name + "'");
  auto entry = static_cast<zip_uint64_t>(index);
  if (libzip().file_set_mtime(archive_, entry, mtime, 0) != 0 ||
      libzip().file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX,
                                            static_cast<zip_uint32_t>(mode & 0xFFFF) << 16) != 0) {
    fail("Cannot describe the directory '" + name + "'");
  }
  ++entries_;
}

void open_zip_library_ahead() {
  try {
    libzip();
  } catch (const varnit::OsError&) {
    // Said by the archive step, which tries again.
  }
}

void ZipWriter::add_file(const std::string& name, const std::string& path, time_t mtime,
                         mode_t mode) {
  if (held_) held_->push_back(path);
  add_source(name, libzip().source_file(archive_, path.c_str(), 0, -1), mtime, mode);
}

namespace {

// The compressor takes and frees the same few hundred KiB for every file it packs; freed at the top
// of the heap, they went back to the system each time and every packed file faulted them in anew.
// Kept from the first archive on: by then the run forks no more workers, whose every fork would
// copy the page tables of the memory kept.
void keep_freed_heap() {
  constexpr int kKeptFreeHeap = 4 * 1024 * 1024;
  static const bool kept = mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap) == 1;
  (void)kept;
}

}  // namespace

varnit::UniqueFd ZipWriter::finish() {
  if (entries_ == 0) {
    libzip().discard(std::exchange(archive_, nullptr));
    if (temporary_.valid()) {
      write_whole_file(temporary_.get(), kEmptyArchive, description());
      return std::move(temporary_);
    }
    try {
      varnit::WholeFileWriter file(path_);
      file.write(kEmptyArchive);
      if (written_) {
        *written_ = file.commit_new();
      } else {
        file.commit();
      }
    } catch (const varnit::FileWriteError& e) {
      throw varnit::OsError(fmt::format("Cannot write {}: {}", description(), e.reason()));
    }
    return varnit::UniqueFd();
  }
  keep_freed_heap();
  if (libzip().close(archive_) != 0) {
    varnit::check_signals();  // cancelled for a signal: its action decides, not a write error
    fail("Cannot write");
  }
  archive_ = nullptr;
  return std::move(temporary_);
}

}  // namespace wispen::wispen_main
