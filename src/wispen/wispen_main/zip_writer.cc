#include "wispen/wispen_main/zip_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <utility>

#include "varnit/error.h"
#include "varnit/lazy_library.h"
#include "varnit/os_error.h"
#include "varnit/signals.h"
#include "varnit/unique_fd.h"

namespace wispen::wispen_main {

namespace {

// The libzip functions the writer calls. libzip (with the crypto library it links) is not mapped
// at start, where every fork of the process would copy it: the first archive loads it.
struct ZipApi {
  decltype(&::zip_open) open;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_source_keep) source_keep;
  decltype(&::zip_discard) discard;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_file_add) file_add;
  decltype(&::zip_set_file_compression) set_file_compression;
  decltype(&::zip_file_set_mtime) file_set_mtime;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes;
  decltype(&::zip_dir_add) dir_add;
  decltype(&::zip_source_file) source_file;
  decltype(&::zip_source_buffer) source_buffer;
  decltype(&::zip_close) close;
  decltype(&::zip_source_stat) source_stat;
  decltype(&::zip_source_open) source_open;
  decltype(&::zip_source_read) source_read;
  decltype(&::zip_source_close) source_close;
  decltype(&::zip_source_error) source_error;
  decltype(&::zip_register_cancel_callback_with_state) register_cancel_callback_with_state;
};

const ZipApi& libzip() {
  static const ZipApi api = [] {
    static varnit::LazyLibrary library(WISPEN_ZIP_SONAME);
#define VARNIT_ZIP_FUNCTION(name) .name = library.function<decltype(&::zip_##name)>("zip_" #name)
    ZipApi loaded{
        VARNIT_ZIP_FUNCTION(open),
        VARNIT_ZIP_FUNCTION(error_init_with_code),
        VARNIT_ZIP_FUNCTION(error_strerror),
        VARNIT_ZIP_FUNCTION(error_fini),
        VARNIT_ZIP_FUNCTION(error_init),
        VARNIT_ZIP_FUNCTION(source_buffer_create),
        VARNIT_ZIP_FUNCTION(open_from_source),
        VARNIT_ZIP_FUNCTION(source_free),
        VARNIT_ZIP_FUNCTION(source_keep),
        VARNIT_ZIP_FUNCTION(discard),
        VARNIT_ZIP_FUNCTION(strerror),
        VARNIT_ZIP_FUNCTION(file_add),
        VARNIT_ZIP_FUNCTION(set_file_compression),
        VARNIT_ZIP_FUNCTION(file_set_mtime),
        VARNIT_ZIP_FUNCTION(file_set_external_attributes),
        VARNIT_ZIP_FUNCTION(dir_add),
        VARNIT_ZIP_FUNCTION(source_file),
        VARNIT_ZIP_FUNCTION(source_buffer),
        VARNIT_ZIP_FUNCTION(close),
        VARNIT_ZIP_FUNCTION(source_stat),
        VARNIT_ZIP_FUNCTION(source_open),
        VARNIT_ZIP_FUNCTION(source_read),
        VARNIT_ZIP_FUNCTION(source_close),
        VARNIT_ZIP_FUNCTION(source_error),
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

// Writing a large archive never waits, so libzip asks between blocks whether to go on: a recorded
// signal stops it, and finish() hands the signal on instead of a write error.
int cancel_on_signal(zip_t*, void*) { return varnit::signals_pending() ? 1 : 0; }

void write_whole_file(const std::string& path, const std::string& content) {
  varnit::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) varnit::raise_os_error("Cannot write the archive '" + path + "'");
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    varnit::raise_os_error("Cannot write the archive '" + path + "'");
  }
}

}  // namespace

ZipWriter ZipWriter::to_file(const std::string& path, ZipCompression compression) {
  int code = 0;
  zip* archive = libzip().open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    libzip().error_init_with_code(&error, code);
    std::string text = error_text(&error);
    libzip().error_fini(&error);
    throw varnit::OsError(fmt::format("Cannot write the archive '{}': {}", path, text));
  }
  return ZipWriter(archive, nullptr, path, compression);
}

ZipWriter ZipWriter::in_memory(ZipCompression compression) {
  zip_error_t error;
  libzip().error_init(&error);
  zip_source* memory = libzip().source_buffer_create(nullptr, 0, 0, &error);
  zip* archive =
      memory == nullptr ? nullptr : libzip().open_from_source(memory, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::string text = error_text(&error);
    libzip().error_fini(&error);
    if (memory != nullptr) libzip().source_free(memory);
    throw varnit::OsError("Cannot start an archive in memory: " + text);
  }
  libzip().error_fini(&error);
  libzip().source_keep(memory);  // the archive lets go of it when closed; its bytes are read after
  return ZipWriter(archive, memory, "", compression);
}

ZipWriter::ZipWriter(zip* archive, zip_source* memory, std::string path, ZipCompression compression)
    : archive_(archive), memory_(memory), path_(std::move(path)), compression_(compression) {
  libzip().register_cancel_callback_with_state(archive_, cancel_on_signal, nullptr, nullptr);
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      memory_(std::exchange(other.memory_, nullptr)),
      path_(std::move(other.path_)),
      compression_(other.compression_),
      entries_(other.entries_),
      kept_data_(std::move(other.kept_data_)) {}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) libzip().discard(archive_);
  if (memory_ != nullptr) libzip().source_free(memory_);
}

void ZipWriter::fail(const std::string& what) const {
  std::string where = path_.empty() ? "the archive in memory" : "the archive '" + path_ + "'";
  throw varnit::OsError(fmt::format("{} in {}: {}", what, where, libzip().strerror(archive_)));
}

void ZipWriter::add_source(const std::string& name, zip_source* source, time_t mtime, mode_t mode) {
  if (source == nullptr) fail("Cannot add '" + name + "'");
  if (varnit::signals_pending()) {
    libzip().source_free(source);
    varnit::check_signals();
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

void ZipWriter::add_file(const std::string& name, const std::string& path, time_t mtime,
                         mode_t mode) {
  add_source(name, libzip().source_file(archive_, path.c_str(), 0, -1), mtime, mode);
}

void ZipWriter::add_bytes(const std::string& name, std::string data, time_t mtime, mode_t mode) {
  // libzip reads the data when the archive is written; it stays here until then.
  const std::string& kept = kept_data_.emplace_back(std::move(data));
  add_source(name, libzip().source_buffer(archive_, kept.data(), kept.size(), 0), mtime, mode);
}

std::optional<std::string> ZipWriter::finish() {
  if (entries_ == 0) {
    libzip().discard(std::exchange(archive_, nullptr));
    if (memory_ == nullptr) {
      write_whole_file(path_, kEmptyArchive);
      return std::nullopt;
    }
    return kEmptyArchive;
  }
  if (libzip().close(archive_) != 0) {
    varnit::check_signals();  // cancelled for a signal: its action decides, not a write error
    fail("Cannot write");
  }
  archive_ = nullptr;
  if (memory_ == nullptr) return std::nullopt;

  std::string bytes;
  zip_stat_t status;
  if (libzip().source_stat(memory_, &status) != 0 || libzip().source_open(memory_) != 0) {
    throw varnit::OsError("Cannot read the archive in memory: " +
                          error_text(libzip().source_error(memory_)));
  }
  bytes.resize(status.size);
  zip_int64_t read = libzip().source_read(memory_, bytes.data(), bytes.size());
  libzip().source_close(memory_);
  if (read != static_cast<zip_int64_t>(bytes.size())) {
    throw varnit::OsError("Cannot read the archive in memory: " +
                          error_text(libzip().source_error(memory_)));
  }
  return bytes;
}

}  // namespace wispen::wispen_main
