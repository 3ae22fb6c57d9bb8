// What the report server knows of a run: test suites holding plug-in entries holding sections,
// sections holding nested sections, each with its fields, result, details, extras and timing.
// Lives in the report server process; clients reach it through report requests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "varnit/core/clock.h"
#include "varnit/core/value.h"
#include "varnit/report/results.h"

namespace varnit {

class YamlEmitter;

class ReportModel {
 public:
  enum class Kind { kTestsuite, kPlugin, kSection };

  /// Opens an entry of `kind` under entry `parent` (0: top level, for test suites only) on behalf
  /// of connection `owner`; returns its id (from 1). Throws InvalidValueError when `parent` is
  /// unknown, closed, or of a kind that cannot hold `kind`.
  int64_t open(Kind kind, int64_t parent, Map fields, int owner);
  /// Closes open entry `id` of `kind`; a `result` field (a result mapping) becomes its result and
  /// the other fields are added to its fields. Throws InvalidValueError for an unknown, closed or
  /// other-kind entry or a malformed result.
  void close(Kind kind, int64_t id, const Map& fields);
  /// Adds `detail` to open entry `id`. Throws InvalidValueError for an unknown or closed entry.
  void add_detail(int64_t id, Value detail);
  /// Adds `extras` to the extras of open entry `id`. Throws as add_detail.
  void add_extra(int64_t id, const Map& extras);

  /// Closes every entry that connection `owner` opened and left open: sections with the result
  /// errored and a reason saying so, others as they are.
  void close_orphans(int owner);

  /// Makes sure section `id` under plug-in or section `parent` ends with a result: an open one is
  /// closed with `fields` (which carry the result), a missing one is added closed with them, one
  /// that close_orphans closed gets their result in place of its own, another closed one is left
  /// alone. Returns whether it changed anything. Throws as open/close.
  bool settle_section(int64_t parent, const std::string& id, const Map& fields);

  /// The whole report: a list of test suites, each a mapping of its fields, timing, and its
  /// `plugins`, each with its `sections` (nested sections under `sections` too). Results appear as
  /// `result` (the name) and `reason`; with `with_data` also as `result_data` (the result's data).
  /// An entry not closed yet has `closed` false and no `stopped`.
  Value tree(bool with_data) const;

  /// Writes the report as YAML to "results.yaml" in `directory`, replacing the file whole; returns
  /// the file's path. Its secrets are hidden (YamlEmitter::Secrets::kHidden). The text goes to the
  /// file as it is made, never held whole. Throws OsError "cannot write the report file '<path>':
  /// <the system's reason>", OutOfMemoryError "out of memory while writing the results file" when
  /// memory runs out, leaving the file that was there as it was.
  std::string generate(const std::string& directory) const;

 private:
  struct Entry {
    Kind kind;
    int64_t parent;
    int owner;
    Map fields;
    std::optional<Result> result;
    List details;
    Map extras;
    std::vector<int64_t> children;
    TimePoint started;
    std::optional<TimePoint> stopped;
    bool orphaned = false;  // closed by the server when its process ended
  };

  Entry& open_entry(int64_t id);
  // Calls `show` with each item of `entry` as the report shows it, in order.
  template <typename Show>
  static void for_each_item(const Entry& entry, bool with_data, Show&& show);
  Value entry_value(const Entry& entry, bool with_data) const;
  void emit_entry(const Entry& entry, YamlEmitter& emitter) const;

  std::map<int64_t, Entry> entries_;
  std::vector<int64_t> suites_;
  // The entries each owner opened, in order; dropped when its orphans are closed.
  std::unordered_map<int, std::vector<int64_t>> opened_by_;
  int64_t next_id_ = 1;
};

/// The name of the results file that ReportModel::generate writes.
inline constexpr const char* kResultsFileName = "results.yaml";

}  // namespace varnit
