// Test-bed references in clean files.
//
// "%{testbed.a.b.c}" stands for the value at a.b.c of the test bed's raw configuration, and
// "%{testbed.self.d.e.f}", inside the entry of one device under the clean file's `devices`, for the
// value at d.e.f of that same device's entry in the test bed. Every other reference, and every
// test-bed reference when there is no test bed or no raw configuration, goes to the framework's
// own processing.
#pragma once

#include <optional>
#include <string>

#include "varnit/yaml/markup.h"
#include "varnit/yaml/testbed.h"

namespace wispen::loader {

struct WispenMarkupProcessorArgs {
  /// The test bed whose raw configuration the references read (none: no test bed).
  varnit::TestbedRef testbed{};
};

class WispenMarkupProcessor : public varnit::TestbedMarkupProcessor {
 public:
  using Args = WispenMarkupProcessorArgs;

  /// A processor reading `args.testbed`.
  explicit WispenMarkupProcessor(WispenMarkupProcessorArgs args = {});

  /// The test bed the references read, or null.
  const varnit::TestbedRef& testbed() const { return testbed_; }

  /// `data` with the test-bed reference `match` replaced by the referenced value (a reference
  /// markup inside that value is made to name the test bed); other references as the framework
  /// resolves them. MarkupError for `self` outside `devices` and for a missing key (its cause);
  /// MarkupTooLargeError when the new text would be longer than `varnit::kMaxMarkupValueBytes`.
  std::optional<std::string> p_reference_markup(const varnit::MarkupMatch& match,
                                                const std::string& data,
                                                const varnit::MarkupIndex& index,
                                                const varnit::Map* locations = nullptr) override;

 private:
  varnit::TestbedRef testbed_;
};

}  // namespace wispen::loader
