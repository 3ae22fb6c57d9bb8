// A temporary directory owned by one object: made at construction, removed with all it holds by
// cleanup() or, at the latest, by the destructor.
#pragma once

#include <string>
#include <string_view>

namespace varnit {

/// The system's temporary area: $TMPDIR when it names a directory, else /tmp.
std::string temporary_area();

class TemporaryDirectory {
 public:
  /// Makes a new directory named `prefix` followed by random characters in the system's temporary
  /// area ($TMPDIR, else /tmp). Throws OsError naming the pattern when it cannot be made.
  explicit TemporaryDirectory(std::string_view prefix = "tmp");
  /// Removes the directory unless cleanup() did; failures are ignored.
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  /// The directory's path.
  const std::string& name() const { return name_; }
  /// Removes the directory with all it holds; a second call does nothing. Throws OsError naming
  /// the directory when it cannot be removed.
  void cleanup();
  /// Whether cleanup() has removed the directory.
  bool removed() const { return removed_; }

 private:
  std::string name_;
  bool removed_ = false;
};

}  // namespace varnit
