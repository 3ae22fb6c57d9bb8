#include "wispen/wispen_main/bringup_detection.h"

#include <vector>

#include "varnit/yaml/yaml_loader.h"
#include "wispen/bringup_options/bringup_broker_options.h"
#include "wispen/support/argv_quoting_parser.h"

namespace wispen::wispen_main {

using varnit::Value;

const Value* first_bringup_entry(const Value& cleaninfo) {
  if (!cleaninfo.is_map()) return nullptr;
  const Value* section = cleaninfo.as_map().find("bringup");
  if (!section || !section->is_map() || section->as_map().empty()) return nullptr;
  return &section->as_map().entry_at(0).value;
}

std::vector<Value> clean_file_list(const Value& clean_files) {
  std::vector<Value> files;
  if (clean_files.is_list()) {
    files.assign(clean_files.as_list().begin(), clean_files.as_list().end());
  } else if (varnit::truthy(clean_files)) {
    files.push_back(clean_files);  // one clean file given as its path
  }
  return files;
}

Value load_raw_clean_files(const Value& clean_files, bool resolve_markups) {
  std::vector<Value> files = clean_file_list(clean_files);
  if (files.empty()) return Value(varnit::new_map());
  varnit::YamlLoader yaml_loader(nullptr, {.enable_extensions = resolve_markups});
  return yaml_loader.load(files);
}

// The run's double-dash parser holds `--orchestrator`, not `-orchestrator`, so `varnit clean ...
// -orchestrator X` reaches only the broker's parser. Only that option is read: the broker's other
// options concern a bring-up, and a run without one ignores them.
Value orchestrator_named_to_the_broker() {
  utils::ArgvQuotingParser parser(varnit::ArgumentParser::Settings{.add_help = false});
  bringup_broker_options::add_orchestrator_selection(parser);
  varnit::Map parsed = utils::parse_cli_args(parser);
  const Value* named = parsed.find("orchestrator");
  return named ? *named : Value();
}

std::optional<bool> clean_files_name_a_bringup(const Value& clean_files) {
  Value written;
  try {
    // Markups stay as written: resolving one can only turn a named entry empty, never an empty
    // one into a named one, so "no bring-up" read here holds for the loaded clean information.
    written = load_raw_clean_files(clean_files, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Value* section = written.as_map().find("bringup");
  if (section && !section->is_map()) return std::nullopt;
  const Value* entry = first_bringup_entry(written);
  return entry != nullptr && varnit::truthy(*entry);
}

}  // namespace wispen::wispen_main
