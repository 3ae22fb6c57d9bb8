/*
 * Records a run as a flat table of entries linked by ids: open() links an entry to its parent, and
 * close() or close_orphans() gives it a stop time, which is what marks it closed. Entries are not
 * removed, so the ids in `suites_`, `children` and `opened_by_` can be looked up without a check.
 * settle_section() builds on open() and close(), except for orphaned sections, whose result it
 * replaces directly. Both outputs, tree() in memory and generate() to a file, take their items
 * from for_each_item(), so a change to what an entry shows belongs there.
 */
#include "varnit/report/report_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>
#include <variant>

#include "varnit/core/out_of_memory.h"
#include "varnit/host/replace_file.h"
#include "varnit/yaml/yaml_write.h"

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

// A section may hold sections, so nesting has no depth limit here; a plug-in entry under a section
// gives false. A test suite is refused under every parent, as open() takes one only with parent 0.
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

// An item of an entry as the report shows it: a value made for the report, or what the entry
// holds, referred to, so that writing the report copies nothing large.
struct EntryItem {
  // Refers to a literal or to the key of a field in the entry, so an item must not outlive the
  // entry or a change to it.
  std::string_view key;
  std::variant<Value, const Value*, std::string_view, const List*, const Map*,
               const std::vector<int64_t>*>
      value;  // the last: the ids of the entries it holds
};

template <class... Visit>
struct Overloaded : Visit... {
  using Visit::operator()...;
};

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

// Checks the parent before changing anything, so a refused call uses up no id. Parent 0 can stand
// for the top level because ids start at 1.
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
  // Filled by position, in the member order of Entry: result, details, extras and children start
  // empty, then comes the start time, then no stop time. A member added in the middle of Entry
  // shifts these.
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
  // Set last: a malformed result throws from Result::from_value above, and the entry is then still
  // open.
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
    // Entries the owner closed itself stay in the list. With 1, 2 and 3 opened and 3 closed, 2 and
    // then 1 are closed here.
    if (entry.stopped) continue;
    // Only sections get an errored result and the mark that lets settle_section() replace it;
    // suites and plug-in entries just get a stop time.
    if (entry.kind == Kind::kSection && !entry.result) {
      entry.result =
          Errored.clone("the process reporting this section ended before it closed the section");
      entry.orphaned = true;
    }
    entry.stopped = get_time();
  }
  // Dropping the list makes a second call for this owner do nothing, and a later connection with
  // the same number starts afresh.
  opened_by_.erase(opened);
}

bool ReportModel::settle_section(int64_t parent, const std::string& id, const Map& fields) {
  // Looked up without open_entry(), as a closed parent is fine while the section exists. Adding a
  // missing one goes through open(), which refuses a closed parent.
  auto found = entries_.find(parent);
  if (found == entries_.end()) throw InvalidValueError(fmt::format("no report entry {}", parent));
  for (int64_t child : found->second.children) {
    Entry& entry = entries_.at(child);
    // Compared only when `id` is text; the first matching section decides, and a later one with
    // the same id is not looked at.
    const Value* child_id = entry.fields.find("id");
    if (entry.kind != Kind::kSection || !child_id || !child_id->is_text() ||
        child_id->as_text() != id) {
      continue;
    }
    if (entry.orphaned) {
      // The server only knew that the reporting process ended; the caller knows why.
      if (const Value* result = fields.find("result")) entry.result = Result::from_value(*result);
      // Cleared so that a second call finds an ordinary closed section and returns false. The stop
      // time stays that of close_orphans(), and the other `fields` are not merged.
      entry.orphaned = false;
      return true;
    }
    if (entry.stopped) return false;
    close(Kind::kSection, child, fields);
    return true;
  }
  // The result is kept out of these fields, since open() would store it as a plain field; close()
  // below turns it into a Result.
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

// Builds the computed items first, then shows the entry's own fields in their order, then the
// computed items not shown yet. For a closed section with fields `id` and `started`, a result
// without a reason, and no details, extras or children, the order is id, started, result, stopped,
// duration.
template <typename Show>
void ReportModel::for_each_item(const Entry& entry, bool with_data, Show&& show) {
  std::vector<EntryItem> made;
  if (entry.result) {
    made.push_back({"result", Value(std::string(entry.result->name()))});
    if (entry.result->reason())
      made.push_back({"reason", std::string_view(*entry.result->reason())});
    if (with_data && !entry.result->data().is_none()) {
      made.push_back({"result_data", &entry.result->data()});
    }
  } else if (entry.kind == Kind::kSection) {
    // A section without a result still shows the key, with an empty value; suites and plug-in
    // entries leave it out.
    made.push_back({"result", Value()});
  }
  if (!entry.details.empty()) made.push_back({"details", &entry.details});
  if (!entry.extras.empty()) made.push_back({"extras", &entry.extras});
  made.push_back({"started", Value(stamp(entry.started))});
  if (entry.stopped) {
    made.push_back({"stopped", Value(stamp(*entry.stopped))});
    // In seconds with a fraction: 1500 ms gives 1.5.
    made.push_back(
        {"duration", Value(std::chrono::duration<double>(*entry.stopped - entry.started).count())});
  } else {
    // A report written before the run closed everything (after an interrupt) says what is open.
    made.push_back({"closed", Value(false)});
  }
  // A section without nested sections leaves the list out; suites and plug-in entries show theirs
  // even when empty.
  if (entry.kind != Kind::kSection || !entry.children.empty()) {
    made.push_back({entry.kind == Kind::kTestsuite ? "plugins" : "sections", &entry.children});
  }
  // A field named as a made item is shown with the item's value, in the field's place.
  std::vector<bool> shown(made.size());
  for (const Map::Entry& field : entry.fields) {
    auto same = std::find_if(made.begin(), made.end(),
                             [&field](const EntryItem& item) { return item.key == field.key; });
    if (same == made.end()) {
      show(EntryItem{field.key, &field.value});
    } else {
      shown[static_cast<size_t>(same - made.begin())] = true;
      show(*same);
    }
  }
  for (size_t i = 0; i < made.size(); ++i) {
    if (!shown[i]) show(made[i]);
  }
}

Value ReportModel::entry_value(const Entry& entry, bool with_data) const {
  Map out;
  for_each_item(entry, with_data, [&](const EntryItem& item) {
    std::string key(item.key);
    std::visit(Overloaded{[&](const Value& made) { out.set(key, made); },
                          [&](const Value* held) { out.set(key, *held); },
                          [&](std::string_view text) { out.set(key, std::string(text)); },
                          [&](const List* list) { out.set(key, Value(*list)); },
                          [&](const Map* map) { out.set(key, Value(*map)); },
                          [&](const std::vector<int64_t>* ids) {
                            List children;
                            for (int64_t child : *ids) {
                              children.push_back(entry_value(entries_.at(child), with_data));
                            }
                            out.set(key, std::move(children));
                          }},
               item.value);
  });
  return Value(std::move(out));
}

void ReportModel::emit_entry(const Entry& entry, YamlEmitter& emitter) const {
  emitter.begin_mapping();
  // Without result data: of the result, the file gets the name and the reason only.
  for_each_item(entry, false, [&](const EntryItem& item) {
    emitter.text(item.key);
    std::visit(Overloaded{[&](const Value& made) { emitter.value(made); },
                          [&](const Value* held) { emitter.value(*held); },
                          [&](std::string_view text) { emitter.text(text); },
                          [&](const List* list) { emitter.value(*list); },
                          [&](const Map* map) { emitter.value(*map); },
                          [&](const std::vector<int64_t>* ids) {
                            emitter.begin_sequence();
                            for (int64_t child : *ids) emit_entry(entries_.at(child), emitter);
                            emitter.end_sequence();
                          }},
               item.value);
  });
  emitter.end_mapping();
}

Value ReportModel::tree(bool with_data) const {
  List suites;
  for (int64_t id : suites_) suites.push_back(entry_value(entries_.at(id), with_data));
  return Value(std::move(suites));
}

std::string ReportModel::generate(const std::string& directory) const {
  static const std::string kWriting = "writing the results file";  // made before memory is short
  return while_doing(kWriting, [&] {
    std::string path = (std::filesystem::path(directory) / kResultsFileName).string();
    // Replaced whole: a full disk must not leave a truncated file, which would read as a report of
    // a run that failed nothing. Streamed: the report is in memory once, as this model.
    try {
      // Declared before the emitter, whose callback refers to it. Anything thrown before commit()
      // skips the replacement.
      WholeFileWriter file(path);
      // The report is kept, archived and uploaded: it shows no secret, whoever reported it.
      YamlEmitter emitter([&file](std::string_view text) { file.write(text); }, false,
                          YamlEmitter::Secrets::kHidden);
      emitter.begin_mapping();
      emitter.text("testsuites");
      emitter.begin_sequence();
      for (int64_t id : suites_) emit_entry(entries_.at(id), emitter);
      emitter.end_sequence();
      emitter.end_mapping();
      emitter.finish();
      file.commit();
    } catch (const FileWriteError& e) {
      // The reason goes with the message: the run shows the server's message alone.
      throw OsError(fmt::format("cannot write the report file '{}': {}", path, e.reason()))
          .with_cause(std::current_exception());
    }
    return path;
  });
}

}  // namespace varnit
