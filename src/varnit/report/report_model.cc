#include "varnit/report/report_model.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>

#include "varnit/host/replace_file.h"
#include "varnit/yaml/yaml.h"

namespace varnit {

namespace {

const char* kind_name(ReportModel::Kind kind) {
  switch (kind) {
    case ReportModel::Kind::kTestsuite:
      return "test suite";
    case ReportModel::Kind::kPlugin:
      return "plug-in entry";
    case ReportModel::Kind::kSection:
      return "section";
  }
  return "entry";
}

bool can_hold(ReportModel::Kind parent, ReportModel::Kind child) {
  using K = ReportModel::Kind;
  switch (child) {
    case K::kTestsuite:
      return false;
    case K::kPlugin:
      return parent == K::kTestsuite;
    case K::kSection:
      return parent == K::kPlugin || parent == K::kSection;
  }
  return false;
}

std::string stamp(TimePoint time) { return format_time(time, "%Y-%m-%d %H:%M:%S.%f"); }

}  // namespace

ReportModel::Entry& ReportModel::open_entry(int64_t id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) throw InvalidValueError(fmt::format("no report entry {}", id));
  if (found->second.stopped) {
    throw InvalidValueError(
        fmt::format("the {} {} is closed already", kind_name(found->second.kind), id));
  }
  return found->second;
}

int64_t ReportModel::open(Kind kind, int64_t parent, Map fields, int owner) {
  if (parent == 0) {
    if (kind != Kind::kTestsuite) {
      throw InvalidValueError(fmt::format("a {} needs an open entry to go under", kind_name(kind)));
    }
  } else if (!can_hold(open_entry(parent).kind, kind)) {
    throw InvalidValueError(fmt::format("a {} cannot go under the {} {}", kind_name(kind),
                                        kind_name(entries_.at(parent).kind), parent));
  }
  int64_t id = next_id_++;
  entries_.emplace(id,
                   Entry{kind, parent, owner, std::move(fields), {}, {}, {}, {}, get_time(), {}});
  (parent == 0 ? suites_ : entries_.at(parent).children).push_back(id);
  opened_by_[owner].push_back(id);
  return id;
}

void ReportModel::close(Kind kind, int64_t id, const Map& fields) {
  Entry& entry = open_entry(id);
  if (entry.kind != kind) {
    throw InvalidValueError(
        fmt::format("entry {} is a {}, not a {}", id, kind_name(entry.kind), kind_name(kind)));
  }
  for (const Map::Entry& field : fields) {
    if (field.key == "result") {
      entry.result = Result::from_value(field.value);
    } else {
      entry.fields.set(field.key, field.value);
    }
  }
  entry.stopped = get_time();
}

void ReportModel::add_detail(int64_t id, Value detail) {
  open_entry(id).details.push_back(std::move(detail));
}

void ReportModel::add_extra(int64_t id, const Map& extras) {
  Entry& entry = open_entry(id);
  for (const Map::Entry& extra : extras) entry.extras.set(extra.key, extra.value);
}

void ReportModel::close_orphans(int owner) {
  auto opened = opened_by_.find(owner);
  if (opened == opened_by_.end()) return;
  // Innermost first: a nested section is closed before the section holding it.
  for (auto it = opened->second.rbegin(); it != opened->second.rend(); ++it) {
    Entry& entry = entries_.at(*it);
    if (entry.stopped) continue;
    if (entry.kind == Kind::kSection && !entry.result) {
      entry.result =
          Errored.clone("the process reporting this section ended before it closed the section");
      entry.orphaned = true;
    }
    entry.stopped = get_time();
  }
  opened_by_.erase(opened);
}

bool ReportModel::settle_section(int64_t parent, const std::string& id, const Map& fields) {
  auto found = entries_.find(parent);
  if (found == entries_.end()) throw InvalidValueError(fmt::format("no report entry {}", parent));
  for (int64_t child : found->second.children) {
    Entry& entry = entries_.at(child);
    const Value* child_id = entry.fields.find("id");
    if (entry.kind != Kind::kSection || !child_id || !child_id->is_text() ||
        child_id->as_text() != id) {
      continue;
    }
    if (entry.orphaned) {
      // The server only knew that the reporting process ended; the caller knows why.
      if (const Value* result = fields.find("result")) entry.result = Result::from_value(*result);
      entry.orphaned = false;
      return true;
    }
    if (entry.stopped) return false;
    close(Kind::kSection, child, fields);
    return true;
  }
  Map section_fields;
  section_fields.set("id", id);
  for (const Map::Entry& field : fields) {
    if (field.key != "result") section_fields.set(field.key, field.value);
  }
  int64_t added = open(Kind::kSection, parent, std::move(section_fields), 0);
  Map result_only;
  if (const Value* result = fields.find("result")) result_only.set("result", *result);
  close(Kind::kSection, added, result_only);
  return true;
}

Value ReportModel::entry_value(const Entry& entry, bool with_data) const {
  Map out(entry.fields);
  if (entry.result) {
    out.set("result", std::string(entry.result->name()));
    if (entry.result->reason()) out.set("reason", *entry.result->reason());
    if (with_data && !entry.result->data().is_none()) out.set("result_data", entry.result->data());
  } else if (entry.kind == Kind::kSection) {
    out.set("result", Value());
  }
  if (!entry.details.empty()) out.set("details", entry.details);
  if (!entry.extras.empty()) out.set("extras", entry.extras);
  out.set("started", stamp(entry.started));
  if (entry.stopped) {
    out.set("stopped", stamp(*entry.stopped));
    out.set("duration", std::chrono::duration<double>(*entry.stopped - entry.started).count());
  } else {
    // A report written before the run closed everything (after an interrupt) says what is open.
    out.set("closed", false);
  }
  if (entry.kind != Kind::kSection || !entry.children.empty()) {
    List children;
    for (int64_t child : entry.children) {
      children.push_back(entry_value(entries_.at(child), with_data));
    }
    out.set(entry.kind == Kind::kTestsuite ? "plugins" : "sections", std::move(children));
  }
  return Value(std::move(out));
}

Value ReportModel::tree(bool with_data) const {
  List suites;
  for (int64_t id : suites_) suites.push_back(entry_value(entries_.at(id), with_data));
  return Value(std::move(suites));
}

std::string ReportModel::generate(const std::string& directory) const {
  std::string path = (std::filesystem::path(directory) / kResultsFileName).string();
  std::string text = dump_yaml(Value::map({{"testsuites", tree(false)}}));
  // Replaced whole: a full disk must not leave a truncated file, which would read as a report of a
  // run that failed nothing.
  try {
    replace_file(path, text);
  } catch (const OsError&) {
    throw OsError(fmt::format("cannot write the report file '{}'", path))
        .with_cause(std::current_exception());
  }
  return path;
}

}  // namespace varnit
