// Reading ZIP archives back in the tests: every entry with its name, method, time, mode and data.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <map>
#include <stdexcept>
#include <string>

namespace wispen::wispen_main::testing {

struct ZipEntry {
  std::string name;
  int compression = -1;  // ZIP_CM_STORE, ZIP_CM_DEFLATE, ...
  time_t mtime = 0;
  mode_t mode = 0;  // from the Unix external attributes
  std::string data;
};

/// The entries of the archive at `source`, in archive order; throws std::runtime_error for an
/// archive libzip cannot open.
inline std::vector<ZipEntry> read_zip_source(zip_source_t* source) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_source_free(source);
    throw std::runtime_error("not a ZIP archive: " + text);
  }
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t status;
    zip_stat_index(archive, i, 0, &status);
    ZipEntry entry{status.name, status.comp_method, status.mtime, 0, ""};
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, i, 0, &system, &attributes);
    if (system == ZIP_OPSYS_UNIX) entry.mode = attributes >> 16;
    entry.data.resize(status.size);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file != nullptr) {
      zip_fread(file, entry.data.data(), status.size);
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

/// The entries of the archive file at `path`.
inline std::vector<ZipEntry> read_zip_file(const std::string& path) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
  if (source == nullptr) throw std::runtime_error("cannot open " + path);
  return read_zip_source(source);
}

/// The entries of the archive held in `bytes`.
inline std::vector<ZipEntry> read_zip_bytes(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) throw std::runtime_error("cannot read the bytes");
  return read_zip_source(source);
}

/// The whole content of the open file `fd`, read from its start.
inline std::string fd_content(int fd) {
  std::string content;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()))) > 0) {
    content.append(buffer, static_cast<size_t>(n));
  }
  if (n < 0) throw std::runtime_error("cannot read the file");
  return content;
}

/// The entries by name.
inline std::map<std::string, ZipEntry> by_name(const std::vector<ZipEntry>& entries) {
  std::map<std::string, ZipEntry> named;
  for (const ZipEntry& entry : entries) named[entry.name] = entry;
  return named;
}

}  // namespace wispen::wispen_main::testing
