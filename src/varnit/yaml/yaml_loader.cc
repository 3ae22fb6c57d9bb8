#include "varnit/yaml/yaml_loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "varnit/core/byte_size.h"
#include "varnit/core/dicts.h"
#include "varnit/process/signals.h"
#include "varnit/yaml/yaml.h"

namespace varnit {

namespace {

// A document read from `source`: nothing (an empty document) counts as an empty mapping, unless
// empty content is refused.
Value as_mapping(Value document, const std::string& source, EmptyContent empty) {
  if (document.is_none()) {
    if (empty == EmptyContent::kRefused) {
      throw InvalidValueError(
          fmt::format("{} is empty: it holds no YAML document, or a null one",
                      source == "<string>" ? "The YAML text" : "'" + source + "'"));
    }
    return Value(new_map());
  }
  if (!document.is_map()) {
    throw WrongTypeError(
        fmt::format("{}: the top level must be a mapping, got {}", source, document.type_name()));
  }
  return document;
}

// Whether `text` names something in the file system: a plain file, but also a pipe (such as
// /dev/fd/63), a FIFO, a device or a directory, which the input reader reads or refuses by name.
bool names_a_file(const std::string& text) {
  std::error_code ignored;
  return text.find('\n') == std::string::npos && std::filesystem::exists(text, ignored);
}

// The content of a path, YAML text or mapping; a mapping is returned as it is, shared. What the
// aliases of a document read add counts against `budget`.
Value read_content(const Value& content, AmplificationBudget& budget,
                   EmptyContent empty = EmptyContent::kEmptyMapping) {
  if (content.is_map()) return content;
  if (!content.is_text()) {
    throw WrongTypeError(
        fmt::format("cannot load YAML content from a value of type {}", content.type_name()));
  }
  const std::string& text = content.as_text();
  if (names_a_file(text)) return as_mapping(load_yaml_file(text, &budget), text, empty);
  // Not a file: YAML text. A single line that is not a mapping was most likely meant as a path.
  bool one_line = text.find('\n') == std::string::npos;
  Value document;
  try {
    document = load_yaml_text(text, "<string>", &budget);
  } catch (const YamlError&) {
    if (!one_line) throw;
  }
  if (one_line && !document.is_map()) {
    throw OsError(fmt::format("'{}' is neither a readable file nor YAML text of a mapping", text));
  }
  return as_mapping(std::move(document), "<string>", empty);
}

// Lays `source` over `target` as recursive_update does, taking the values of `source` over.
void merge_taking(Map& target, Map& source) {
  for (Map::Entry& incoming : source) {
    Value* own = target.find(incoming.key);
    if (own && own->is_map() && incoming.value.is_map()) {
      if (own->as_map().empty()) {
        *own = take_unshared(incoming.value);  // nothing to keep: the whole mapping moves over
      } else {
        merge_taking(own->as_map(), incoming.value.as_map());
      }
    } else {
      target.set(incoming.key, take_unshared(incoming.value), incoming.mark);
    }
  }
}

}  // namespace

YamlLoader::YamlLoader(Schema schema, YamlLoaderArgs args)
    : schema_(std::move(schema)),
      enable_extensions_(args.enable_extensions.value_or(true)),
      preprocessor_(std::move(args.preprocessor)),
      markupprocessor_(args.markupprocessor ? std::move(args.markupprocessor)
                                            : std::make_shared<TestbedMarkupProcessor>()),
      postprocessor_(std::move(args.postprocessor)) {}

AmplificationBudget YamlLoader::alias_budget(const std::vector<Value>& contents,
                                             std::string documents) {
  auto read = std::count_if(contents.begin(), contents.end(),
                            [](const Value& content) { return !content.is_map(); });
  return AmplificationBudget(read > 1 ? std::move(documents) : "it");
}

Value YamlLoader::load_arbitrary(const Value& content, EmptyContent empty,
                                 AmplificationBudget* budget) {
  AmplificationBudget own;
  AmplificationBudget& counted = budget ? *budget : own;
  Value loaded = read_content(content, counted, empty);
  if (!content.is_map()) return loaded;
  counted.add_read(read_credit(content, counted.limits()));
  return loaded.deep_copy();
}

Value YamlLoader::load(const std::vector<Value>& contents, Map* locations) {
  Value content(new_map());
  AmplificationBudget budget = alias_budget(contents, "the documents of the load");
  for (const Value& each : contents) {
    check_signals();
    // The merge copies what it takes over, so the inputs are not copied first.
    Value loaded = read_content(each, budget);
    recursive_update(content.as_map(), loaded.as_map());
  }
  return process(std::move(content), locations);
}

Value YamlLoader::load_taking(std::vector<Value> contents, Map* locations) {
  Value content(new_map());
  AmplificationBudget budget = alias_budget(contents, "the documents of the load");
  for (Value& each : contents) {
    check_signals();
    Value loaded = read_content(each, budget);
    each = Value();  // given up: the merge may take what it holds
    merge_taking(content.as_map(), loaded.as_map());
  }
  return process(std::move(content), locations);
}

Value YamlLoader::process(Value content, Map* locations) {
  // Each step walks the whole content, which takes a while for a large one: a recorded
  // interrupt is handled between them.
  check_signals();
  if (locations) recursive_update(*locations, build_location_map(content.as_map()));
  check_signals();
  if (preprocessor_) content = preprocessor_(std::move(content), locations);
  check_signals();
  if (enable_extensions_) markupprocessor_->resolve(content, locations);
  check_signals();
  if (schema_) content = validate(schema_, content);
  check_signals();
  if (postprocessor_) content = postprocessor_(std::move(content));
  return content;
}

}  // namespace varnit
