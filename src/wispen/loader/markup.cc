#include "wispen/loader/markup.h"

#include <fmt/format.h>

#include <utility>

#include "varnit/core/dicts.h"

namespace wispen::loader {

namespace {

constexpr std::string_view kTestbedPrefix = "testbed.";
constexpr std::string_view kSelfPrefix = "testbed.self.";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether `reference` already names the test bed.
bool names_testbed(std::string_view reference) {
  return reference == "testbed" || starts_with(reference, kTestbedPrefix);
}

// The path within the raw test-bed configuration that the reference `reference` (which begins
// with "testbed.") names, for a value at `index`.
std::string testbed_path(const std::string& reference, const varnit::MarkupIndex& index,
                         const varnit::MarkupMatch& match) {
  if (!starts_with(reference, kSelfPrefix)) return reference.substr(kTestbedPrefix.size());
  // A value directly under `devices` is in no device's entry, so it has no "self" either.
  if (index.size() < 2 || index[0] != "devices") {
    throw varnit::MarkupError(
        fmt::format("Keyword 'self' can only be used within 'devices' section:\nIndex: "
                    "{}\nMarkup: {}",
                    varnit::join_index(index), match.group(0)));
  }
  std::string_view self = "testbed.self";
  return index[0] + "." + index[1] + reference.substr(self.size());
}

// `value` with the first reference markup inside it made to name the test bed, so that the
// loader's next round resolves it there. Only that markup's reference changes, and only when it
// does not name the test bed already.
std::string point_nested_reference_at_testbed(const varnit::TestbedMarkupProcessor& processor,
                                              std::string value) {
  varnit::MarkupMatch nested = processor.match_reference_markup(value);
  if (!nested || names_testbed(nested.group(2))) return value;
  varnit::MarkupMatch::Span reference = nested.span(2);
  return value.substr(0, reference.start) + fmt::format("testbed.{}", nested.group(2)) +
         value.substr(reference.end);
}

}  // namespace

WispenMarkupProcessor::WispenMarkupProcessor(WispenMarkupProcessorArgs args)
    : testbed_(std::move(args.testbed)) {}

std::optional<std::string> WispenMarkupProcessor::p_reference_markup(
    const varnit::MarkupMatch& match, const std::string& data, const varnit::MarkupIndex& index,
    const varnit::Map* locations) {
  if (!match) return std::nullopt;
  std::string reference = match.group(2);
  if (!starts_with(reference, kTestbedPrefix) || !testbed_ || !truthy(testbed_->raw_config())) {
    return TestbedMarkupProcessor::p_reference_markup(match, data, index, locations);
  }
  std::string path = testbed_path(reference, index, match);
  varnit::Value value;
  try {
    value = varnit::chainget(testbed_->raw_config(), varnit::KeyPath(path));
  } catch (const varnit::MissingKeyError&) {
    varnit::MarkupError error(
        fmt::format("Caught error while processing testbed markups: \nIndex: {}\nMarkup: {}\n",
                    varnit::join_index(index), match.group(0)));
    error.with_cause(std::current_exception());
    throw error;
  }
  std::string text = point_nested_reference_at_testbed(*this, markup_text(value));
  return varnit::replace_markup(data, match, text);
}

}  // namespace wispen::loader
