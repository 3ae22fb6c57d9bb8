/*
 * Takes one snapshot of the live report and turns its loosely typed values into tasks with nested
 * sections. The constructor makes the only client call and joins the plug-ins of all suites into
 * one list; report() later derives its summary from that list, so results reported after
 * construction do not appear.
 */
#include "varnit/report/explorer.h"

namespace varnit {

namespace {

// A value of another type gives an empty string instead of an error.
std::string text_of(const Value& value) { return value.is_text() ? value.as_text() : ""; }

ReportedSection section_from(const Value& entry) {
  ReportedSection section;
  const Map& map = entry.as_map();
  section.id = text_of(map.get("id"));
  if (map.get("result").is_text()) {
    // Result::from_value gets a small map of its own, in which the section's "result_data" goes by
    // the key "data"; reason and data are added only if present.
    Value result = Value::map({{"result", map.get("result")}});
    if (map.contains("reason")) result.as_map().set("reason", map.get("reason"));
    if (map.contains("result_data")) result.as_map().set("data", map.get("result_data"));
    section.result = Result::from_value(result);
  }
  for (const Map::Entry& field : map) {
    // These three are kept apart from the plain fields; id, result and reason stay in them as
    // well.
    if (field.key == "sections" || field.key == "details" || field.key == "result_data") continue;
    section.fields.set(field.key, field.value);
  }
  if (map.get("details").is_list()) section.details = map.get("details").as_list();
  if (map.get("sections").is_list()) {
    for (const Value& nested : map.get("sections").as_list()) {
      section.sections.push_back(section_from(nested));
    }
  }
  return section;
}

ReportSection summary_of(const ReportedSection& reported) {
  // An empty result name marks a section whose result is unset, and nested sections follow by
  // recursion in their reported order.
  ReportSection section{
      reported.id, reported.result ? std::string(reported.result->name()) : "", {}};
  for (const ReportedSection& nested : reported.sections) {
    section.sections.push_back(summary_of(nested));
  }
  return section;
}

}  // namespace

Report Explorer::report() const {
  Report report;
  for (const ReportedTask& task : tasks_) {
    ReportTask summary{task.id, task.name, {}};
    for (const ReportedSection& section : task.sections) {
      summary.sections.push_back(summary_of(section));
    }
    report.tasks.push_back(std::move(summary));
  }
  return report;
}

Explorer::Explorer(const std::shared_ptr<ReportClient>& client) {
  Value suites = client->report();
  for (const Value& suite : suites.as_list()) {
    // A suite without plug-ins, or a plug-in without sections, falls back to an empty list and
    // adds nothing at that level.
    for (const Value& plugin : suite.get("plugins", Value::list()).as_list()) {
      ReportedTask task{text_of(plugin.get("id")), text_of(plugin.get("name")), {}};
      for (const Value& section : plugin.get("sections", Value::list()).as_list()) {
        task.sections.push_back(section_from(section));
      }
      tasks_.push_back(std::move(task));
    }
  }
}

}  // namespace varnit
