/*
 * Walks one directory stream and turns each entry but the dots into a DirectoryEntry, taking the
 * kind from d_type where the system fills it in. The unique_ptr closes the stream on every way
 * out, including a std::bad_alloc from push_back.
 */
#include "varnit/core/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "varnit/core/os_error.h"

namespace varnit {

std::vector<DirectoryEntry> list_directory_entries(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), ::closedir);
  if (!stream) raise_os_error("cannot list the directory '" + directory + "'");
  std::vector<DirectoryEntry> entries;
  while (const dirent* found = ::readdir(stream.get())) {
    if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0) continue;
    DirectoryEntry entry{.name = found->d_name};
    unsigned char type = found->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      // Looks the name up relative to the open stream, without following links. When it fails,
      // type stays DT_UNKNOWN and both flags end up false.
      if (::fstatat(::dirfd(stream.get()), found->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.is_directory = type == DT_DIR;
    entry.is_symlink = type == DT_LNK;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace varnit
