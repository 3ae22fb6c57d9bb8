// The YAML loader with schema validation, markup processing and source locations.
//
// `load` takes one or more contents (each a path, YAML text or mapping) and runs, in order:
//   1. merge: the contents laid one over the other in the order given (`recursive_update`, lists
//      replaced), so later contents win; the result shares nothing with the inputs. What the
//      aliases of the contents read add is bounded for all of them together, by what they read;
//   2. locations: when the caller hands a location map, it is filled from the merged content;
//   3. the preprocessor, given the content and the location map (or null);
//   4. markups: with extensions enabled, the markup processor resolves the reference markups;
//   5. validation against the schema (when there is one), which may convert values;
//   6. the postprocessor, whose result is the result of `load`.
// Errors of every step propagate unchanged. Signals recorded meanwhile are handled between the
// steps and while contents are read: the load throws what their actions throw
// (KeyboardInterrupt).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "varnit/core/value.h"
#include "varnit/yaml/markup.h"
#include "varnit/yaml/schema.h"
#include "varnit/yaml/yaml.h"

namespace varnit {

/// Given the merged content and the location map (or null), returns the content to go on with.
using YamlPreprocessor = std::function<Value(Value content, Map* locations)>;
/// Given the validated content, returns the result of the load.
using YamlPostprocessor = std::function<Value(Value content)>;

/// What an empty document (none at all, only comments, or a null) is taken as.
enum class EmptyContent { kEmptyMapping, kRefused };

struct YamlLoaderArgs {
  /// Whether markups are resolved (default true).
  std::optional<bool> enable_extensions{};
  YamlPreprocessor preprocessor{};
  /// Resolves reference markups; a plain `TestbedMarkupProcessor` when not given.
  std::shared_ptr<TestbedMarkupProcessor> markupprocessor{};
  YamlPostprocessor postprocessor{};
};

class YamlLoader {
 public:
  using Preprocessor = YamlPreprocessor;
  using Postprocessor = YamlPostprocessor;
  using Args = YamlLoaderArgs;

  /// A loader validating against `schema` (none when null) with the hooks of `args`.
  explicit YamlLoader(Schema schema = nullptr, YamlLoaderArgs args = {});
  virtual ~YamlLoader() = default;
  YamlLoader(const YamlLoader&) = delete;
  YamlLoader& operator=(const YamlLoader&) = delete;

  /// Merges `contents` in order (later over earlier) and runs the steps above; `locations`, when
  /// given, receives the location map. Throws what reading, a hook, a markup or validation throws.
  Value load(const std::vector<Value>& contents, Map* locations = nullptr);

  /// As `load`, taking over the mappings among `contents` instead of copying them: the caller gives
  /// them up (their parts end in the result). A list or mapping they share within themselves (a
  /// YAML alias) is still copied, so no two places of the result share one.
  Value load_taking(std::vector<Value> contents, Map* locations = nullptr);

  /// One content as a new mapping: a path is read, YAML text parsed, a mapping copied deeply.
  /// YamlError for bad YAML (aliases past the bound of `budget`, shared with what was read and
  /// added for the load before, or of this document alone when null); a mapping counts as read
  /// into `budget` at what it holds (`held_footprint`), credited as the text it takes written would
  /// be (`read_credit`); OsError for a text that is neither a
  /// file nor YAML of a mapping; WrongTypeError for any other value or for content that is not a
  /// mapping; InvalidValueError naming the file for an empty document when `empty` refuses it
  /// (else it is an empty mapping).
  static Value load_arbitrary(const Value& content,
                              EmptyContent empty = EmptyContent::kEmptyMapping,
                              AmplificationBudget* budget = nullptr);

  const Schema& schema() const { return schema_; }
  bool enable_extensions() const { return enable_extensions_; }
  TestbedMarkupProcessor& markupprocessor() const { return *markupprocessor_; }

 protected:
  /// An empty budget for the aliases of the documents to read among `contents` (paths and YAML
  /// texts), which are bounded together; messages name them `documents` when there are several.
  static AmplificationBudget alias_budget(const std::vector<Value>& contents,
                                          std::string documents);

 private:
  // The steps after the merge.
  Value process(Value content, Map* locations);

  Schema schema_;
  bool enable_extensions_;
  Preprocessor preprocessor_;
  std::shared_ptr<TestbedMarkupProcessor> markupprocessor_;
  Postprocessor postprocessor_;
};

}  // namespace varnit
