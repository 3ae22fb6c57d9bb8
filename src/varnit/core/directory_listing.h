// A directory's entries, read with the system's own calls. The standard library's directory
// iterator ends the process (std::terminate) when an allocation fails at some points inside it,
// even in its error_code form; the run's end lists directories while memory may be running out,
// so it lists them here, where running out is an ordinary std::bad_alloc.
#pragma once

#include <string>
#include <vector>

namespace varnit {

struct DirectoryEntry {
  std::string name;
  bool is_directory = false;  // not through a symbolic link
  bool is_symlink = false;
};

/// The entries of `directory` ("." and ".." left out), in the order the system gives them.
/// Throws OsError naming the directory when it cannot be read, std::bad_alloc when memory runs
/// out.
std::vector<DirectoryEntry> list_directory_entries(const std::string& directory);

}  // namespace varnit
